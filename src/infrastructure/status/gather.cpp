// The device, hardware, network and identity sections.
#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/memory/memory.h"
#include "src/infrastructure/ntp/ntp.h"
#include "src/infrastructure/status/status.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/infrastructure/utils/lists.h"
#include "src/logger/logger.h"

namespace vexo::status {

namespace {

using nlohmann::json;

// No collected errors gives the empty Error, which callers test as success; otherwise all of them
// are joined into one, so a section can report several failures at once.
errors::Error Joined(std::vector<errors::Error> errs) {
  if (errs.empty()) return {};
  return errors::Error::Join(std::move(errs));
}

std::string Mask(int64_t prefix) {
  if (prefix < 0) prefix = 0;
  if (prefix > 32) prefix = 32;
  // Zero needs its own case, because shifting a 32-bit value by 32 is undefined in C++.
  uint32_t m = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." + std::to_string((m >> 8) & 255) +
         "." + std::to_string(m & 255);
}

// The members of the network settings answer that are read.
struct NetSettingsResponse {
  std::vector<std::string> nameServers;
  // Tells an answer without devices from one whose device is disabled: GetNetworkInfo writes
  // "FALSE" only when a device was present.
  bool hasDevice = false;
  bool enabled = false;
  std::string defaultRouter;
  struct Address {
    std::string address;
    int64_t prefixLength = 0;
    std::string scope;
  };
  std::vector<Address> addresses;
};
// Walks the answer level by level, each nested reader carrying the path that later appears in an
// error, such as "data.devices.IPv4.enabled". Absent objects are skipped and leave the defaults. A
// value of the wrong type does not stop the walk; it surfaces at the end.
void from_json(const json& j, NetSettingsResponse& r) {
  gojson::FieldReader top("NetSettingsResponse.");
  const json* data = top.Whole(j, "status.NetSettingsResponse") ? top.Object(j, "data", "status.NetSettingsData") : nullptr;
  gojson::FieldReader inData = top.In("data");
  if (data) {
    if (const json* system = inData.Object(*data, "system", "status.NetSettingsSystem")) {
      gojson::FieldReader inSystem = inData.In("system");
      if (const json* resolver = inSystem.Object(*system, "resolver", "status.NetSettingsResolver")) {
        inSystem.In("resolver").Texts(*resolver, "nameServers", r.nameServers);
      }
    }
  }
  // Only the first device is read.
  const json* devices = data ? inData.Array(*data, "devices", "[]status.NetSettingsDevice") : nullptr;
  // A null first element counts as a present but empty device, so it is let through before Element
  // checks the type of anything else.
  if (devices && !devices->empty() &&
      (devices->front().is_null() || inData.Element(devices->front(), "devices", "status.NetSettingsDevice"))) {
    r.hasDevice = true;
    gojson::FieldReader inDevice = inData.In("devices");
    if (const json* v4 = inDevice.Object(devices->front(), "IPv4", "status.NetSettingsIPv4")) {
      gojson::FieldReader inV4 = inDevice.In("IPv4");
      inV4.Bool(*v4, "enabled", r.enabled);
      inV4.Text(*v4, "defaultRouter", r.defaultRouter);
      // Runs once per address entry. A null entry yields a record with an empty scope, which
      // GetNetworkInfo then passes over.
      inV4.Records(*v4, "addresses", "status.NetSettingsAddress", [&](gojson::FieldReader& in, const json& a) {
        NetSettingsResponse::Address x;
        in.Text(a, "address", x.address);
        in.Int(a, "prefixLength", x.prefixLength);
        in.Text(a, "scope", x.scope);
        r.addresses.push_back(std::move(x));
      });
    }
  }
  // Throws for a mismatch found at any level above, which turns the whole request into a decoding
  // error. The members may be partly filled by then, so they must not be used after a failure.
  top.ThrowIfFailed();
}

// An IPv4 address (or one in IPv4-mapped form) that is global unicast and not
// loopback; nullopt otherwise.
std::optional<std::string> GlobalIPv4(const std::string& addrWithPrefix) {
  std::string a = addrWithPrefix.substr(0, addrWithPrefix.find('/'));
  unsigned char b[16];
  const unsigned char* v4 = nullptr;
  if (inet_pton(AF_INET, a.c_str(), b) == 1) {
    v4 = b;
  } else if (inet_pton(AF_INET6, a.c_str(), b) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) != 0) return std::nullopt;
    v4 = b + 12;
  } else {
    return std::nullopt;
  }
  if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return std::nullopt;      // unspecified
  if (v4[0] == 127) return std::nullopt;                                                // loopback
  if (v4[0] == 169 && v4[1] == 254) return std::nullopt;                                // link-local
  if (v4[0] >= 224 && v4[0] <= 239) return std::nullopt;                                // multicast
  if (v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255) return std::nullopt;  // broadcast
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, v4, buf, sizeof buf);
  return std::string(buf);
}


}  // namespace

// Picks out the limits, lists and links that the sections below read through Sources, so that they
// don't depend on the whole configuration.
Settings Settings::FromConfig(const config::Config& cfg) {
  Settings s;
  s.SupportedFirmwareVersions = cfg.SupportedFirmwareVersions;
  s.OutdatedFirmwareVersions = cfg.OutdatedFirmwareVersions;
  s.CertifiedDeviceModels = cfg.CertifiedDeviceModels;
  s.FirmwareHelpLink = cfg.FirmwareHelpLink;
  s.CertifiedModelsHelpLink = cfg.CertifiedModelsHelpLink;
  s.OS13AdvisoryLink = cfg.OS13AdvisoryLink;
  s.DefaultPortalLink = cfg.DefaultPortalLink;
  s.LowFlashBytes = cfg.LowFlashBytes;
  s.LowMemoryBytes = cfg.LowMemoryBytes;
  s.LowSDBytes = cfg.LowSDBytes;
  return s;
}

// Fills what it can and never gives up early: a failed source leaves a placeholder in its field
// and adds an error to the joined one. Callers therefore get a usable DeviceInfoV2 even when the
// error is set. claimsSrc, info and broker may each be null.
std::pair<DeviceInfoV2, errors::Error> GetDeviceInfo(const Context&, claims::Gatherer* claimsSrc,
                                                     const utils::BasicDeviceInformation* info,
                                                     jobmonitor::Broker* broker, const Sources& src) {
  const Settings& cfg = src.settings;
  DeviceInfoV2 d;
  std::vector<errors::Error> errs;
  // A null source is turned into a failed result, so the branch below handles it like a failed
  // read.
  errors::Result<claims::Claims> c =
      claimsSrc ? claimsSrc->GetLocal() : errors::Fail(errors::Error::New("no claims source"));
  if (c) {
    d.Name = c->Name;
  } else {
    d.Name = "Unavailable";
    logger::Warn("failed to get device name", {logger::Err(c.error())});
    errs.push_back(Errorf("failed to get device name: %w", c.error()));
  }
  // A missing broker or job leaves State at its default and is not counted as an error.
  if (broker) {
    if (auto job = broker->Job("Startup Procedure")) d.State = job->Data();
  }
  d.DeviceID = src.DeviceID();
  if (info) {
    d.FirmwareVersion = info->Data.propertyList.Version;
    d.DeviceModel = info->Data.propertyList.ProdNbr;
    // The checks are independent, so one firmware can be listed as both unsupported and outdated
    // and get two banners. Without device information none of them runs, since "Unknown" would
    // match no list.
    if (!utils::FirmwareInList(cfg.SupportedFirmwareVersions, d.FirmwareVersion)) {
      d.Banners.push_back({"error", "Firmware Unsupported", cfg.FirmwareHelpLink});
    }
    if (!utils::DeviceModelInList(cfg.CertifiedDeviceModels, d.DeviceModel)) {
      d.Banners.push_back({"error", "Model Not Certified", cfg.CertifiedModelsHelpLink});
    }
    if (utils::FirmwareInList(cfg.OutdatedFirmwareVersions, d.FirmwareVersion)) {
      d.Banners.push_back({"error", "Firmware Outdated", cfg.FirmwareHelpLink});
    }
  } else {
    d.FirmwareVersion = "Unknown";
    d.DeviceModel = "Unknown";
    logger::Warn("could not retrieve basic device information");
    errs.push_back(errors::Error::New("basic device information unavailable"));
  }
  // Added whatever the checks found, and after them, so it is the last banner.
  d.Banners.push_back({"info", "AXIS OS 13 Support Advisory", cfg.OS13AdvisoryLink});
  // An empty path selects the reader's own default location. An unreadable file or an empty link
  // falls back to the configured portal link without adding an error.
  auto urls = src.cloudUrlsPath.empty() ? utils::ReadCloudUrls() : utils::ReadCloudUrls(src.cloudUrlsPath);
  d.PortalLink = urls && !urls->PortalLink.empty() ? urls->PortalLink : cfg.DefaultPortalLink;
  return {std::move(d), Joined(std::move(errs))};
}

// Returns the IPv4 address and the MAC address of the same interface: the first one, in list
// order, that has an address GlobalIPv4 accepts. Loopback and link-local interfaces drop out that
// way, without being matched by name.
errors::Result<std::pair<std::string, std::string>> GetDeviceNetworkInfo(const Sources& src) {
  auto list = src.interfaces ? src.interfaces() : errors::Fail(errors::Error::New("no interface source"));
  if (!list) return errors::Fail(list.error());
  for (const auto& ifc : *list) {
    // One interface whose addresses cannot be read must not hide the ones after it.
    if (ifc.AddrsErr) {
      logger::Debug("no addresses for interface", {logger::String("interface", ifc.Name)});
      continue;
    }
    for (const auto& a : ifc.Addrs) {
      if (a.find('/') == std::string::npos) continue;  // not a network address
      if (auto ip = GlobalIPv4(a)) {
        logger::Debug("Interface", {logger::String("name", ifc.Name)});
        return std::make_pair(*ip, strings::Hex(ifc.HardwareAddr, ":"));
      }
    }
  }
  return errors::Fail(errors::Error::New("failed to get default interface ip address and mac address"));
}

// Formats the sizes and refines the status. Only a card reported as "ok", in any letter case, is
// judged by its free space; any other status is passed on as reported.
SDFigures sdCardInfoFrom(const sd::SDDiskInfo& d, uint64_t lowSDBytes) {
  SDFigures f;
  f.total = utils::BytesToString(d.TotalSize);
  f.available = utils::BytesToString(d.FreeSize);
  f.status = d.Status;
  std::string lower = d.Status;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "ok") {
    // Zero is tested first, as it would otherwise count as low. With a limit of 1000 bytes, 0 free
    // gives "No Storage", 999 gives "Low Storage", and 1000 keeps the reported status.
    if (d.FreeSize == 0) {
      f.status = "No Storage";
    } else if (static_cast<uint64_t>(d.FreeSize) < lowSDBytes) {
      f.status = "Low Storage";
    }
  }
  f.encrypted = d.DiskEncrypted;
  return f;
}

errors::Result<SDFigures> GetSDCardInfo(const Context& ctx, Requester& req, uint64_t lowSDBytes) {
  auto d = sd::GetSDInfo(ctx, req);
  if (!d) return errors::Fail(Errorf("failed to get SD info: %v", d.error()));
  return sdCardInfoFrom(*d, lowSDBytes);
}

// Unlike the SD card, flash has no reported status to start from, so it is derived from free space
// alone. The comparison is strict: exactly LowFlashBytes available is still "OK".
errors::Result<FlashInfo> GetFlashInfo(const Sources& src) {
  auto f = flash::GetFlashInfo(src.flash);
  if (!f) return errors::Fail(Errorf("failed to get flash info: %v", f.error()));
  FlashInfo out;
  out.TotalSize = utils::BytesToString(f->BytesTotal);
  out.AvailableSize = utils::BytesToString(f->BytesAvailable);
  out.FileSystem = f->FileSystem;
  out.Status = f->BytesAvailable < src.settings.LowFlashBytes ? "Low Storage" : "OK";
  return out;
}

// Same scheme as GetFlashInfo: available memory equal to LowMemoryBytes is "OK", one byte less is
// "Low Memory".
errors::Result<MemoryInfo> GetMemoryInfo(const Sources& src) {
  auto m = memory::GetMemoryInfo(src.meminfoPath);
  if (!m) return errors::Fail(Errorf("failed to get memory info: %v", m.error()));
  MemoryInfo out;
  out.TotalSize = utils::BytesToString(m->BytesTotal);
  out.AvailableSize = utils::BytesToString(m->BytesAvailable);
  out.Status = m->BytesAvailable < src.settings.LowMemoryBytes ? "Low Memory" : "OK";
  return out;
}

// Gathers host name, uptime, MAC address, SD card, flash and memory one after the other. Each part
// stands alone: a failure is logged, put in the joined error and shown as "Unknown" or
// "Unavailable", and the next part still runs.
std::pair<HardwareInfo, errors::Error> GetHardwareInfo(const Context& ctx, Requester& req, const Sources& src) {
  HardwareInfo h;
  std::vector<errors::Error> errs;
  auto host = src.hostname ? src.hostname() : errors::Fail(errors::Error::New("no host name source"));
  if (host) {
    h.Hostname = *host;
  } else {
    h.Hostname = "Unknown";
    logger::Warn("failed to get hostname", {logger::Err(host.error())});
    errs.push_back(Errorf("failed to get hostname: %w", host.error()));
  }

  std::string uptimeText;
  if (auto up = files::ReadFile(src.uptimePath)) {
    // The file holds two numbers, uptime and idle time, as in "5025.31 9800.12"; only the text
    // before the first space is kept.
    uptimeText = up->substr(0, up->find(' '));
  } else {
    logger::Warn("failed to read /proc/uptime", {logger::Err(up.error())});
    errs.push_back(Errorf("failed to read /proc/uptime: %w", up.error()));
  }
  {
    // Seconds with a fraction, as the kernel writes them.
    char* end = nullptr;
    // strtod reports a range error only through errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    double secs = uptimeText.empty() ? 0 : std::strtod(uptimeText.c_str(), &end);
    // The whole text must be consumed, which refuses "12abc". isfinite is needed because strtod
    // also accepts "inf" and "nan". The upper bound keeps the conversion in range for a 64-bit
    // count of nanoseconds, which ends near 9.22e9 seconds.
    bool ok = !uptimeText.empty() && end && *end == '\0' && errno == 0 && std::isfinite(secs) && secs >= 0 &&
              secs < 9.2e9;
    if (ok) {
      auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
      h.Uptime = RoundedDuration(d, std::chrono::minutes(1));
    } else {
      h.Uptime = "Unavailable";
      errors::Error e = errors::Error::New("strconv.ParseFloat: parsing \"" + uptimeText + "\": invalid syntax");
      logger::Warn("failed to parse uptime", {logger::Err(e)});
      errs.push_back(Errorf("failed to parse uptime: %w", e));
    }
  }

  // Only the second half of the pair is used here. The MAC address is thus unavailable when no
  // interface has a global IPv4 address, even if the hardware has one.
  if (auto mac = GetDeviceNetworkInfo(src)) {
    h.MACAddr = mac->second;
  } else {
    h.MACAddr = "Unavailable";
    logger::Warn("failed to get device MAC info", {logger::Err(mac.error())});
    errs.push_back(Errorf("failed to get device MAC info: %w", mac.error()));
  }

  if (auto sdf = GetSDCardInfo(ctx, req, src.settings.LowSDBytes)) {
    // Positional initialisation: the order total, available, status, encrypted must match the
    // members of the target struct.
    h.SDCardInfo_ = {sdf->total, sdf->available, sdf->status, sdf->encrypted};
  } else {
    h.SDCardInfo_ = {"Unknown", "Unknown", "Unknown", "Unknown"};
    logger::Warn("failed to get SD card info", {logger::Err(sdf.error())});
    errs.push_back(Errorf("failed to get SD card info: %w", sdf.error()));
  }
  if (auto f = GetFlashInfo(src)) {
    h.FlashInfo_ = *f;
  } else {
    h.FlashInfo_ = {"Unknown", "Unknown", "Unknown", "Unknown"};
    logger::Warn("failed to get flash info", {logger::Err(f.error())});
    errs.push_back(Errorf("failed to get flash info: %w", f.error()));
  }
  if (auto m = GetMemoryInfo(src)) {
    h.MemoryInfo_ = *m;
  } else {
    h.MemoryInfo_ = {"Unknown", "Unknown", "Unknown"};
    logger::Warn("failed to get memory info", {logger::Err(m.error())});
    errs.push_back(Errorf("failed to get memory info: %w", m.error()));
  }
  return {std::move(h), Joined(std::move(errs))};
}

// Makes two independent requests, network settings and then NTP. If one fails, its fields stay
// empty and its error is joined, while the fields of the other are still filled.
std::pair<NetworkInfo, errors::Error> GetNetworkInfo(const Context& ctx, Requester& req) {
  NetworkInfo n;
  std::vector<errors::Error> errs;
  nlohmann::ordered_json body;
  body["apiVersion"] = "1.0";
  body["context"] = "";
  body["method"] = "getNetworkInfo";
  NetSettingsResponse answer;
  // The body is decoded into answer through from_json above, so a value of the wrong type ends up
  // in reply.Err even though the status is 200.
  auto reply = req.Request(ctx, vapix::kNetworkSettings.Method, req.URL({std::string(vapix::kNetworkSettings.Path)}),
                           interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer).OnlyStatus(200));
  if (!reply.Err) {
    if (answer.hasDevice) {
      n.Enabled = answer.enabled ? "TRUE" : "FALSE";
      n.DefaultRouter = answer.defaultRouter;
      // Later global addresses overwrite earlier ones, so the last one is reported. Address and
      // mask are set together and always belong to the same entry.
      for (const auto& a : answer.addresses) {
        if (a.scope != "global") continue;
        n.IPAddress = a.address;
        n.SubnetMask = Mask(a.prefixLength);
      }
    }
    // Servers keep the order of the answer: the first is primary, the second fallback, and further
    // ones are dropped. Missing ones leave the field empty.
    if (!answer.nameServers.empty()) n.PrimaryDNS = answer.nameServers[0];
    if (answer.nameServers.size() > 1) n.FallbackDNS = answer.nameServers[1];
  } else {
    errs.push_back(Errorf("failed to get network info via Vapix API [Code=%d]: %w", reply.Status, reply.Err));
  }
  // The result pairs the server list with the synchronised flag.
  if (auto t = ntp::GetNTPServersAndSync(ctx, req)) {
    if (!t->first.empty()) n.PrimaryNTP = t->first[0];
    if (t->first.size() > 1) n.FallbackNTP = t->first[1];
    n.NTPSynchronized = t->second ? "TRUE" : "FALSE";
  } else {
    errs.push_back(Errorf("failed to get NTP info via Vapix API [Code=%d]: %w", reply.Status, t.error()));
  }
  return {std::move(n), Joined(std::move(errs))};
}

// Has no placeholders, unlike the device and hardware sections: without certificate information
// the whole section fails with the error of the source.
errors::Result<IdentityInfo> GetIdentityInfo(identity::Auth& auth) {
  auto c = auth.GetCertificateInfo();
  if (!c) return errors::Fail(c.error());
  IdentityInfo i;
  i.SerialNumber = c->Serial;
  i.IssuedAt = FormatIdentityTime(c->NotBefore);
  i.ExpiresAt = FormatIdentityTime(c->NotAfter);
  return i;
}

}  // namespace vexo::status
