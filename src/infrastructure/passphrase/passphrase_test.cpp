/*
 * Tests PassphraseManager end to end against in-process doubles of the camera and the cloud. The
 * fixture starts both doubles, registers the device key and builds managers that share one
 * passphrase file, so the state under test passes from one manager or call to the next through
 * that file. The tests follow a passphrase from its generation through the copy on disk and the
 * camera request to the cloud backup that removes the copy. Hooks on the doubles look at the file,
 * or hold a request open, at the moment the other side is called, which is how the order of steps
 * is checked.
 */
#include "src/infrastructure/passphrase/passphrase.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/files/files.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_disks.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_registry.h"
#include "tests/support/gate.h"
#include "tests/support/rigs/cloud_requester.h"
#include "tests/support/temp_dir.h"

namespace vexo::passphrase {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The same pair is registered as the camera's digest user and returned by the requesters'
// credential callbacks; if the two differed, the camera calls would fail to authenticate.
const char kUser[] = "root";
const char kPassword[] = "camera-pass";

using support::TempDir;

// Throws when the requester cannot be made, so a set-up mistake ends the test with its reason
// instead of surfacing later as a failed camera call.
std::shared_ptr<requester::Requester> Make(const std::string& url, secrets::SecretsRetrievalFunc creds = nullptr) {
  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(url);
  cfg.Timeout = std::chrono::seconds(20);
  cfg.SecretFunc = std::move(creds);
  auto r = requester::NewRequester(std::move(cfg));
  if (!r) throw std::runtime_error(r.error().What());
  return *r;
}

// A missing file reads as "", the same as an empty one, so a test that must tell them apart also
// asks fs::exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directory first, as ofstream does not. The stream is a temporary, so the data
// is flushed and the file closed before the function returns.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Keeps the permission bits and drops the file type: a regular file with st_mode 0100600 gives
// 0600. A missing file gives 0, which cannot pass for 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// gtest builds a new fixture for each test, so the file, the request logs and the scripted answers
// do not carry over between tests, only between the cases inside one.
class PassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.Start());
    camera_.AddDigestUser(kUser, kPassword);
    ASSERT_TRUE(cloud_.Start());
    // The variable holds for the whole process, so TearDown unsets it; otherwise later tests would
    // look for their CA certificates in this cloud double's file.
    setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
    // The registry takes a backup only with a token of the device key whose
    // subject is the device in the path.
    auto keys = persistent_identity::CreateKeyHandler(dir_ / "registration", "pk.pem", "");
    ASSERT_TRUE(keys);
    ASSERT_TRUE((*keys)->Load());
    ASSERT_TRUE(registry_.SetRegisteredKey(*(*keys)->PublicPem()));
    // Manager() hands this same handler to the cloud requester, so the tokens it signs match the
    // public key registered just above.
    keys_ = *keys;
    // The token is checked first, so a request with a bad one gets 401 without running the hook.
    // onBackup_ and backupAnswer_ are read at each request, which lets a test change them after
    // SetUp.
    cloud_.Mount("POST", fakes::cloud_paths::kPassphrase, [this](http::ResponseWriter& w, http::Request& req) {
      if (!registry_.VerifyToken(req, req.path_vars["device_id"])) return fakes::WriteAnswer(w, fakes::Answer::Json("{}", 401));
      if (onBackup_) onBackup_();
      fakes::WriteAnswer(w, backupAnswer_);
    });
    // The localdata directory does not exist yet, so a test that applies a passphrase without
    // calling Write also covers its creation.
    path_ = dir_ / "localdata/passphrase.txt";
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Each call returns a new manager over the same path_. The id goes both to the manager and to
  // the token source; the default matches the path that Backups() counts, and "" stands for a
  // device without an id.
  std::shared_ptr<PassphraseManager> Manager(std::string deviceID = "dev-1") {
    auto cam = Make(camera_.URL(), [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{kUser, kPassword};
    });
    ManagerOptions opts;
    opts.path = path_;
    opts.DeviceID = identity::DeviceIDSource::Fixed(deviceID);
    // The registry's tokens name the same device, as start-up's identity does.
    return NewPassphraseManager(cam, rigs::CloudRequester(cloud_.URL(), keys_, [deviceID] { return deviceID; }),
                                std::move(opts));
  }

  // Counts the requests that arrived, not the accepted ones: a backup answered with 500 still adds
  // one.
  size_t Backups() { return cloud_.Log().Count("POST", "/v1/device/global/dev-1/passphrase"); }

  // The declaration order matters: disks_ and registry_ are built on camera_ and cloud_, so each
  // must come after its double, and is then destroyed before it.
  fakes::CameraDouble camera_;
  fakes::CameraDisks disks_{camera_};
  fakes::CloudDouble cloud_;
  fakes::RegistryDouble registry_{cloud_};
  fakes::Answer backupAnswer_ = fakes::Answer::Json("{}");
  std::function<void()> onBackup_;  // as a backup arrives, before it is answered
  std::shared_ptr<identity::KeyHandler> keys_;
  TempDir dir_;
  std::string path_;
};

TEST_F(PassphraseTest, CopyIsKeptBeforeTheCameraGetsThePassphrase) {
  auto m = Manager();
  auto p = m->GetPassphrase();
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_FALSE(fs::exists(path_)) << "a new passphrase is not stored before it is applied";

  // The two marker texts tell the failures apart: "<no call>" means the camera was never asked,
  // "<no file>" that it was asked before the copy existed.
  std::string atEncryption = "<no call>";
  disks_.OnEncrypt([&](const std::string&) { atEncryption = fs::exists(path_) ? Read(path_) : "<no file>"; });
  auto r = m->ApplyAndSave(Context::Background(), *p);
  ASSERT_TRUE(r) << r.error().What();

  EXPECT_EQ(atEncryption, *p);
  EXPECT_EQ(disks_.LastPassphrase(), *p);
  EXPECT_EQ(disks_.State().encryptionenabled, "true");
  EXPECT_EQ(Read(path_), *p);
  EXPECT_EQ(Mode(path_), 0600u);
  auto calls = camera_.Log().Find("GET", "/axis-cgi/disks/properties/enablediskencryption.cgi");
  ASSERT_FALSE(calls.empty());
  // The passphrase is expected in the query as it stands, which holds as long as a generated one
  // needs no URL escaping.
  EXPECT_EQ(calls.back().raw_query, "diskid=SD_DISK&passphrase=" + *p + "&schemaversion=1");

  // While the file exists every set-up gets the same passphrase again.
  auto again = m->GetPassphrase();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
}

TEST_F(PassphraseTest, CameraErrorsLeaveNoCopy) {
  struct Case {
    const char* name;
    std::function<void(fakes::CameraDisks&)> script;
    std::string error;
  } cases[] = {
      {"error element", [](fakes::CameraDisks& d) { d.RejectEncryption("20", "Disk is busy"); },
       "failed to apply encryption: disk encryption failed: Code 20 - Disk is busy"},
      {"bad request",
       [](fakes::CameraDisks& d) { d.FailWith(fakes::CameraDisks::kEncrypt, fakes::Answer::Text("no", 400)); },
       "failed to apply encryption: failed to call Vapix: 400 : no"},
      {"no such call",
       [](fakes::CameraDisks& d) { d.FailWith(fakes::CameraDisks::kEncrypt, fakes::Answer::Text("none", 404)); },
       "failed to apply encryption: failed to call Vapix: 404 : none"},
  };
  // Each case has its own camera, so one script cannot affect the next. They share path_, so a
  // copy left by one case would count as already kept in the following one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::CameraDouble camera;
    ASSERT_TRUE(camera.Start());
    camera.AddDigestUser(kUser, kPassword);
    fakes::CameraDisks disks(camera);
    c.script(disks);
    ManagerOptions opts;
    // No DeviceID is set, as these cases never reach a backup.
    opts.path = path_;
    auto m = NewPassphraseManager(Make(camera.URL(), [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
                                    return secrets::UserIdentitySecrets{kUser, kPassword};
                                  }),
                                  rigs::CloudRequester(cloud_.URL()), std::move(opts));
    bool hadFile = false;
    // Records that the copy existed when the camera was asked. Without it, the final check would
    // also pass if no copy had ever been written.
    disks.OnEncrypt([&](const std::string&) { hadFile = fs::exists(path_); });
    auto r = m->ApplyAndSave(Context::Background(), "alpha-beta-gamma-delta");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    EXPECT_TRUE(hadFile);
    EXPECT_FALSE(fs::exists(path_));
  }
}

// A camera that carried the request out may still answer with a server error,
// or with something that cannot be read: the card may be encrypted with the
// passphrase now, so its copy stays, and the backup sends it.
TEST_F(PassphraseTest, AnAnswerThatDoesNotSayNoKeepsTheCopyForTheCloud) {
  const std::string p = "alpha-beta-gamma-delta";
  struct Case {
    const char* name;
    fakes::Answer answer;
    std::string error;
  } cases[] = {
      {"server error", fakes::Answer::Text("internal error", 500),
       "failed to apply encryption: failed to call Vapix: 500 : internal error"},
      {"unavailable", fakes::Answer::Text("try later", 503),
       "failed to apply encryption: failed to call Vapix: 503 : try later"},
      {"unreadable", fakes::Answer::Xml("<DiskPropertiesResponse", 200), "failed to apply encryption: failed to call Vapix: "},
  };
  // The cases share one camera and one file, so each first removes the file and sets the card back
  // to unencrypted; otherwise the state left by the previous case could satisfy the checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(path_, ec);
    disks_.Update([](fakes::DiskState& d) { d.encryptionenabled = "false"; });
    disks_.EncryptAndAnswer(c.answer);
    logger::Capture logs;
    auto m = Manager();
    auto r = m->ApplyAndSave(Context::Background(), p);
    ASSERT_FALSE(r);
    // Only the start is compared, because the unreadable answer ends in a parser message that the
    // test does not pin down.
    EXPECT_THAT(r.error().What(), ::testing::StartsWith(c.error));
    EXPECT_EQ(disks_.State().encryptionenabled, "true") << "the camera applied it";
    EXPECT_EQ(Read(path_), p);
    EXPECT_THAT(logs.Text(), HasSubstr("keeping passphrase backup file: the camera may have applied the passphrase"));
    EXPECT_THAT(logs.Text(), Not(HasSubstr(p)));

    // The cloud's log grows across the cases: before is 0, 1 and 2 in turn, and each backup must
    // add exactly one request.
    const size_t before = Backups();
    ASSERT_TRUE(m->BackupToCloud(Context::Background()));
    auto sent = cloud_.Log().Find("POST", "/v1/device/global/dev-1/passphrase");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(nlohmann::json::parse(sent.back().body)["encryption_passphrase"], p);
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(PassphraseTest, RejectionKeepsACopyThatWasAlreadyKept) {
  Write(path_, "alpha-beta-gamma-delta\n");
  disks_.RejectEncryption("20", "Disk is busy");
  auto m = Manager();
  auto p = m->GetPassphrase();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "alpha-beta-gamma-delta");
  ASSERT_FALSE(m->ApplyAndSave(Context::Background(), *p));
  // The trailing newline shows that the file was left alone: GetPassphrase strips it, so a copy
  // rewritten from *p would lack it.
  EXPECT_EQ(Read(path_), "alpha-beta-gamma-delta\n");
}

TEST_F(PassphraseTest, NoAnswerKeepsTheCopyAndNamesNoSecret) {
  logger::Capture logs;
  auto m = Manager();
  const std::string p = "alpha-beta-gamma-delta";
  // Stopped only after Manager() has read the camera's URL, so the request goes to an address
  // where nothing answers.
  camera_.Stop();
  auto r = m->ApplyAndSave(Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("failed to apply encryption: failed to call Vapix: request failed: "));
  // The passphrase travels in the query string, so an error that quotes the URL would reveal it
  // unless that value is masked.
  EXPECT_THAT(r.error().What(), HasSubstr("passphrase=[redacted]"));
  EXPECT_THAT(r.error().What(), Not(HasSubstr(p)));
  EXPECT_EQ(Read(path_), p) << "the camera may have applied it";
  EXPECT_THAT(logs.Text(), Not(HasSubstr(p)));
  EXPECT_THAT(logs.Text(), HasSubstr("keeping passphrase backup file"));
}

TEST_F(PassphraseTest, UnwritableCopyStopsBeforeTheCamera) {
  // "localdata" is a file, so no copy can be made.
  Write(dir_ / "other", "");
  fs::rename(dir_ / "other", dir_ / "localdata");
  auto m = Manager();
  auto r = m->ApplyAndSave(Context::Background(), "alpha-beta-gamma-delta");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), ::testing::StartsWith("failed to backup passphrase: failed to create backup file: "));
  // The camera must not be asked at all: a passphrase applied without a copy could be lost, and
  // the card's content with it.
  EXPECT_TRUE(disks_.Operations().empty());
  EXPECT_EQ(disks_.State().encryptionenabled, "false");
}

TEST_F(PassphraseTest, GetPassphraseReadsTheCopy) {
  auto m = Manager();
  // Only one trailing newline is stripped, so two leave one behind. A file that is empty after
  // stripping, such as "\n", counts as no passphrase and yields a new one.
  struct Case {
    const char* content;  // nullptr: no file
    std::string want;     // "" : a new passphrase
  } cases[] = {
      {"one-two-three-four\n", "one-two-three-four"},
      {"one-two-three-four\n\n", "one-two-three-four\n"},
      {"one-two-three-four", "one-two-three-four"},
      {"", ""},
      {"\n", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "<none>");
    std::error_code ec;
    fs::remove(path_, ec);
    if (c.content) Write(path_, c.content);
    auto p = m->GetPassphrase();
    ASSERT_TRUE(p) << p.error().What();
    if (!c.want.empty()) {
      EXPECT_EQ(*p, c.want);
    } else {
      // Lower bounds for four words joined by dashes: three dashes, and 4 * 3 + 3 = 15 characters
      // with three-letter words. The dash count is not exact because some words in the list
      // contain a dash themselves.
      EXPECT_GE(std::count(p->begin(), p->end(), '-'), 3) << *p;
      EXPECT_GE(p->size(), 15u);
    }
  }

  fs::remove(path_);
  fs::create_directories(path_);  // a directory cannot be read as the file
  auto bad = m->GetPassphrase();
  // A read failure must come back as an error and not as a new passphrase, which would differ from
  // the one the card may already use.
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(),
              ::testing::StartsWith("failed to get passphrase from file backup: failed to read backup file: "));
}

TEST_F(PassphraseTest, BackupSendsTheCopyAndThenRemovesIt) {
  Write(path_, "one-two-three-four\n");
  auto m = Manager();
  auto r = m->BackupToCloud(Context::Background());
  ASSERT_TRUE(r) << r.error().What();
  auto sent = cloud_.Log().Find("POST", "/v1/device/global/dev-1/passphrase");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole body, so an extra field or a newline left on the passphrase would fail it.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json({{"encryption_passphrase", "one-two-three-four"}}));
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_EQ(registry_.Tokens().size(), 1u);
  EXPECT_EQ(registry_.Tokens()[0].sub, "dev-1");
  EXPECT_TRUE(registry_.TokenErrors().empty());

  // Nothing left to send.
  ASSERT_TRUE(m->BackupToCloud(Context::Background()));
  EXPECT_EQ(Backups(), 1u);
}

// The file is not held while the cloud is asked: a card set up meanwhile gets
// its passphrase and has it applied and kept at once, and the backup, once the
// cloud has the passphrase it sent, leaves the new one for the next backup.
TEST_F(PassphraseTest, ABackupOnItsWayHoldsNoSetUpAndRemovesOnlyWhatItSent) {
  const std::string first = "one-two-three-four";
  const std::string second = "five-six-seven-eight";
  Write(path_, first);
  auto m = Manager();
  // The cloud's handler opens arrived and then blocks on release, so everything between the two
  // waits runs while the first backup is still unanswered.
  support::Gate arrived, release;
  onBackup_ = [&] {
    arrived.Open();
    release.Wait();
  };
  std::atomic<bool> backupOver{false};
  // Needs no atomic: the thread writes it and the test reads it only after join. backupOver is
  // read while the thread still runs, so it is one.
  errors::Result<void> backup = errors::Ok();
  std::thread t([&] {
    backup = m->BackupToCloud(Context::Background());
    backupOver = true;
  });
  ASSERT_TRUE(arrived.Wait());

  auto kept = m->GetPassphrase();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, first);
  // Starts as true so that the check below also fails when the camera is never asked.
  std::atomic<bool> backupOverAtCamera{true};
  disks_.OnEncrypt([&](const std::string&) { backupOverAtCamera = backupOver.load(); });
  auto applied = m->ApplyAndSave(Context::Background(), second);
  EXPECT_FALSE(backupOverAtCamera.load()) << "the camera was asked while the backup was still out";
  // The result of ApplyAndSave is checked only after the join, since returning from the test here
  // would destroy a joinable thread and end the process.
  release.Open();
  t.join();
  // The hook refers to locals of this test, which the fixture outlives, and the second backup
  // below should be answered without it.
  onBackup_ = nullptr;
  ASSERT_TRUE(applied) << applied.error().What();
  ASSERT_TRUE(backup) << backup.error().What();
  EXPECT_EQ(Read(path_), second) << "the passphrase kept meanwhile stays";

  ASSERT_TRUE(m->BackupToCloud(Context::Background()));
  auto sent = cloud_.Log().Find("POST", "/v1/device/global/dev-1/passphrase");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["encryption_passphrase"], first);
  EXPECT_EQ(nlohmann::json::parse(sent[1].body)["encryption_passphrase"], second);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PassphraseTest, BackupFailuresKeepTheCopy) {
  // Declared before the first backup so that it captures the logs of all three failure steps for
  // the last check.
  logger::Capture logs;
  const std::string p = "one-two-three-four";

  // No device id yet: nothing is sent.
  Write(path_, p);
  auto noID = Manager("")->BackupToCloud(Context::Background());
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().What(),
            "failed to backup passphrase to Velmora cloud: unable to backup passphrase: no device ID found");
  EXPECT_EQ(Backups(), 0u);
  EXPECT_EQ(Read(path_), p);

  // The cloud refuses it, and echoes what it got.
  backupAnswer_ = fakes::Answer::Json("{\"error\":\"bad " + p + "\"}", 500);
  auto refused = Manager()->BackupToCloud(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "failed to backup passphrase to Velmora cloud: 500 : {\"error\":\"bad [redacted]\"}");
  // The status must survive the added message prefix, so that a caller can still read it from the
  // error.
  EXPECT_EQ(refused.error().HttpStatus(), 500);
  EXPECT_EQ(Read(path_), p);

  // An empty copy is not sent and stays.
  Write(path_, "");
  ASSERT_TRUE(Manager()->BackupToCloud(Context::Background()));
  // The one request is the refused one from the step before, so the empty copy has added none.
  EXPECT_EQ(Backups(), 1u);
  // Checked with exists because Read would return "" for a removed file as well.
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_THAT(logs.Text(), Not(HasSubstr(p)));
}

}  // namespace
}  // namespace vexo::passphrase
