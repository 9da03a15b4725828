// Texts of the status records: JSON forms, time and duration formats, title case.
#include <cctype>
#include <ctime>
#include <limits>

#include "lib/platform/format/duration.h"
#include "lib/platform/format/timefmt.h"
#include "src/infrastructure/status/status.h"

namespace vexo::status {

using nlohmann::ordered_json;

// The total must be above zero for "Recording", so 0 of 0 channels is "Inactive" and not complete.
// 4 of 4 gives "Recording", 2 of 4 gives "Partial".
std::string RecordingsInfo::Status() const {
  if (TotalChannels > 0 && ChannelsRecording == TotalChannels) return "Recording";
  if (ChannelsRecording <= 0) return "Inactive";
  return "Partial";
}

// ordered_json keeps keys in the order they are assigned, here and in the other ToJSON forms, so
// moving a line changes the written text. The banners start as an array, so a device without any
// gets [] and not null.
ordered_json ToJSON(const DeviceInfoV2& v) {
  ordered_json banners = ordered_json::array();
  for (const auto& b : v.Banners) banners.push_back({{"class", b.Class}, {"text", b.Text}, {"link", b.Link}});
  ordered_json j;
  j["name"] = v.Name;
  j["state"] = v.State;
  j["device_id"] = v.DeviceID;
  j["firmware_version"] = v.FirmwareVersion;
  j["device_model"] = v.DeviceModel;
  j["banners"] = banners;
  j["portal_link"] = v.PortalLink;
  return j;
}

ordered_json ToJSON(const HardwareInfo& v) {
  ordered_json j;
  j["hostname"] = v.Hostname;
  j["mac_address"] = v.MACAddr;
  j["uptime"] = v.Uptime;
  // The library reads a braced list of pairs that start with a string as an object, which gives
  // the nested records here.
  j["sd_card_info"] = {{"total_size", v.SDCardInfo_.TotalSize},
                       {"available_size", v.SDCardInfo_.AvailableSize},
                       {"status", v.SDCardInfo_.Status},
                       {"disk_encrypted", v.SDCardInfo_.DiskEncrypted}};
  j["flash_info"] = {{"total_size", v.FlashInfo_.TotalSize},
                     {"available_size", v.FlashInfo_.AvailableSize},
                     {"file_system", v.FlashInfo_.FileSystem},
                     {"status", v.FlashInfo_.Status}};
  j["memory_info"] = {{"total_size", v.MemoryInfo_.TotalSize},
                      {"available_size", v.MemoryInfo_.AvailableSize},
                      {"status", v.MemoryInfo_.Status}};
  return j;
}

ordered_json ToJSON(const NetworkInfo& v) {
  ordered_json j;
  j["ip_address"] = v.IPAddress;
  j["subnet_mask"] = v.SubnetMask;
  j["enabled"] = v.Enabled;
  j["default_router"] = v.DefaultRouter;
  j["primary_dns"] = v.PrimaryDNS;
  j["fallback_dns"] = v.FallbackDNS;
  j["primary_ntp"] = v.PrimaryNTP;
  j["fallback_ntp"] = v.FallbackNTP;
  j["ntp_synchronized"] = v.NTPSynchronized;
  return j;
}

ordered_json ToJSON(const IdentityInfo& v) {
  ordered_json j;
  j["serial_number"] = v.SerialNumber;
  j["issued_at"] = v.IssuedAt;
  j["expires_at"] = v.ExpiresAt;
  return j;
}

ordered_json ToJSON(const Service& v) {
  ordered_json j;
  j["name"] = v.Name;
  j["state"] = v.State;
  j["status"] = v.Status;
  j["version"] = v.Version;
  return j;
}

ordered_json ToJSON(const RecordingsInfo& v) {
  ordered_json j;
  // A present but empty list is written as [], an absent one as null; readers of the JSON can tell
  // the two apart.
  if (v.Recordings) {
    j["recordings"] = ordered_json::array();
    for (const auto& r : *v.Recordings) {
      ordered_json e;
      e["start_time"] = r.StartTime;
      e["stop_time"] = r.StopTime;
      e["recording_status"] = r.RecordingStatus;
      e["framerate"] = r.Framerate;
      e["resolution"] = r.Resolution;
      e["channel"] = r.Channel;
      j["recordings"].push_back(std::move(e));
    }
  } else {
    j["recordings"] = nullptr;
  }
  j["channels_recording"] = v.ChannelsRecording;
  j["total_channels"] = v.TotalChannels;
  return j;
}

ordered_json ToJSON(const JobInfo& v) {
  ordered_json j;
  j["name"] = v.Name;
  j["progress"] = v.Progress;
  j["raw_progress"] = v.RawProgress;
  j["status"] = v.Status;
  j["updated_at"] = v.UpdatedAt;
  j["started_at"] = v.StartedAt;
  j["finished_at"] = v.FinishedAt;
  return j;
}

// Uses gmtime_r, so the text is UTC whatever the local time zone, and the result lands in a local
// struct that threads do not share. ParseIdentityTime reads the same pattern back.
std::string FormatIdentityTime(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<Clock::time_point> ParseIdentityTime(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime gives null when the text does not match and otherwise the place where it stopped.
  // Anything left over is refused too, so "2025-03-07 14:05:09Z" gives no time.
  if (!end || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC, the counterpart of gmtime_r above; mktime would shift the
  // result by the local offset.
  return format::FromUnix(timegm(&tm));
}

// Rounds to the nearest multiple of unit, which must be above zero because it is the divisor. With
// a unit of one minute, 90 s becomes (90 + 30) / 60 = 2 units, or "2m0s"; 80 s becomes 110 / 60 =
// 1 unit, or "1m0s".
std::string RoundedDuration(Clock::duration d, std::chrono::seconds unit) {
  using std::chrono::nanoseconds;
  nanoseconds ns = std::chrono::duration_cast<nanoseconds>(d);
  // The check that follows takes half a unit off the maximum instead of adding it to the span,
  // because a signed sum past the maximum would be undefined.
  const nanoseconds u = unit;
  // Half a unit rounds away from zero; a span that would not fit stays the largest.
  if (ns.count() > std::numeric_limits<int64_t>::max() - u.count() / 2) {
    return format::DurationString(nanoseconds(std::numeric_limits<int64_t>::max()));
  }
  // Integer division cuts towards zero, so the half is added to positive spans and subtracted from
  // negative ones: -90 s at one minute gives -120 / 60 = -2.
  int64_t q = (ns.count() + (ns.count() >= 0 ? u.count() / 2 : -u.count() / 2)) / u.count();
  return format::DurationString(nanoseconds(q * u.count()));
}

// Raises the first letter of a word and lowers the rest, so "USB recorder's" becomes "Usb
// Recorder's". Characters outside words are kept as they are.
std::string TitleCase(const std::string& s) {
  std::string out = s;
  bool inWord = false;
  for (size_t i = 0; i < out.size(); ++i) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes from
    // 0x80 up.
    unsigned char c = static_cast<unsigned char>(out[i]);
    // An apostrophe or underscore continues a word but does not begin one, so the letter after an
    // opening quote is still raised. Bytes from 0x80 up count as part of a word and are not
    // changed, which keeps UTF-8 sequences whole.
    bool wordChar = std::isalnum(c) || c >= 0x80 || (inWord && (c == '\'' || c == '_'));
    if (!wordChar) {
      inWord = false;
      continue;
    }
    if (c < 0x80) out[i] = static_cast<char>(inWord ? std::tolower(c) : std::toupper(c));
    inWord = true;
  }
  return out;
}

}  // namespace vexo::status
