/*
 * Tests the file and room checks together with the byte formatting, the cloud address file and the
 * device id. File tests work in temporary folders and compare error texts, since those tell which
 * stage failed. The download tests share a loopback server whose answer is set through fixture
 * fields before each call, and space sources that point at a written memory file, the temporary
 * folder or a made-up card. Changing a field between calls changes only that condition for the
 * next one.
 */
#include "src/infrastructure/utils/file_checks.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "lib/platform/http/server.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/infrastructure/utils/device_id.h"
#include "src/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace vexo::utils {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using support::TempDir;

// Begins with four good files as the baseline, then breaks two of them in different ways.
TEST(VerifyCriticalFiles, ChecksAllFourAndJoinsTheFailures) {
  TempDir tmp;
  ASSERT_TRUE(files::MkdirAll(tmp.path() + "/registration", 0777));
  for (const char* f : {"claims.json", "registration.txt", "device.cert", "pk.pem"}) {
    ASSERT_TRUE(files::WriteFileAtomic(tmp.path() + "/registration/" + f, "x", 0640));
  }
  EXPECT_TRUE(VerifyCriticalFiles(tmp.path()));

  // One file is emptied and one removed, so both kinds of failure appear in a single joined error.
  ASSERT_TRUE(files::WriteFileAtomic(tmp.path() + "/registration/device.cert", "", 0644));
  std::filesystem::remove(tmp.path() + "/registration/pk.pem");
  logger::Capture cap(logger::Level::Debug);
  auto r = VerifyCriticalFiles(tmp.path());
  ASSERT_FALSE(r);
  // The lines follow the check order: device.cert comes before pk.pem. The error for an empty file
  // carries no path, unlike the one from open.
  EXPECT_EQ(r.error().What(), "file is empty\nopen " + tmp.path() + "/registration/pk.pem: no such file or directory");
  EXPECT_EQ(r.error().Members().size(), 2u);
  const std::string log = cap.Text();
  // The last name is logged although the one before it failed, which shows that the loop does not
  // stop at the first failure.
  for (const char* f : {"claims.json...", "registration.txt...", "device.cert...", "pk.pem..."}) {
    EXPECT_THAT(log, HasSubstr(f));
  }
  EXPECT_THAT(log, HasSubstr("failed: file is empty"));
}

// The tight umask would reduce 0666 to 0600, so the mode compared further down proves that the
// file gets 0666 whatever the umask is.
TEST(CloudUrls, SavedWholeAndReadBack) {
  ::umask(077);
  TempDir tmp;
  const std::string path = tmp.path() + "/cloud_urls.json";
  auto missing = ReadCloudUrls(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "[cloud_urls.json] has not been created open " + path + ": no such file or directory");

  // The portal link holds an ampersand and angle brackets on purpose, to exercise the escaping.
  config::CloudUrls urls{"gw.example", "proxy.example", "rhp.example", "rda.example", "diag.example",
                         "https://portal.example/a?b=1&c=<2>"};
  ASSERT_TRUE(SaveCloudUrls(urls, path));
  ::umask(022);
  EXPECT_EQ(*files::ReadFile(path),
            R"({"gateway_api":"gw.example","device_proxy":"proxy.example","rhp":"rhp.example","rda":"rda.example",)"
            R"("rhp_diagnostics":"diag.example","portal_link":"https://portal.example/a?b=1\u0026c=\u003c2\u003e"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  auto back = ReadCloudUrls(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, urls);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 1);

  // Empty text, a cut-off object and a number in place of text: each must be an error and must not
  // come back as blank addresses.
  for (const char* bad : {"", "{\"rhp\":", "{\"rhp\":5}"}) {
    ASSERT_TRUE(files::WriteFileAtomic(path, bad, 0666));
    auto r = ReadCloudUrls(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().What(), StartsWith("[readCloudUrls] failed to decode file; "));
  }
  // The parent folders do not exist and saving does not make them, so the write fails.
  EXPECT_THAT(SaveCloudUrls(urls, tmp.path() + "/no/such/dir/cloud_urls.json").error().What(),
              StartsWith("failed to create setup file open "));
}

// Goes through no file, a file cut off in the middle and a good one; the first two give the same
// empty text.
TEST(GetDeviceID, EmptyOnAnyError) {
  TempDir tmp;
  EXPECT_EQ(GetDeviceID(tmp.path()), "");
  ASSERT_TRUE(files::MkdirAll(tmp.path() + "/registration", 0777));
  ASSERT_TRUE(files::WriteFileAtomic(tmp.path() + "/registration/registration.txt", "{\"id\":", 0666));
  EXPECT_EQ(GetDeviceID(tmp.path()), "");
  ASSERT_TRUE(files::WriteFileAtomic(tmp.path() + "/registration/registration.txt", "{\"id\":\"dev-9\"}\n", 0666));
  EXPECT_EQ(GetDeviceID(tmp.path()), "dev-9");
}

TEST(BytesToString, UnitsOf1024) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The values sit on both sides of the unit borders. 1048575 is still divided by 1024, giving
  // 1023.999, which rounds to 1024.00 KB. The last row shows that a negative number is not scaled,
  // however large.
  for (const auto& c : std::vector<Case>{{0, "0 Bytes"},
                                         {1023, "1023 Bytes"},
                                         {1024, "1.00 KB"},
                                         {1536, "1.50 KB"},
                                         {1048575, "1024.00 KB"},
                                         {1048576, "1.00 MB"},
                                         {31457280, "30.00 MB"},
                                         {int64_t{1} << 30, "1.00 GB"},
                                         {int64_t{1} << 40, "1.00 TB"},
                                         {-5, "-5 Bytes"},
                                         {-(int64_t{1} << 40), "-1099511627776 Bytes"}}) {
    EXPECT_EQ(BytesToString(c.n), c.want) << c.n;
  }
  // The largest unsigned value, just under 2^64, divided by 2^40 gives 2^24 after rounding; there
  // is no unit above TB. It also shows that the unsigned overload does not go through the signed
  // one.
  EXPECT_EQ(BytesToString(uint64_t{18446744073709551615u}), "16777216.00 TB");
}

// A loopback server answering HEAD with a chosen Content-Length header.
class DownloadCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions so;
    // Port 0 lets the system pick a free port; the real address is read back once the server has
    // started.
    so.addr = "127.0.0.1:0";
    so.handler = [this](http::ResponseWriter& w, http::Request& req) {
      requests_++;
      // An empty length_ leaves the header unset, which is how a test asks for a missing length.
      if (!length_.empty()) w.Headers().Set("Content-Length", length_);
      w.WriteHeader(status_);
    };
    server_ = std::make_unique<http::Server>(std::move(so));
    ASSERT_TRUE(server_->Start());
    url_ = "http://" + server_->Addr() + "/pkg.eap";
    // 1048576 kB in total is 1.00 GB, and 20480 kB available is 20.00 MB, the figures the memory
    // message shows.
    ASSERT_TRUE(files::WriteFileAtomic(tmp_.path() + "/meminfo",
                                       "MemTotal: 1048576 kB\nMemAvailable: 20480 kB\n", 0644));
    sources_.meminfo = tmp_.path() + "/meminfo";
    sources_.flash.mount_point = tmp_.path();
    sources_.flash.mounts = tmp_.path() + "/mounts";
  }
  // Sets the server's next answer and then runs the check, so a test reads as one line for each
  // length. Flash is left out unless asked for.
  errors::Result<void> Check(std::string length, int status = 200, bool flash = false) {
    length_ = std::move(length);
    status_ = status;
    return VerifyFileForDownload(Context::Background(), client_, url_, flash, reserve_, sources_);
  }

  TempDir tmp_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
  std::string url_;
  // Flash needs the size once and memory three times; the disk reserve keeps its default, which
  // has no effect until a test names a download folder.
  DownloadReserve reserve_{1, 3};  // the deployment's defaults
  SpaceSources sources_;
  std::string length_;
  int status_ = 200;
  std::atomic<int> requests_{0};
};

TEST_F(DownloadCheckTest, SizeAgainstFreeMemoryAndFlash) {
  // 10 MiB needs three times that in memory; 20 MiB are free.
  auto r = Check("10485760");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "memory check failed: needed 30.00 MB, available 20.00 MB (total: 1.00 GB)");
  // Three times 1 MiB is 3 MiB, well within the 20 MiB available.
  EXPECT_TRUE(Check("1048576"));
  EXPECT_TRUE(Check("00"));      // zero after all: nothing to check
  // Flash: free space of the temporary file system is far below an exabyte.
  auto big = Check("1152921504606846976", 200, true);
  ASSERT_FALSE(big);
  // 2^60 bytes times 1 is 1048576 TB. The free figure depends on the machine, so the text is
  // compared only up to it; flash is checked first, so memory is not reached.
  EXPECT_THAT(big.error().What(), StartsWith("flash check failed: needed 1048576.00 TB, available "));
  EXPECT_TRUE(Check("1024", 200, true));
  // Figures that cannot be read are skipped.
  sources_.meminfo = tmp_.path() + "/none";
  // Both sources now name paths that do not exist, so neither figure can be read.
  sources_.flash.mount_point = "/nonexistent-vexo";
  logger::Capture cap(logger::Level::Debug);
  EXPECT_TRUE(Check("1024", 200, true));
  EXPECT_THAT(cap.Text(), HasSubstr("skipping flash check"));
  EXPECT_THAT(cap.Text(), HasSubstr("skipping memory check"));
  // One request for each of the six calls above: unreadable figures do not save the HEAD request.
  EXPECT_EQ(requests_.load(), 6);
}

// Goes through the failures in which no usable size arrives, in the answer, in the connection and
// in the address.
TEST_F(DownloadCheckTest, HeadAnswersThatFail) {
  EXPECT_EQ(Check("0").error().What(), "HEAD request returned zero or missing content length");
  EXPECT_EQ(Check("").error().What(), "HEAD request returned zero or missing content length");
  // The status is judged before the length, so a usable length of 10 does not help.
  EXPECT_EQ(Check("10", 404).error().What(), "HEAD request returned non-200 status: 404");
  auto down = VerifyFileForDownload(Context::Background(), client_, "http://127.0.0.1:1/x", false, reserve_, sources_);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().What(), StartsWith("HEAD request failed: "));
  // The bracket of the IPv6 address is not closed, so building the request fails before anything
  // is sent.
  auto bad = VerifyFileForDownload(Context::Background(), client_, "http://[::1/x", false, reserve_, sources_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), StartsWith("failed to create HEAD request: "));
}

// The download holds the package to the length HEAD announced, so the check
// hands it back with every passing answer, and nothing with a failing one.
TEST_F(DownloadCheckTest, HandsBackTheLengthHeadAnnounced) {
  struct Case {
    std::string length;
    int status;
    bool ok;
    std::optional<uint64_t> want;
  };
  // "00" and "0" differ: the first passes and announces 0, the second is refused and announces
  // nothing. 3000 bytes need 9000 in memory, so room is not what decides here.
  const Case cases[] = {
      {"3000", 200, true, 3000},
      {"00", 200, true, 0},
      {"0", 200, false, std::nullopt},
      {"3000", 404, false, std::nullopt},
  };
  for (const auto& c : cases) {
    length_ = c.length;
    status_ = c.status;
    // Fresh for each case, so a value left by an earlier one cannot hide that nothing was written.
    std::optional<uint64_t> announced;
    auto r = VerifyFileForDownload(Context::Background(), client_, url_, false, reserve_, sources_, &announced);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.length << " " << c.status;
    EXPECT_EQ(announced, c.want) << c.length << " " << c.status;
  }
}

TEST_F(DownloadCheckTest, SizeAndReserveAgainstTheCardItLandsOn) {
  const std::string folder = tmp_.path() + "/sd/velmora";
  std::vector<std::string> asked;
  bool readable = true;
  sources_.download_dir = folder;
  // Stands in for the card and notes which folder is asked about. It captures by reference, so
  // changing readable later makes the same function fail.
  sources_.disk_space = [&](const std::string& dir) -> errors::Result<flash::FlashInfo> {
    asked.push_back(dir);
    if (!readable) return errors::Fail(errors::Error::New("no card"));
    // 1 MiB available of 2 MiB in total.
    return flash::FlashInfo{1 << 20, 2 << 20, "vfat"};
  };
  reserve_.diskBytes = 512 * 1024;
  // 524288 plus the reserve of 524288 is 1048576, equal to what is available, and equality passes.
  EXPECT_TRUE(Check("524288"));  // exactly the room above the reserve
  auto r = Check("1048576");
  ASSERT_FALSE(r);
  // 1048576 plus 524288 is 1572864, which prints as 1.50 MB. Memory would have had room, so the
  // card alone refuses the download.
  EXPECT_EQ(r.error().What(), "disk check failed: needed 1.50 MB, available 1.00 MB (total: 2.00 MB)");
  // The folder is passed on unchanged; finding an existing parent is the work of DiskSpace, which
  // is replaced here.
  EXPECT_THAT(asked, ::testing::Each(folder));
  readable = false;
  logger::Capture cap(logger::Level::Debug);
  // The size that was just refused passes once the card's figures cannot be read.
  EXPECT_TRUE(Check("1048576"));
  EXPECT_THAT(cap.Text(), HasSubstr("skipping disk check"));
  // Without a download folder (a check of an address alone) no card is looked at.
  sources_.download_dir.clear();
  asked.clear();
  EXPECT_TRUE(Check("1048576"));
  // Empty because the source was not called at all, not because its answer was ignored.
  EXPECT_TRUE(asked.empty());
}

TEST(DiskSpace, AFolderNotMadeYetIsOnItsParentsFileSystem) {
  TempDir tmp;
  auto made = DiskSpace(tmp.path());
  // Neither "sd" nor "velmora" exists, so the search climbs two levels to the temporary folder.
  auto later = DiskSpace(tmp.path() + "/sd/velmora");
  ASSERT_TRUE(made);
  ASSERT_TRUE(later);
  // Guards the comparison below, which two zero totals would satisfy as well.
  EXPECT_GT(made->BytesTotal, 0u);
  EXPECT_EQ(later->BytesTotal, made->BytesTotal);
  // The nearest folder that exists, not the root: /proc has no blocks at all.
  auto proc = DiskSpace("/proc/vexo-none/velmora");
  ASSERT_TRUE(proc);
  // A climb to the root would normally find a file system with blocks; zero shows that it stopped
  // at /proc.
  EXPECT_EQ(proc->BytesTotal, 0u);
}

}  // namespace
}  // namespace vexo::utils
