/*
 * Drives the package manager against doubles on loopback: a camera with digest login, a package
 * server over TLS, one over plain http, and a server whose answers are framed by hand. The base
 * fixture starts the first three, trusts the test CA through the process environment and describes
 * the SD card in a mount table file, so a test moves the card by rewriting that file. Options
 * built by the fixture replace the room check with a recording stub; tests that want the real
 * check, with its HEAD request, set it to null. Results are judged from four sides: the returned
 * error text, the files under the temporary folder, the servers' request logs and the captured log
 * text.
 */
#include "src/infrastructure/acap/package_manager.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/platform/files/files.h"
#include "lib/platform/files/mounts.h"
#include "src/infrastructure/requester/requester.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/framed_package_server.h"
#include "tests/fakes/package_server.h"
#include "tests/fakes/test_pki.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace vexo::acap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using support::TempDir;

// Counts the opens of the files in one folder from its making on (inotify: the
// kernel queues an event at each open(2) as it happens, so the count is whole
// once the call that opened has returned). Reads and closes are watched too:
// the kernel folds an event into the one before it when the two are the same,
// so two opens count as two only with the reads between them in the queue.
class OpensIn {
 public:
  // The watch is added to the descriptor opened just before it, which works because fd_ is
  // declared ahead of watch_. The non-blocking flag is what lets Of stop: once the queue is
  // drained, its read returns an error instead of waiting for the next event.
  explicit OpensIn(const std::string& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch_(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE)) {}
  // Closing the inotify descriptor also removes its watch, so watch_ needs no release of its own.
  ~OpensIn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns a descriptor; a copy would close it a second time, perhaps after the number
  // had been given to something else.
  OpensIn(const OpensIn&) = delete;
  OpensIn& operator=(const OpensIn&) = delete;
  // Check this before relying on a count: without a working watch no events arrive, and Of would
  // report 0 opens as if nothing had happened. A failed inotify_init1 shows up in both members,
  // since adding a watch to descriptor -1 fails too.
  bool ok() const { return fd_ >= 0 && watch_ >= 0; }

  // Drains the queued events into opens_ and returns the running total for one name since the
  // watch was made, not since the last call. Events for other names met on the way are kept in the
  // map, so asking for them later still gives their full count; a name never opened gives 0.
  size_t Of(const std::string& name) {
    // The buffer is read through an inotify_event pointer, so it needs that type's alignment. Its
    // size leaves room for several events, each a 16-byte header and a padded file name; a buffer
    // too small for the next event would make read fail.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Events about the watched folder itself carry no name (len is 0) and are left out. The
        // reads and closes are in the queue just to keep two opens apart, so they are not counted
        // here.
        if ((e->mask & IN_OPEN) && e->len > 0) ++opens_[e->name];
        // Events have no fixed length: the name follows the header, padded, and len includes that
        // padding. Stepping by the header size alone would land inside the name and read its bytes
        // as an event.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opens_[name];
  }

 private:
  // Must stay ahead of watch_: members are initialised in declaration order, and watch_ is made
  // from this descriptor.
  int fd_;
  int watch_;
  std::map<std::string, size_t> opens_;
};

// Gives each test its own folder, camera, servers and requester. The tests share the process,
// though, so what SetUp changes there (the umask and SSL_CERT_FILE) reaches beyond one fixture.
class PackageManagerTest : public ::testing::Test {
 protected:
  // The order matters: the servers bind port 0 and learn their address when they start, so each
  // must run before its URL is used, and the CA must exist before the TLS server takes it and
  // before the environment points to its file.
  void SetUp() override {
    ::umask(0);  // as the agent runs
    camera_.AddDigestUser("root", "pass");
    apps_ = std::make_unique<fakes::CameraApps>(camera_);
    ASSERT_TRUE(camera_.Start());
    auto pki = fakes::TestPKI::Create(tmp_.path() + "/pki");
    ASSERT_TRUE(pki);
    pki_ = *pki;
    // Makes the TLS client accept the package server's certificate. Without it the handshake
    // fails, as UntrustedCertificateIsRefused shows by unsetting it again.
    setenv("SSL_CERT_FILE", pki_->CAFile().c_str(), 1);
    packages_ = std::make_unique<fakes::PackageServer>(fakes::PackageServer::Options{"127.0.0.1:0", pki_});
    ASSERT_TRUE(packages_->Start());
    plain_ = std::make_unique<fakes::PackageServer>();
    ASSERT_TRUE(plain_->Start());

    config::BackendConfig cfg;
    cfg.URL = *http::URL::Parse(camera_.URL());
    cfg.Timeout = std::chrono::seconds(20);
    // The same pair the camera double was given above; a mismatch would make the camera refuse the
    // requester's calls.
    cfg.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{"root", "pass"};
    };
    auto r = requester::NewRequester(std::move(cfg));
    ASSERT_TRUE(r);
    requester_ = *r;
    download_dir_ = tmp_.path() + "/sd/velmora";
    // A card on the folder "sd", as the mount table tells it.
    mount_table_ = tmp_.path() + "/mountinfo";
    MountCard(true);
  }
  // The mount table with a card on the folder "sd", or without one.
  void MountCard(bool in) {
    // One line in the layout of /proc/self/mountinfo: the fifth field is the mount point, and the
    // file system type and device follow the lone dash. The folder "sd" itself is not made here,
    // so the table alone says that a card is there.
    const std::string line = "41 30 179:1 / " + files::ResolvedMountPoint(tmp_.path() + "/sd") + " rw - vfat /dev/mmcblk0p1 rw\n";
    // The root file system's line stays in both states, so "no card" means a table that holds
    // another mount, not an empty file, and a mount above the folder must not pass for one on it.
    // A manager built earlier sees the change at its next download, because it is given the path
    // of this file.
    ASSERT_TRUE(files::WriteFileAtomic(mount_table_, std::string("22 1 0:21 / / rw - ext4 /dev/root rw\n") + (in ? line : ""), 0644));
  }
  void TearDown() override {
    // The variable belongs to the whole process; left set, it would point later tests at a CA file
    // in a folder that is gone.
    unsetenv("SSL_CERT_FILE");
    packages_->Stop();
    plain_->Stop();
    camera_.Stop();
  }

  // Options for a manager that has a card and reaches the camera. They come by value, so a test
  // changes its own copy before building the manager. The check below captures this fixture, so a
  // manager built from them must not outlive it.
  Options Opts() {
    Options o;
    o.LocalDirectory = download_dir_;
    o.CardMountPoint = tmp_.path() + "/sd";
    o.MountTable = mount_table_;
    o.Requester = requester_;
    // Far longer than any pause a busy machine puts into a loopback download:
    // only the tests of the stall watchdog, which set kStall, ever meet it.
    o.StallTimeout = std::chrono::minutes(1);
    o.ResponseHeaderTimeout = std::chrono::seconds(5);
    // Stands in for the room check: it passes each download and records the address and whether
    // flash was to be checked. It sends no HEAD, so with it the manager knows no length before the
    // answer to GET arrives.
    o.VerifyFileForDownload = [this](const Context&, http::Client&, const std::string& url, bool flash) {
      verified_.push_back({url, flash});
      return errors::Result<void>{};
    };
    return o;
  }

  // The stall bound of the watchdog's own tests.
  static constexpr std::chrono::milliseconds kStall{300};
  // Takes the options by value, so it can wrap what Opts or Checked returns and shorten just the
  // stall bound, leaving their other settings as they are.
  static Options Stalling(Options o) {
    o.StallTimeout = kStall;
    return o;
  }

  // The app's name plays no part in where the file goes: the package is stored under the last
  // piece of the address. The action decides the flash flag handed to the room check: true for an
  // install, false for an update.
  manifest::App AppAt(const std::string& url, manifest::InstallationAction action = manifest::InstallationAction::Install) {
    manifest::App a;
    a.Name = "vision";
    a.PullAddress = url;
    a.InstallationAction = action;
    return a;
  }

  // Declared first and so destroyed last: the folder holds the PKI files, the mount table and the
  // downloads, and outlives the servers and the requester declared after it.
  TempDir tmp_;
  fakes::CameraDouble camera_;
  std::unique_ptr<fakes::CameraApps> apps_;
  std::shared_ptr<fakes::TestPKI> pki_;
  std::unique_ptr<fakes::PackageServer> packages_;
  std::unique_ptr<fakes::PackageServer> plain_;
  std::shared_ptr<requester::Requester> requester_;
  std::string download_dir_;
  std::string mount_table_;
  // Address and flash flag of each call to the stub check, in call order. An empty list shows that
  // a download was refused before the check was reached.
  std::vector<std::pair<std::string, bool>> verified_;
};

// The second value of CachedApps tells whether the copy holds an app, not whether a listing has
// succeeded, so it stays false after a successful but empty listing.
TEST_F(PackageManagerTest, ListingFillsTheCache) {
  PackageManager pm(Opts());
  EXPECT_FALSE(pm.CachedApps().second);

  auto none = pm.ListApps(Context::Background());
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(pm.CachedApps().second);

  // The fields are name, nice name, vendor, version and status, as the checks below read them
  // back; the nice name has no counterpart in the resulting App.
  apps_->SetApps({{"vexo_edge_poc", "Vexo", "Velmora", "1.2.3", "Running"},
                  {"objectanalytics", "AOA", "Axis Communications", "1.0", "Stopped"}});
  auto two = pm.ListApps(Context::Background());
  ASSERT_TRUE(two) << two.error().What();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Name, "vexo_edge_poc");
  EXPECT_EQ((*two)[0].Version, "1.2.3");
  EXPECT_EQ((*two)[0].Status, "Running");
  EXPECT_EQ((*two)[0].Vendor, "Velmora");
  // The camera's listing holds neither a pull address nor the installed flag, so both keep their
  // defaults. Code that needs them has to get them from elsewhere.
  EXPECT_TRUE((*two)[0].PullAddress.empty());
  EXPECT_FALSE((*two)[0].IsInstalled);
  EXPECT_EQ((*two)[1].Name, "objectanalytics");
  EXPECT_FALSE((*two)[1].IsRunning());

  auto [cached, present] = pm.CachedApps();
  EXPECT_TRUE(present);
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[1].Vendor, "Axis Communications");

  // A failed listing leaves the cache as it was.
  apps_->SetListAnswer(fakes::Answer::Xml("<other/>"));
  auto wrong_root = pm.ListApps(Context::Background());
  ASSERT_FALSE(wrong_root);
  EXPECT_THAT(wrong_root.error().What(), StartsWith("failed to list ACAP applications error: "));
  EXPECT_THAT(wrong_root.error().What(), HasSubstr("expected element type <reply> but have <other>"));
  // A second kind of failure, by status instead of by content. Both must leave the two cached apps
  // in place, since the cache is replaced after a listing has been read in full.
  apps_->SetListAnswer(fakes::Answer::Text("busy", 503));
  EXPECT_FALSE(pm.ListApps(Context::Background()));
  EXPECT_EQ(pm.CachedApps().first.size(), 2u);
}

// Checks the effect on the camera's state and then the exact query strings, since the camera acts
// on the action and package parameters of a GET.
TEST_F(PackageManagerTest, ControlCalls) {
  PackageManager pm(Opts());
  apps_->SetApps({{"a", "", "", "1", "Stopped"}, {"b", "", "", "1", "Running"}});
  ASSERT_TRUE(pm.Start(Context::Background(), "a"));
  ASSERT_TRUE(pm.Stop(Context::Background(), "b"));
  ASSERT_TRUE(pm.Remove(Context::Background(), "b"));
  auto listed = apps_->Apps();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Status, "Running");
  auto calls = camera_.Log().Find("GET", "/axis-cgi/applications/control.cgi");
  std::vector<std::string> queries;
  for (const auto& c : calls) {
    // With digest login a call can show up twice in the log: first answered with a 401 challenge,
    // then repeated with credentials. Counting the 200 answers leaves one entry for each control
    // call.
    if (c.status == 200) queries.push_back(c.raw_query);
  }
  EXPECT_THAT(queries, ::testing::ElementsAre("action=start&package=a", "action=stop&package=b",
                                              "action=remove&package=b"));

  // From here the camera answers control calls with 500, and the error has to name both the
  // operation and the application.
  apps_->SetControlStatus(500);
  auto start = pm.Start(Context::Background(), "a");
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().What(), StartsWith("[PackageManager.Start] failed to start ACAP a error: "));
  auto stop = pm.Stop(Context::Background(), "a");
  ASSERT_FALSE(stop);
  EXPECT_THAT(stop.error().What(), StartsWith("[PackageManager.Stop] failed to stop ACAP a error: "));
  auto remove = pm.Remove(Context::Background(), "a");
  ASSERT_FALSE(remove);
  EXPECT_THAT(remove.error().What(), HasSubstr("a"));
}

// Runs op with a context that is cancelled once the camera holds the request.
template <class Op>
auto CancelledDuring(fakes::CameraApps& apps, size_t nth, Op op) {
  // The hold goes on before the call starts, so the camera cannot answer before the cancellation
  // arrives. nth counts held requests over the life of the double, not since this hold, which is
  // why successive calls in one test pass 1, 2, 3 and 4.
  apps.Hold();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // cancel is copied by an init-capture because a structured binding cannot be captured by a plain
  // reference default before C++20. If the wait times out, the expectation fails but cancel still
  // runs, so the call under test ends instead of hanging.
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(apps.WaitForHeld(nth, std::chrono::seconds(10)));
    cancel();
  });
  auto r = op(ctx);
  // Joined before the release: the result has then come from the cancellation. Releasing first
  // would let the camera's answer race with it.
  canceller.join();
  apps.Release();
  return r;
}

// A cancelled removal or upload is reported as success, a cancelled start or stop as an error.
// Callers therefore cannot take success from Remove or LoadLocally as proof that the camera
// finished the work once their context has been cancelled.
TEST_F(PackageManagerTest, CancellationIsSuccessOnlyForRemoveAndUpload) {
  PackageManager pm(Opts());
  auto removed = CancelledDuring(*apps_, 1, [&](const Context& c) { return pm.Remove(c, "a"); });
  EXPECT_TRUE(removed) << removed.error().What();
  auto started = CancelledDuring(*apps_, 2, [&](const Context& c) { return pm.Start(c, "a"); });
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().What(), HasSubstr("context canceled"));
  auto stopped = CancelledDuring(*apps_, 3, [&](const Context& c) { return pm.Stop(c, "a"); });
  EXPECT_FALSE(stopped);

  packages_->Add("/p/pkg.eap", {1000});
  // Downloaded before the next hold, with a context of its own, so that the upload alone meets the
  // cancellation.
  auto package = pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/pkg.eap")));
  ASSERT_TRUE(package) << package.error().What();
  auto loaded = CancelledDuring(*apps_, 4, [&](const Context& c) { return pm.LoadLocally(c, *package); });
  EXPECT_TRUE(loaded) << loaded.error().What();
  // The upload was cut off, yet the file is gone: deletion does not depend on how the upload
  // ended.
  EXPECT_FALSE(fs::exists(download_dir_ + "/pkg.eap"));
}

// Follows one package all the way: downloaded, compared byte for byte, uploaded, hashed and
// deleted, then fetched again as an update to see the other flash flag.
TEST_F(PackageManagerTest, DownloadsAndUploadsAPackage) {
  logger::Capture logs(logger::Level::Debug);
  PackageManager pm(Opts());
  // 307217 bytes: the odd 17 keep the length from being a multiple of a usual buffer size, so a
  // lost or repeated last piece shows. Divided by 1024 it is 300.017, the "300.02 KB" looked for
  // in the log below.
  const uint64_t size = 300 * 1024 + 17;
  packages_->Add("/acaps/vision_1.0_aarch64.eap", {size});
  const std::string url = packages_->URL("/acaps/vision_1.0_aarch64.eap");

  auto got = pm.DownloadFile(Context::Background(), AppAt(url));
  ASSERT_TRUE(got) << got.error().What();
  const std::string path = download_dir_ + "/vision_1.0_aarch64.eap";
  EXPECT_EQ(got->Path, path);
  EXPECT_EQ(got->Size, size);
  auto content = files::ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, fakes::PackageServer::Content(size));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With the umask at 0 the file's mode is exactly the one it was created with; another umask
  // would hide bits of it.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(verified_.size(), 1u);
  EXPECT_EQ(verified_[0].first, url);
  EXPECT_TRUE(verified_[0].second);  // an install checks flash too

  // The hash and the upload read one open of the package.
  OpensIn opens(download_dir_);
  // The watch is made after the download and after the test's own read of the file, so neither of
  // those opens is in the count.
  ASSERT_TRUE(opens.ok());
  auto loaded = pm.LoadLocally(Context::Background(), *got);
  ASSERT_TRUE(loaded) << loaded.error().What();
  EXPECT_EQ(opens.Of("vision_1.0_aarch64.eap"), 1u);
  auto uploads = apps_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The camera receives this upload as a GET that carries a body, so the method is pinned here:
  // changing it to the more usual POST breaks the test.
  EXPECT_EQ(uploads[0].method, "GET");
  EXPECT_EQ(uploads[0].field, "packfil");
  EXPECT_EQ(uploads[0].filename, "vision_1.0_aarch64.eap");
  EXPECT_TRUE(uploads[0].complete);
  EXPECT_EQ(uploads[0].size, size);
  // Computed by the double from the bytes that arrived, so it covers the path from card to camera;
  // the same value must stand in the agent's log, which ties the logged hash to what was sent.
  EXPECT_EQ(uploads[0].sha256, fakes::PackageServer::ContentSHA256(size));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(logs.Text(), HasSubstr("\"sha256\": \"" + fakes::PackageServer::ContentSHA256(size) + "\""));
  EXPECT_THAT(logs.Text(), HasSubstr("300.02 KB"));

  // An update checks memory alone.
  ASSERT_TRUE(pm.DownloadFile(Context::Background(), AppAt(url, manifest::InstallationAction::Update)));
  ASSERT_EQ(verified_.size(), 2u);
  EXPECT_FALSE(verified_[1].second);
}

// The camera reports the outcome of an upload in the text of its answer, so a request that
// succeeds as http can still be a failed installation.
TEST_F(PackageManagerTest, UploadAnswers) {
  PackageManager pm(Opts());
  packages_->Add("/p/pkg.eap", {4096});
  const std::string url = packages_->URL("/p/pkg.eap");
  struct Case {
    std::string answer;
    std::string want;  // "" for success
  };
  // White space around the answer is dropped. Text that is neither OK nor an error with a readable
  // number still fails, with code 0, so 0 in the message means that no code could be read.
  const Case cases[] = {
      {"  OK \r\n", ""},
      {"Error: 12", "failed to install new version of acap, device returned error code: 12"},
      {"Error:  7\n", "failed to install new version of acap, device returned error code: 7"},
      {"Error: busy", "failed to install new version of acap, device returned error code: 0"},
      {"Installed", "failed to install new version of acap, device returned error code: 0"},
  };
  for (const auto& c : cases) {
    apps_->SetUploadAnswer(fakes::Answer::Text(c.answer));
    // Downloaded anew for each answer, because LoadLocally deletes the file even when the camera
    // refuses it.
    auto package = pm.DownloadFile(Context::Background(), AppAt(url));
    ASSERT_TRUE(package);
    auto r = pm.LoadLocally(Context::Background(), *package);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.answer << ": " << r.error().What();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().What(), c.want);
    }
    // The package leaves the card whatever the camera said.
    EXPECT_FALSE(fs::exists(download_dir_ + "/pkg.eap")) << c.answer;
  }

  // Here the http status itself is the failure. The error keeps the same opening words but goes on
  // with the request's error instead of a device code.
  apps_->SetUploadAnswer(fakes::Answer::Text("denied", 403));
  auto package = pm.DownloadFile(Context::Background(), AppAt(url));
  ASSERT_TRUE(package);
  auto refused = pm.LoadLocally(Context::Background(), *package);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().What(), StartsWith("failed to install new version of acap "));
  EXPECT_FALSE(fs::exists(download_dir_ + "/pkg.eap"));

  // The same package again: its file has gone with the first upload.
  auto missing = pm.LoadLocally(Context::Background(), *package);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "failed to locate downloaded package at " + download_dir_ + "/pkg.eap");
}

// Pull addresses are judged before anything else happens: no request, no room check, no folder.
TEST_F(PackageManagerTest, RefusedAddressesTouchNothing) {
  PackageManager pm(Opts());
  // The refusable addresses are given real packages on the servers, so a failure below cannot be a
  // mere 404; the empty logs then confirm that nobody was asked.
  plain_->Add("/p/pkg.eap", {100});
  packages_->Add("/p/", {100});
  packages_->Add("/p/..", {100});
  const std::string cases[] = {
      plain_->URL("/p/pkg.eap"),            // plain http
      "ftp://127.0.0.1/p/pkg.eap",          // not http at all
      packages_->URL("/p/"),                // no file name
      packages_->URL("/p/.."),              // a name that leaves the folder
      "https:///pkg.eap",                   // no host
      "%zz",                                // no URL
  };
  for (const auto& url : cases) {
    auto got = pm.DownloadFile(Context::Background(), AppAt(url));
    EXPECT_FALSE(got) << url;
  }
  EXPECT_EQ(plain_->Log().Size(), 0u);
  EXPECT_EQ(packages_->Log().Size(), 0u);
  EXPECT_TRUE(verified_.empty());
  EXPECT_FALSE(fs::exists(download_dir_));
  EXPECT_EQ(camera_.Log().Count("", "/axis-cgi/admin/applications/upload.cgi"), 0u);

  // Repeats two of the refusals for their wording. An address that ends in a slash has an empty
  // last piece, which is why the message quotes an empty name.
  auto http_refused = pm.DownloadFile(Context::Background(), AppAt(plain_->URL("/p/pkg.eap")));
  EXPECT_THAT(http_refused.error().What(), HasSubstr("only downloaded over https"));
  auto name_refused = pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/")));
  EXPECT_THAT(name_refused.error().What(), HasSubstr("refusing \"\" as a file name"));
}

// Without a card on the disk location its bare folder is the camera's own
// storage: a download then makes neither the folder nor the file, asks the
// package server nothing (not even the size) and measures no free space, with
// the deployment's room check; it goes through once a card is back.
TEST_F(PackageManagerTest, NothingIsMadeWithoutACard) {
  Options o = Opts();
  // Null selects the deployment's own check, the one that sends HEAD and measures space. With the
  // stub, the silence asserted below would prove nothing.
  o.VerifyFileForDownload = nullptr;
  std::vector<std::string> measured;
  // Records which folder is measured and reports 1 GiB free of 2 GiB, so room is not what stops a
  // download here.
  o.Space.disk_space = [&measured](const std::string& dir) -> errors::Result<flash::FlashInfo> {
    measured.push_back(dir);
    return flash::FlashInfo{uint64_t{1} << 30, uint64_t{2} << 30, "vfat"};
  };
  PackageManager pm(o);
  packages_->Add("/p/pkg.eap", {4096});
  const std::string url = packages_->URL("/p/pkg.eap");
  MountCard(false);
  // Both actions are tried because they differ in what the room check looks at, while the card is
  // asked about before that check in either case.
  for (auto action : {manifest::InstallationAction::Install, manifest::InstallationAction::Update}) {
    auto out = pm.DownloadFile(Context::Background(), AppAt(url, action));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().What(), "failed to create download file '" + download_dir_ +
                                      "/pkg.eap': no SD card mounted at " + tmp_.path() + "/sd");
  }
  // Looks at the mount point itself, not just the download folder: making the folder with its
  // parents would have created it on the camera's own storage.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/sd"));
  EXPECT_EQ(packages_->Log().Size(), 0u);
  EXPECT_TRUE(measured.empty());

  // The same manager is used again: the mount table is read at each download, so a card that
  // returns is noticed without a new manager.
  MountCard(true);
  auto back = pm.DownloadFile(Context::Background(), AppAt(url));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(fs::file_size(back->Path), 4096u);
  EXPECT_EQ(packages_->Log().Count("HEAD", "/p/pkg.eap"), 1u);
  // Shows that the recorder really is in the path, so its empty list in the cardless part meant
  // that nothing was measured.
  EXPECT_FALSE(measured.empty());
}

TEST_F(PackageManagerTest, InsecureAddressesWhenAllowed) {
  Options o = Opts();
  o.AllowInsecurePullAddress = true;
  PackageManager pm(o);
  plain_->Add("/p/pkg.eap", {100});
  ASSERT_TRUE(pm.DownloadFile(Context::Background(), AppAt(plain_->URL("/p/pkg.eap"))));
  EXPECT_EQ(*files::ReadFile(download_dir_ + "/pkg.eap"), fakes::PackageServer::Content(100));
}

// The variable is unset before the manager is built and the request made, so the server's
// certificate leads to an unknown CA. The handshake fails, and the server's log stays empty
// because no request was ever sent.
TEST_F(PackageManagerTest, UntrustedCertificateIsRefused) {
  unsetenv("SSL_CERT_FILE");
  PackageManager pm(Opts());
  packages_->Add("/p/pkg.eap", {100});
  auto got = pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/pkg.eap")));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().What(), StartsWith("failed to perform request: "));
  EXPECT_EQ(packages_->Log().Size(), 0u);
}

// One test for three points of failure, in the order a download meets them in reverse: a bad
// status in the answer, a failed room check, and a redirect to an address that the rule forbids.
TEST_F(PackageManagerTest, DownloadFailures) {
  PackageManager pm(Opts());
  packages_->Add("/p/missing.eap", {.size = 0, .status = 404});
  auto missing = pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/missing.eap")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "bad status: 404 Not Found");
  EXPECT_FALSE(fs::exists(download_dir_ + "/missing.eap"));

  auto verify_fails = Opts();
  // The check's error is passed on behind a fixed prefix, and the download stops there, before the
  // file is made.
  verify_fails.VerifyFileForDownload = [](const Context&, http::Client&, const std::string&, bool) {
    return errors::Result<void>(errors::Fail(errors::Error::New("memory check failed")));
  };
  PackageManager checked(verify_fails);
  packages_->Add("/p/big.eap", {100});
  auto big = checked.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/big.eap")));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "failed to verify file validity before download: memory check failed");
  EXPECT_FALSE(fs::exists(download_dir_ + "/big.eap"));

  // Redirects are followed, but only to addresses that pass the same rule.
  packages_->Add("/p/moved.eap", {.redirect_to = packages_->URL("/p/big.eap")});
  // The redirect changes where the bytes come from, not the file's name: it is stored as
  // moved.eap, after the original pull address, with the 100 bytes of big.eap.
  ASSERT_TRUE(pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/moved.eap"))));
  EXPECT_EQ(fs::file_size(download_dir_ + "/moved.eap"), 100u);
  plain_->Add("/p/big.eap", {100});
  // A verified https address must not lead on to plain http. The rule is applied to each hop
  // before it is followed, so the plain server sees no request.
  packages_->Add("/p/downgrade.eap", {.redirect_to = plain_->URL("/p/big.eap")});
  auto downgrade = pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/downgrade.eap")));
  ASSERT_FALSE(downgrade);
  EXPECT_THAT(downgrade.error().What(), HasSubstr("only downloaded over https"));
  EXPECT_EQ(plain_->Log().Size(), 0u);
}

TEST_F(PackageManagerTest, DefaultCheckAsksForTheSize) {
  Options o = Opts();
  o.VerifyFileForDownload = nullptr;
  PackageManager pm(o);
  // Both packages have 100 bytes for a GET; only what HEAD says differs, a length of 0 or none at
  // all. Either way the check cannot compare sizes, so it fails instead of letting the download go
  // ahead.
  packages_->Add("/p/zero.eap", {.size = 100, .head_length = "0"});
  packages_->Add("/p/none.eap", {.size = 100, .head_length = ""});
  for (const char* name : {"zero.eap", "none.eap"}) {
    auto got = pm.DownloadFile(Context::Background(), AppAt(packages_->URL(std::string("/p/") + name)));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().What(),
              "failed to verify file validity before download: HEAD request returned zero or missing content length");
  }
  EXPECT_EQ(packages_->Log().Count("HEAD", "/p/zero.eap"), 1u);
  // A failed room check means that the package itself is never requested.
  EXPECT_EQ(packages_->Log().Count("GET", "/p/zero.eap"), 0u);
  packages_->Add("/p/small.eap", {.size = 100});
  EXPECT_TRUE(pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/small.eap"))));
  // The size is asked under the download's own redirect rule: no hop to plain http.
  plain_->Add("/p/small.eap", {.size = 100});
  packages_->Add("/p/head-downgrade.eap", {.redirect_to = plain_->URL("/p/small.eap")});
  auto downgrade = pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/head-downgrade.eap")));
  ASSERT_FALSE(downgrade);
  EXPECT_THAT(downgrade.error().What(), StartsWith("failed to verify file validity before download: HEAD request failed: "));
  EXPECT_THAT(downgrade.error().What(), HasSubstr("only downloaded over https"));
  EXPECT_EQ(plain_->Log().Size(), 0u);
}

// The server sends 100 KiB of 1 MiB and then goes quiet with the connection open, so nothing but
// the watchdog can end the download.
TEST_F(PackageManagerTest, StalledDownloadIsAbandoned) {
  logger::Capture logs(logger::Level::Debug);
  PackageManager pm(Stalling(Opts()));
  packages_->Add("/p/slow.eap", {.size = 1 << 20, .stall_after = 100 * 1024});
  auto got = pm.DownloadFile(Context::Background(), AppAt(packages_->URL("/p/slow.eap")));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().What(), StartsWith("failed to copy file data to disk: no data received for 300ms"));
  // The watchdog closed the connection; the server never ended the answer.
  EXPECT_THAT(got.error().What(), HasSubstr("context canceled"));
  EXPECT_THAT(logs.Text(), HasSubstr("download timeout, no data received"));
  // The log gives the bound in seconds while the error gives it in milliseconds: 300 ms is 0.3
  // here.
  EXPECT_THAT(logs.Text(), HasSubstr("{\"timeout\": 0.3}"));
  // Lets the server's held answer go before TearDown stops the server.
  packages_->ReleaseStalls();
}

// Packages whose answers no well-behaved server sends, with the room check of the
// deployment and a card of a chosen size.
class PackageBoundsTest : public PackageManagerTest {
 protected:
  using Framing = fakes::FramedPackageServer::Framing;
  static constexpr uint64_t kEndless = std::numeric_limits<uint64_t>::max();

  // The framed server comes up after the base fixture and goes down before it, so the folder, the
  // card and the requester exist for as long as it runs.
  void SetUp() override {
    PackageManagerTest::SetUp();
    ASSERT_TRUE(framed_.Start());
  }
  void TearDown() override {
    framed_.Stop();
    PackageManagerTest::TearDown();
  }

  // The default room check (HEAD) unless told otherwise; a card of card_free_
  // bytes, of which reserve_ stay free.
  Options Checked(bool head_check = true) {
    Options o = Opts();
    o.AllowInsecurePullAddress = true;  // the framed server is plain loopback http
    if (head_check) o.VerifyFileForDownload = nullptr;
    // reserve_ is copied when the options are built, so a later change needs a new manager.
    // card_free_ and card_readable_ are read through the fixture at each measurement, so changing
    // them affects a manager that already exists.
    o.Reserve.diskBytes = reserve_;
    o.Space.disk_space = [this](const std::string& dir) -> errors::Result<flash::FlashInfo> {
      // Kept so that a test can confirm that the download folder is the place measured.
      asked_.push_back(dir);
      if (!card_readable_) return errors::Fail(errors::Error::New("statfs: no such card"));
      return flash::FlashInfo{card_free_, 2 * card_free_, "vfat"};
    };
    return o;
  }
  // Registers the package and downloads it under the same name, so name is both the last piece of
  // the address and the file on the card. The check for leftovers sits here, which puts it behind
  // each failing case that goes through this helper.
  errors::Result<void> Fetch(PackageManager& pm, const std::string& name, fakes::FramedPackageServer::Package p) {
    framed_.Add("/p/" + name, std::move(p));
    auto got = pm.DownloadFile(Context::Background(), AppAt(framed_.URL("/p/" + name)));
    // Whatever happened, nothing of a failed download stays on the card.
    if (!got) {
      EXPECT_FALSE(fs::exists(download_dir_ + "/" + name)) << name;
      return errors::Fail(got.error());
    }
    return errors::Ok();
  }

  fakes::FramedPackageServer framed_;
  // The defaults leave ample room, 1 GiB free with 256 KiB of it kept, so a test that sets neither
  // fails for other reasons than space.
  uint64_t card_free_ = uint64_t{1} << 30;
  uint64_t reserve_ = 256 * 1024;
  bool card_readable_ = true;
  std::vector<std::string> asked_;
};

// HEAD's 3000 bytes bind the download in both directions. An announced length that differs is
// refused from the header alone, whether larger or smaller; without one, the received bytes are
// counted and both a longer and a shorter body fail.
TEST_F(PackageBoundsTest, NoPackagePassesTheLengthHeadAnnounced) {
  PackageManager pm(Checked());
  struct Case {
    std::string name;
    fakes::FramedPackageServer::Package p;
    std::string want;  // "" for success; a prefix of the error otherwise
  };
  // The body in these cases never ends, so the manager has to give up as soon as the count passes
  // 3000; waiting for the end would fill the card.
  const std::string longer = "failed to copy file data to disk: the package is longer than the 3000 bytes announced";
  const Case cases[] = {
      // Without end, in each framing.
      {"close.eap", {.head_length = "3000", .framing = Framing::Close}, longer},
      {"chunked.eap", {.head_length = "3000", .framing = Framing::Chunked}, longer},
      {"huge.eap", {.head_length = "3000", .framing = Framing::Length, .get_length = "1000000000000"},
       "failed to copy file data to disk: the answer announces 1000000000000 bytes, HEAD announced 3000"},
      {"less.eap", {.head_length = "3000", .framing = Framing::Length, .get_length = "2000", .body = 2000},
       "failed to copy file data to disk: the answer announces 2000 bytes, HEAD announced 3000"},
      // Short bodies.
      {"short-close.eap", {.head_length = "3000", .framing = Framing::Close, .body = 1000},
       "failed to copy file data to disk: the package ended after 1000 of the 3000 bytes announced"},
      {"short-chunked.eap", {.head_length = "3000", .framing = Framing::Chunked, .body = 100},
       "failed to copy file data to disk: the package ended after 100 of the 3000 bytes announced"},
      // The whole package, in each framing.
      {"whole-close.eap", {.head_length = "3000", .framing = Framing::Close, .body = 3000}, ""},
      {"whole-chunked.eap", {.head_length = "3000", .framing = Framing::Chunked, .body = 3000}, ""},
      {"whole-length.eap", {.head_length = "3000", .framing = Framing::Length, .get_length = "3000", .body = 3000}, ""},
  };
  for (const auto& c : cases) {
    auto got = Fetch(pm, c.name, c.p);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().What();
      EXPECT_EQ(fs::file_size(download_dir_ + "/" + c.name), 3000u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().What(), StartsWith(c.want)) << c.name;
    }
  }
  // Kept apart from the table because another layer finds the fault: the header promises 3000
  // bytes and 100 arrive, so the http client itself reports an unexpected EOF. In the close and
  // chunked cases the framing is in order and the manager's own count notices the gap.
  auto cut = Fetch(pm, "cut.eap", {.head_length = "3000", .framing = Framing::Length, .get_length = "3000", .body = 100});
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().What(), StartsWith("failed to copy file data to disk: Get \""));
  EXPECT_THAT(cut.error().What(), HasSubstr("unexpected EOF"));
  // The room check looked at the download folder, never anywhere else.
  ASSERT_FALSE(asked_.empty());
  // Space is asked for by the download folder's path, so it is the card's figure and not that of
  // the file system around it.
  for (const auto& dir : asked_) EXPECT_EQ(dir, download_dir_);
}

// The stub check sends no HEAD, so the bound comes from the card: 1048576 bytes free less 262144
// kept leaves 786432, which is 768 KiB.
TEST_F(PackageBoundsTest, WithoutALengthTheCardKeepsItsReserve) {
  card_free_ = 1 << 20;
  PackageManager pm(Checked(/*head_check=*/false));
  auto endless = Fetch(pm, "endless.eap", {.framing = Framing::Close});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().What(),
            "failed to copy file data to disk: the package does not fit on the card: 1.00 MB free, 256.00 KB kept free");
  auto chunked = Fetch(pm, "chunked.eap", {.framing = Framing::Chunked});
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().What(), endless.error().What());
  // With an announced length the refusal can name the size before any body is taken: 1000000000000
  // bytes divided by 2^30 is 931.32 GB.
  auto huge = Fetch(pm, "huge.eap", {.framing = Framing::Length, .get_length = "1000000000000"});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().What(),
            "failed to copy file data to disk: a package of 931.32 GB does not fit on the card: 1.00 MB free, "
            "256.00 KB kept free");
  // What fits above the reserve is a package.
  ASSERT_TRUE(Fetch(pm, "fits.eap", {.framing = Framing::Chunked, .body = 768 * 1024}));
  EXPECT_EQ(fs::file_size(download_dir_ + "/fits.eap"), 768u * 1024);
  auto over = Fetch(pm, "over.eap", {.framing = Framing::Chunked, .body = 768 * 1024 + 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().What(), endless.error().What());

  // A card whose free space cannot be read bounds nothing: no length, no download.
  card_readable_ = false;
  // Ten bytes would fit on nearly any card, but with neither a length nor a free-space figure
  // there is nothing to stop an endless body, so the download is refused.
  auto unknown = Fetch(pm, "unknown.eap", {.framing = Framing::Close, .body = 10});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(),
            "failed to copy file data to disk: the answer announces no length and the card's free space is unknown: "
            "statfs: no such card");
}

TEST_F(PackageBoundsTest, HeadsLengthAndTheReserveMustFitOnTheCard) {
  card_free_ = 1 << 20;
  // One byte short: 1045577 kept plus the 3000 announced is 1048577, against 1048576 free. Both
  // round to 1.00 MB, which is why the message shows the same figure twice.
  reserve_ = (1 << 20) - 2999;
  PackageManager pm(Checked());
  auto refused = Fetch(pm, "big.eap", {.head_length = "3000", .framing = Framing::Close, .body = 3000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "failed to verify file validity before download: disk check failed: needed 1.00 MB, available 1.00 MB "
            "(total: 2.00 MB)");
  EXPECT_EQ(framed_.Count("GET", "/p/big.eap"), 0u);
  // One byte less in reserve makes the sum exactly 1048576, and an exact fit passes. The second
  // manager is needed because the first one holds a copy of the old reserve.
  reserve_ = (1 << 20) - 3000;
  PackageManager room(Checked());
  EXPECT_TRUE(Fetch(room, "big.eap", {.head_length = "3000", .framing = Framing::Close, .body = 3000}));
}

// Three ways of waiting in vain, each with its own limit: a header but no body meets the stall
// bound, no header at all meets the response-header bound, and a caller's deadline ends the
// download ahead of both.
TEST_F(PackageBoundsTest, AHeadAndThenNothingMeetsTheWatchdog) {
  logger::Capture logs(logger::Level::Debug);
  PackageManager pm(Stalling(Checked()));
  const auto began = std::chrono::steady_clock::now();
  auto got = Fetch(pm, "stall.eap",
                   {.head_length = "3000", .framing = Framing::Length, .get_length = "3000", .body = 0, .stall = true});
  // Printed for the reader, not asserted, since the time on a busy machine varies.
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().What(), StartsWith("failed to copy file data to disk: no data received for 300ms"));
  EXPECT_THAT(logs.Text(), HasSubstr("ERROR\tdownload timeout, no data received\t{\"timeout\": 0.3}"));
  std::printf("head then nothing: failed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // A server that never sends its head: the response-header time-out, no watchdog.
  support::HeldSocket silent(/*listening=*/true);
  ASSERT_TRUE(silent.ok());
  // Built from Opts, whose stub sends no HEAD, so the GET itself meets the silent socket. The
  // stall bound stays at one minute, far beyond the 300 ms set for the header.
  Options o = Opts();
  o.AllowInsecurePullAddress = true;
  o.ResponseHeaderTimeout = std::chrono::milliseconds(300);
  PackageManager quiet(o);
  logger::Capture quiet_logs(logger::Level::Debug);
  auto mute = quiet.DownloadFile(Context::Background(), AppAt("http://" + silent.HostPort() + "/p/mute.eap"));
  ASSERT_FALSE(mute);
  EXPECT_THAT(mute.error().What(), StartsWith("failed to perform request: Get \"http://" + silent.HostPort()));
  EXPECT_THAT(mute.error().What(), HasSubstr("net/http: timeout awaiting response headers"));
  // The watchdog covers the body, so a missing header must not be logged as a stalled download.
  EXPECT_THAT(quiet_logs.Text(), Not(HasSubstr("download timeout")));
  EXPECT_FALSE(fs::exists(download_dir_ + "/mute.eap"));

  // A download its caller gives up on leaves nothing either.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  framed_.Add("/p/given-up.eap", {.head_length = "3000", .framing = Framing::Close, .body = 10, .stall = true});
  auto given_up = pm.DownloadFile(ctx, AppAt(framed_.URL("/p/given-up.eap")));
  cancel();
  ASSERT_FALSE(given_up);
  EXPECT_THAT(given_up.error().What(), HasSubstr("context deadline exceeded"));
  EXPECT_FALSE(fs::exists(download_dir_ + "/given-up.eap"));
}

// The stall bound is the longest pause, not the length of the download: a body
// that keeps coming, however slowly, is taken whole, and each form of a body
// that stops, the first byte never sent, a pause half way or a drip slower than
// the bound, fails and leaves nothing on the card.
TEST_F(PackageBoundsTest, TheStallBoundIsThePauseNotTheDuration) {
  logger::Capture logs(logger::Level::Debug);
  PackageManager pm(Stalling(Checked()));
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    fakes::FramedPackageServer::Package p;
    bool ok;
  };
  const Case cases[] = {
      // 10 pieces 150 ms apart: five times the 300 ms bound in all.
      {"steady.eap", {.head_length = "3000", .get_length = "3000", .body = 3000, .piece = 300, .pause = milliseconds(150)},
       true},
      {"first-byte.eap", {.head_length = "3000", .get_length = "3000", .body = 0, .stall = true}, false},
      {"mid-body.eap", {.head_length = "3000", .get_length = "3000", .body = 100, .stall = true}, false},
      {"drip.eap", {.head_length = "3000", .get_length = "3000", .body = 10, .piece = 1, .pause = milliseconds(500)},
       false},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto got = Fetch(pm, c.name, c.p);
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().What();
      EXPECT_EQ(fs::file_size(download_dir_ + "/" + c.name), 3000u) << c.name;
      // Guards the case itself: ten pieces with 150 ms between them take about 1.35 seconds or
      // more, so passing shows that the 300 ms bound starts afresh as data arrives.
      EXPECT_GT(took, milliseconds(1000)) << c.name << ": the body came slower than the bound allows in one pause";
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().What(), StartsWith("failed to copy file data to disk: no data received for 300ms"))
          << c.name;
    }
  }
  const std::string text = logs.Text();
  size_t fired = 0;
  // Counts the watchdog's log lines; starting one character past the last hit makes the search
  // move on.
  for (size_t at = text.find("download timeout, no data received"); at != std::string::npos;
       at = text.find("download timeout, no data received", at + 1)) {
    ++fired;
  }
  // One line for each of the three failing cases and none for the steady one, so the watchdog
  // neither fires twice for a download nor on a healthy one.
  EXPECT_EQ(fired, 3u);
}

TEST(TextUploadResponse, ParsesTheCameraAnswer) {
  struct Case {
    std::string text;
    bool success;
    int code;
  };
  // OK must match in case and stand alone. After "Error:" spaces are optional, a sign is allowed,
  // and anything left over gives code 0. Nine digits are read but ten are not, even though
  // 1234567890 would fit in a 32-bit int, so the limit is on digits.
  const Case cases[] = {{"OK", true, 0},        {"\n OK\r\n", true, 0},     {"Error: 12", false, 12},
                        {"Error:12", false, 12}, {"Error: x1", false, 0},    {"ok", false, 0},
                        {"", false, 0},          {"Error: -3", false, -3},  {"OK then", false, 0},
                        {"Error: +5", false, 5}, {"Error: 999999999", false, 999999999},
                        {"Error: 1234567890", false, 0}, {"Error: 1 2", false, 0}, {"Error: -", false, 0}};
  for (const auto& c : cases) {
    // A fresh value for each text, so that no result of the previous one can carry over.
    TextUploadResponse r;
    r.Callback(c.text);
    EXPECT_EQ(r.Success, c.success) << c.text;
    EXPECT_EQ(r.ErrorCode, c.code) << c.text;
  }
}

// A slash at the end of the disk location must not be doubled, since the resulting path is
// compared and shown as text.
TEST(PackageManagerPaths, DownloadDirectory) {
  EXPECT_EQ(DownloadDirectory("/var/spool/storage/SD_DISK"), "/var/spool/storage/SD_DISK/velmora");
  EXPECT_EQ(DownloadDirectory("/sd/"), "/sd/velmora");
}

// Checks that each setting reaches the manager it builds: the disk location, the switch for
// insecure addresses and the card's reserve. Nothing is replaced here, so the real mount table and
// the real room check are at work.
TEST_F(PackageManagerTest, BuiltFromTheSettings) {
  Settings settings;
  settings.DiskLocation = tmp_.path() + "/card";
  auto strict = NewPackageManager(requester_, settings);
  EXPECT_EQ(strict->LocalDirectory(), tmp_.path() + "/card/velmora");
  plain_->Add("/p/pkg.eap", {100});
  // Refused by its address, as the switch is off by default; the next manager gets past that point
  // and fails on the missing card instead.
  EXPECT_FALSE(strict->DownloadFile(Context::Background(), AppAt(plain_->URL("/p/pkg.eap"))));

  // Insecure addresses allowed, the address passes; the card is asked for on the
  // disk location in the process's own mount table, where none is mounted.
  settings.AllowInsecurePullAddress = true;
  auto lax = NewPackageManager(requester_, settings);
  auto no_card = lax->DownloadFile(Context::Background(), AppAt(plain_->URL("/p/pkg.eap")));
  ASSERT_FALSE(no_card);
  EXPECT_THAT(no_card.error().What(), HasSubstr("no SD card mounted at " + tmp_.path() + "/card"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/card"));

  EXPECT_EQ(plain_->Log().Size(), 0u);

  // With a card there (here /proc, a mount of the process's own table under
  // which nothing can be made) the reserve reaches the room check before the
  // download: no card keeps 2^50 bytes free.
  ASSERT_TRUE(files::RequireCard("/proc")) << "this test needs /proc in the process's mount table";
  settings.DiskLocation = "/proc";
  // More than the card could ever have free, so the check fails whatever space is reported for the
  // folder.
  settings.Reserve.diskBytes = uint64_t{1} << 50;
  auto tight = NewPackageManager(requester_, settings);
  auto refused = tight->DownloadFile(Context::Background(), AppAt(plain_->URL("/p/pkg.eap")));
  ASSERT_FALSE(refused);
  // The needed figure is the reserve plus the 100 bytes that HEAD announced, so the message proves
  // that both went into the sum.
  EXPECT_THAT(refused.error().What(),
              HasSubstr("disk check failed: needed " + utils::BytesToString((uint64_t{1} << 50) + 100)));
  // The strict and the cardless manager had asked for nothing, so this one HEAD belongs to the
  // last download, which stopped before its GET.
  EXPECT_EQ(plain_->Log().Count("HEAD", "/p/pkg.eap"), 1u);
  EXPECT_EQ(plain_->Log().Count("GET", "/p/pkg.eap"), 0u);
}

}  // namespace
}  // namespace vexo::acap
