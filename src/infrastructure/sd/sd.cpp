/*
 * Asks the camera for its listing of the disk SD_DISK and turns the single entry into an
 * SDDiskInfo; separately, reads a card's identity from block-device attribute files. GetSDInfo
 * sends the request and passes the answer's root to DecodeResponse, which fills a Response in the
 * camera's own units; the conversion to bytes comes last. Texts are kept as they came, and the
 * SDDiskInfo predicates interpret them only when asked. The two halves share no state.
 */
#include "src/infrastructure/sd/sd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/interface/options/options.h"
#include "lib/platform/strings/strings.h"

namespace vexo::sd {

namespace {

// An integer attribute: absent or empty is 0,
// surrounding blanks are ignored, anything else must be a decimal number.
template <class Int>
errors::Result<Int> IntAttr(const pugi::xml_node& node, const char* name) {
  const std::string text(strings::TrimSpace(node.attribute(name).as_string()));
  if (text.empty()) return Int{0};
  Int v{};
  const char* b = text.data();
  // std::from_chars accepts a leading minus but no plus, so a plus is stepped over: "+5" gives 5,
  // while a lone "+" leaves nothing to parse and ends as invalid syntax.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, text.data() + text.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return errors::Fail(errors::Error::New(Sprintf("strconv.ParseInt: parsing %q: value out of range", text)));
  }
  // Parsing must reach the end of the text, otherwise "12kb" would pass as 12.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return errors::Fail(errors::Error::New(Sprintf("strconv.ParseInt: parsing %q: invalid syntax", text)));
  }
  return v;
}

const std::map<std::string, bool>& KnownFormats() {
  static const std::map<std::string, bool> formats = {
      {"ext4", true}, {"vfat", true}, {"illegal", true}, {"unknown", false}};
  return formats;
}

}  // namespace

// An empty or unfamiliar status counts as installed.
bool SDDiskInfo::Installed() const { return strings::ToLower(Status) != "disconnected"; }

std::string SDDiskInfo::Format() const {
  const std::string fs = strings::ToLower(Filesystem);
  // Case is ignored but blanks are not: "EXT4" gives "ext4", while " ext4" and "ntfs" both give
  // "unknown".
  return KnownFormats().count(fs) ? fs : "unknown";
}

bool SDDiskInfo::DiskEncryptionEnabled() const { return strings::ToLower(EncryptionEnabled) == "true"; }
bool SDDiskInfo::Encrypted() const { return strings::ToLower(DiskEncrypted) == "true"; }

errors::Result<Response> DecodeResponse(const pugi::xml_node& root) {
  if (std::string(root.name()) != "root") {
    return errors::Fail(
        errors::Error::New(Sprintf("expected element type <root> but have <%s>", std::string(root.name()))));
  }
  Response r;
  r.XSI = root.attribute("xsi").as_string();
  r.NoNamespaceSchemaLocation = root.attribute("noNamespaceSchemaLocation").as_string();
  // Attributes may carry a namespace prefix ("xsi:noNamespaceSchemaLocation").
  for (const auto& a : root.attributes()) {
    std::string name = a.name();
    // The suffix with its colon is 26 characters long, so the size test asks for a prefix of at
    // least one character. It also has to come first: for a shorter name the subtraction would
    // wrap around and compare would throw. A prefixed attribute found here replaces the plain one
    // read above.
    if (name.size() > 26 && name.compare(name.size() - 26, 26, ":noNamespaceSchemaLocation") == 0) {
      r.NoNamespaceSchemaLocation = a.value();
    }
    if (name == "xmlns:xsi") r.XSI = a.value();
  }
  // Without a "disks" element pugixml gives a null node, whose attributes are empty and which has
  // no children. The result is then a count of 0 and no disks, not an error.
  const pugi::xml_node disks = root.child("disks");
  auto count = IntAttr<int>(disks, "numberofdisks");
  if (!count) return errors::Fail(count.error());
  r.NumberOfDisks = *count;
  for (const auto& d : disks.children("disk")) {
    Disk disk;
    disk.DiskID = d.attribute("diskid").as_string();
    disk.Name = d.attribute("name").as_string();
    auto total = IntAttr<int64_t>(d, "totalsize");
    // One bad size fails the whole listing; disks decoded before it are dropped with the response.
    if (!total) return errors::Fail(total.error());
    auto free = IntAttr<int64_t>(d, "freesize");
    if (!free) return errors::Fail(free.error());
    disk.TotalSize = *total;
    disk.FreeSize = *free;
    // Each pair ties an attribute name to a pointer into the local disk, so this loop must finish
    // before the disk is moved into the list. An absent attribute leaves an empty text.
    for (auto [attr, field] : {std::pair{"cleanuplevel", &disk.CleanupLevel}, std::pair{"cleanupmaxage", &disk.CleanupMaxAge},
                               std::pair{"cleanuppolicy", &disk.CleanupPolicy}, std::pair{"locked", &disk.Locked},
                               std::pair{"full", &disk.Full}, std::pair{"readonly", &disk.Readonly},
                               std::pair{"status", &disk.Status}, std::pair{"filesystem", &disk.Filesystem},
                               std::pair{"group", &disk.Group}, std::pair{"requiredfilesystem", &disk.RequiredFileSystem},
                               std::pair{"encryptionenabled", &disk.EncryptionEnabled},
                               std::pair{"diskencrypted", &disk.DiskEncrypted}}) {
      *field = d.attribute(attr).as_string();
    }
    r.Disks.push_back(std::move(disk));
  }
  return r;
}

errors::Result<SDDiskInfo> GetSDInfo(const Context& ctx, devicerequester::Requester& requester) {
  Response response;
  const auto& op = vapix::kDisksList;
  // The decoder writes to the local response by reference. Its error comes back through reply.Err,
  // which is why that is checked before the response is used.
  devicerequester::Reply reply = requester.Request(
      ctx, op.Method, requester.URL({std::string(op.Path)}), std::nullopt,
      devicerequester::Target::XML([&response](const pugi::xml_node& root) -> errors::Result<void> {
        auto decoded = DecodeResponse(root);
        if (!decoded) return errors::Fail(decoded.error());
        response = std::move(*decoded);
        return {};
      }),
      {interface_options::Query("diskid", "SD_DISK")});
  if (reply.Err) return errors::Fail(reply.Err);
  // The count is the camera's claim and may disagree with the entries sent, so both are tested:
  // front() on an empty list would be undefined behaviour. A response never filled has a count of
  // 0 and is refused here too.
  if (response.NumberOfDisks != 1 || response.Disks.empty()) {
    return errors::Fail(errors::Error::New("too many SD_DISKs this configuration is not supported"));
  }
  const Disk& d = response.Disks.front();
  SDDiskInfo info;
  // Kilobytes become bytes: 1000 from the camera is 1024000 here.
  info.TotalSize = d.TotalSize * 1024;
  info.FreeSize = d.FreeSize * 1024;
  info.CleanupLevel = d.CleanupLevel;
  info.CleanupMaxAge = d.CleanupMaxAge;
  info.CleanupPolicy = d.CleanupPolicy;
  info.Locked = d.Locked;
  info.Full = d.Full;
  info.Readonly = d.Readonly;
  info.Status = d.Status;
  info.Filesystem = d.Filesystem;
  info.Group = d.Group;
  info.RequiredFileSystem = d.RequiredFileSystem;
  info.EncryptionEnabled = d.EncryptionEnabled;
  info.DiskEncrypted = d.DiskEncrypted;
  return info;
}

bool CardInfo::HasIdentity() const { return !Manfid.empty() || !Serial.empty() || !Name.empty(); }

errors::Result<std::string> readSysFile(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) return errors::Fail(text.error());
  return std::string(strings::TrimSpace(*text));
}

errors::Result<CardInfo> readCardInfo(const std::string& sysBlockRoot, const std::string& device) {
  const std::string dir = files::CleanPath(sysBlockRoot + "/" + device);
  struct stat st {};
  // The directory is checked first so that an absent device is an error, while an absent attribute
  // below it is only an empty field.
  if (::stat(dir.c_str(), &st) != 0) {
    return errors::Fail(Errorf("SD card device %q not found: %w", device, files::PathError("stat", dir, errno)));
  }
  CardInfo info;
  info.Device = device;
  // A failed read becomes an empty text, since one missing attribute must not hide the others.
  // HasIdentity builds on this.
  auto field = [](const std::string& path) {
    auto v = readSysFile(path);
    return v ? *v : std::string();
  };
  const std::string dev = dir + "/device/";
  info.Manfid = field(dev + "manfid");
  info.Oemid = field(dev + "oemid");
  info.Name = field(dev + "name");
  info.Type = field(dev + "type");
  info.Serial = field(dev + "serial");
  info.Date = field(dev + "date");
  info.Fwrev = field(dev + "fwrev");
  info.Hwrev = field(dev + "hwrev");
  // Only a trimmed text of exactly "1" means read-only; "0", "10" or an unreadable file give
  // false.
  info.ReadOnly = field(dir + "/ro") == "1";
  info.WriteCache = field(dir + "/queue/write_cache");
  return info;
}

errors::Result<CardInfo> ReadCardInfo(const std::string& device) { return readCardInfo("/sys/block", device); }

}  // namespace vexo::sd
