/*
 * Checks the disk report end to end against a fake camera, and the card identity against a
 * directory tree built in a temporary folder. Listing and Disk build the XML, the fixture's Get
 * serves it and calls GetSDInfo, so request, decoding and unit conversion are tested together. The
 * predicates are tested on plain records, without a camera.
 */
#include "src/infrastructure/sd/sd.h"

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::sd {
namespace {

using ::testing::StartsWith;

// The count is a text of its own, independent of the disks passed in, so that a test can make the
// two disagree or send a count that is no number.
std::string Listing(const std::string& count, const std::string& disks) {
  return "<?xml version=\"1.0\"?>\n<root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:noNamespaceSchemaLocation=\"http://www.axis.com/vapix/http_cgi/disks/list1.xsd\">\n"
         "<disks numberofdisks=\"" + count + "\">" + disks + "</disks></root>\n";
}

// Only the values that the cases vary are parameters; the free size stays at 250. Within this
// unnamed namespace the name Disk finds this function before the struct of the same name in sd.h.
std::string Disk(const std::string& total = "1000", const std::string& status = "OK",
                 const std::string& fs = "ext4") {
  return "<disk diskid=\"SD_DISK\" name=\"\" totalsize=\"" + total +
         "\" freesize=\"250\" cleanuplevel=\"90\" cleanupmaxage=\"7\" cleanuppolicy=\"fifo\" locked=\"no\" "
         "full=\"no\" readonly=\"no\" status=\"" + status + "\" filesystem=\"" + fs +
         "\" group=\"S0\" requiredfilesystem=\"none\" encryptionenabled=\"true\" diskencrypted=\"false\"/>";
}

// Holds a fake camera and a requester pointed at it, both made anew for each test, so the request
// log starts empty.
class SDInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cam_.Start());
    // The camera is started before its URL is asked for, and the requester is built on that URL.
    requester_ = rigs::CameraRequester(cam_.URL());
  }
  // Sets the camera's answer, then runs the real call. The table test calls this repeatedly on one
  // camera and relies on the latest answer being the one served.
  errors::Result<SDDiskInfo> Get(const std::string& body) {
    cam_.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml(body), fakes::CameraDouble::Access::Open);
    return GetSDInfo(Context::Background(), *requester_);
  }
  fakes::CameraDouble cam_;
  std::shared_ptr<requester::Requester> requester_;
};

TEST_F(SDInfoTest, OneDiskGivesItsFiguresInBytes) {
  auto info = Get(Listing("1", Disk()));
  ASSERT_TRUE(info) << info.error().What();
  // The listing says 1000 and 250 kilobytes; times 1024 that is 1024000 and 256000 bytes.
  EXPECT_EQ(info->TotalSize, 1024000);
  EXPECT_EQ(info->FreeSize, 256000);
  EXPECT_EQ(info->CleanupLevel, "90");
  EXPECT_EQ(info->CleanupMaxAge, "7");
  EXPECT_EQ(info->CleanupPolicy, "fifo");
  EXPECT_EQ(info->Status, "OK");
  EXPECT_EQ(info->Group, "S0");
  EXPECT_EQ(info->RequiredFileSystem, "none");
  EXPECT_TRUE(info->DiskEncryptionEnabled());
  EXPECT_FALSE(info->Encrypted());
  auto log = cam_.Log().Find("GET", "/axis-cgi/disks/list.cgi");
  // Exactly one request went out, and its query narrows the listing to the SD disk.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "diskid=SD_DISK");
}

// Each case must end in an error. Wrong counts are refused after decoding, with GetSDInfo's own
// message; the rest fail while the answer is decoded and carry the decoding prefix.
TEST_F(SDInfoTest, ListingsThatAreNotOneSDDisk) {
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> cases = {
      {"no card", Listing("0", ""), "too many SD_DISKs this configuration is not supported"},
      {"two disks", Listing("2", Disk() + Disk()), "too many SD_DISKs this configuration is not supported"},
      {"counted but absent", Listing("1", ""), "too many SD_DISKs this configuration is not supported"},
      {"size not a number", Listing("1", Disk("lots")),
       "decoding xml response payload failed: strconv.ParseInt: parsing \"lots\": invalid syntax"},
      {"count not a number", Listing("one", Disk()),
       "decoding xml response payload failed: strconv.ParseInt: parsing \"one\": invalid syntax"},
      {"other root", "<list><disks numberofdisks=\"1\">" + Disk() + "</disks></list>",
       "decoding xml response payload failed: expected element type <root> but have <list>"},
      {"not XML", "<root", "decoding xml response payload failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = Get(c.body);
    ASSERT_FALSE(info);
    // Only the start is compared, because for the body that is not XML the parser's own words
    // follow the prefix.
    EXPECT_THAT(info.error().What(), StartsWith(c.error));
  }
  // A refused request is kept out of the table because Get serves its body without an error
  // status. The error must begin with the HTTP status.
  cam_.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml("denied", 401), fakes::CameraDouble::Access::Open);
  auto denied = GetSDInfo(Context::Background(), *requester_);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().What(), StartsWith("401"));
}

TEST(SDDiskInfo, Predicates) {
  struct Case {
    std::string status, fs;
    bool installed;
    std::string format;
  };
  // The blanks are deliberate: " disconnected" is not the word "disconnected", so the disk counts
  // as installed, and " ext4" is no known format. Empty texts give installed and "unknown".
  for (const auto& c : std::vector<Case>{{"OK", "EXT4", true, "ext4"},
                                         {"Disconnected", "vfat", false, "vfat"},
                                         {" disconnected", "Illegal", true, "illegal"},
                                         {"connected", "ntfs", true, "unknown"},
                                         {"", " ext4", true, "unknown"},
                                         {"", "Unknown", true, "unknown"}}) {
    SCOPED_TRACE(c.status + "/" + c.fs);
    SDDiskInfo d;
    d.Status = c.status;
    d.Filesystem = c.fs;
    EXPECT_EQ(d.Installed(), c.installed);
    EXPECT_EQ(d.Format(), c.format);
  }
  SDDiskInfo d;
  d.EncryptionEnabled = "TRUE";
  // The trailing blank makes this differ from "true", whereas the upper-case "TRUE" above still
  // matches.
  d.DiskEncrypted = "true ";
  EXPECT_TRUE(d.DiskEncryptionEnabled());
  EXPECT_FALSE(d.Encrypted());
}

TEST(CardInfo, ReadsTheBlockDeviceAttributes) {
  support::TempDir tmp("vexo-sys");
  const std::string root = tmp.path();
  const std::string dev = root + "/mmcblk0";
  ASSERT_TRUE(files::MkdirAll(dev + "/device", 0755));
  ASSERT_TRUE(files::MkdirAll(dev + "/queue", 0755));
  // Values end in a newline, as the kernel writes them, and the serial has blanks on both sides to
  // show the trimming. No hwrev file is written, so that field must come back empty without
  // failing the read.
  for (auto [name, value] : {std::pair{"device/manfid", "0x000003\n"}, std::pair{"device/oemid", "0x5344\n"},
                             std::pair{"device/name", "SC64G\n"}, std::pair{"device/type", "SD\n"},
                             std::pair{"device/serial", " 0x1234abcd \n"}, std::pair{"device/date", "06/2023\n"},
                             std::pair{"device/fwrev", "0x0\n"}, std::pair{"ro", "1\n"},
                             std::pair{"queue/write_cache", "write back\n"}}) {
    ASSERT_TRUE(files::WriteFileAtomic(dev + "/" + name, value, 0644));
  }
  auto card = readCardInfo(root, "mmcblk0");
  ASSERT_TRUE(card) << card.error().What();
  EXPECT_EQ(card->Device, "mmcblk0");
  EXPECT_EQ(card->Manfid, "0x000003");
  EXPECT_EQ(card->Oemid, "0x5344");
  EXPECT_EQ(card->Name, "SC64G");
  EXPECT_EQ(card->Type, "SD");
  EXPECT_EQ(card->Serial, "0x1234abcd");
  EXPECT_EQ(card->Date, "06/2023");
  EXPECT_EQ(card->Fwrev, "0x0");
  EXPECT_EQ(card->Hwrev, "");  // missing file
  EXPECT_TRUE(card->ReadOnly);
  EXPECT_EQ(card->WriteCache, "write back");
  EXPECT_TRUE(card->HasIdentity());

  // No identity files (or empty ones), "ro" other than exactly 1.
  for (const char* f : {"device/manfid", "device/serial"}) std::filesystem::remove(dev + "/" + f);
  // This file exists but trims to nothing. With manfid and serial removed, no identity field is
  // left, although oemid, type and date can still be read.
  ASSERT_TRUE(files::WriteFileAtomic(dev + "/device/name", " \n", 0644));
  // Shows that the whole text is compared with "1", not just its first character.
  ASSERT_TRUE(files::WriteFileAtomic(dev + "/ro", "10\n", 0644));
  // The same tree is read again and must show the changed files.
  card = readCardInfo(root, "mmcblk0");
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->HasIdentity());
  EXPECT_FALSE(card->ReadOnly);

  // No directory was made for this device, so the read fails as a whole, and the error names both
  // the device and the path tried.
  auto missing = readCardInfo(root, "mmcblk1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "SD card device \"mmcblk1\" not found: stat " + root +
                                        "/mmcblk1: no such file or directory");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vexo::sd
