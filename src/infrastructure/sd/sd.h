// The SD card: the camera's own report on its disk "SD_DISK" (read over the
// camera's HTTP API; sizes there are kilobytes, here bytes), and the card's
// hardware identity from the kernel's block-device attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::sd {

// The camera's report on the SD disk; the texts are copied unchanged.
struct SDDiskInfo {
  int64_t TotalSize = 0;  // bytes
  int64_t FreeSize = 0;   // bytes
  std::string CleanupLevel;
  std::string CleanupMaxAge;
  std::string CleanupPolicy;
  std::string Locked;
  std::string Full;
  std::string Readonly;
  std::string Status;
  std::string Filesystem;
  std::string Group;
  std::string RequiredFileSystem;
  std::string EncryptionEnabled;
  std::string DiskEncrypted;

  // False only when the status is "disconnected" (any case, not trimmed).
  bool Installed() const;
  // The file system lower-cased when it is a known format ("ext4", "vfat",
  // "illegal", "unknown"), else "unknown".
  std::string Format() const;
  bool DiskEncryptionEnabled() const;  // "encryptionenabled" is "true"
  bool Encrypted() const;              // "diskencrypted" is "true"
};

// One "disk" of the listing; sizes in kilobytes as the camera gives them.
struct Disk {
  std::string DiskID, Name;
  int64_t TotalSize = 0, FreeSize = 0;
  std::string CleanupLevel, CleanupMaxAge, CleanupPolicy, Locked, Full, Readonly, Status, Filesystem, Group,
      RequiredFileSystem, EncryptionEnabled, DiskEncrypted;
};
// The disk listing's XML answer.
struct Response {
  std::string XSI, NoNamespaceSchemaLocation;
  int NumberOfDisks = 0;
  std::vector<Disk> Disks;
};
// Decodes the root element; another root name or a non-number where a number is
// due is an error.
errors::Result<Response> DecodeResponse(const pugi::xml_node& root);

// The SD disk's report; an empty record with every error.
errors::Result<SDDiskInfo> GetSDInfo(const Context& ctx, devicerequester::Requester& requester);

// The card's identity from /sys/block/<device>.
struct CardInfo {
  std::string Device, Manfid, Oemid, Name, Type, Serial, Date, Fwrev, Hwrev;
  bool ReadOnly = false;
  std::string WriteCache;

  // True when manfid, serial or name is known.
  bool HasIdentity() const;
};

// The identity of the card in block device `device`, read under /sys/block.
// Nothing in the agent calls it today; it stays as the module's named reader.
errors::Result<CardInfo> ReadCardInfo(const std::string& device);
// The same below another block-device root (tests use fixture trees).
errors::Result<CardInfo> readCardInfo(const std::string& sysBlockRoot, const std::string& device);
// The file's text trimmed of white space, or the read error.
errors::Result<std::string> readSysFile(const std::string& path);

}  // namespace vexo::sd
