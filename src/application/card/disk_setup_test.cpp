/*
 * Drives the card set-up, the readiness wait, the retention setting and the card preparation
 * against doubles of the camera and the cloud, then compares the operations the camera recorded,
 * the returned errors, the agent's jobs and the logs. Within a fixture test the camera, the
 * passphrase file and the broker are shared, so a second set-up meets what the first one left
 * behind. Tables that need a fresh camera for each case build their own double and broker, but
 * still go through the fixture's passphrase path. The last test uses no fixture: it mounts and
 * unmounts a real folder in its own mount namespace.
 */
#include "src/application/card/disk_setup.h"

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/application/onboarding/global_registry.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "src/infrastructure/persistent/registration/registration.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_disks.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::card {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The camera double registers this pair and the requester's SecretFunc hands out the same one;
// both sides have to agree for the Digest login.
const char kUser[] = "root";
const char kPassword[] = "camera-pass";
// Written to the registration file and given to both the registry requester and the passphrase
// manager; the backup checks expect it in the request path and in the token's subject.
const char kDeviceID[] = "dev-0001";

// A file that cannot be opened reads as an empty string, so tests check fs::exists where a missing
// file matters.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Four words of the list joined by "-" (a word may hold its own inner "-").
bool PassphraseShape(const std::string& p) {
  // The pattern must match the whole text and sets only a lower limit on the words; the length
  // sets the upper one. "alpha-beta-gamma-delta" has four words and 22 characters and passes,
  // while "alpha-beta-gamma" has a fitting 16 characters but fails for want of a fourth word.
  return ::testing::Matches(::testing::MatchesRegex("[a-z]+(-[a-z]+){3,}"))(p) && p.size() >= 15 && p.size() <= 39;
}

class DiskSetupTest : public ::testing::Test {
 protected:
  // Both doubles have to run before their URLs are read, and the cloud's CA file is in the
  // environment before the registry requester is built. A failed ASSERT here keeps the test body
  // from running, so tests need not check the pointers again.
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(camera_.Start());
    camera_.AddDigestUser(kUser, kPassword);
    ASSERT_TRUE(cloud_.Start());
    ::setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);

    onboarding::RegistryOptions registry = onboarding::RegistryOptions::FromConfig(config::Defaults());
    registry.GlobalRegistrationURL = cloud_.URL();
    registry.FlashLocation = dir_;
    // The handler works in the registration folder under FlashLocation. Its public key goes to the
    // registry double, which checks the backup's token against it in the handler mounted below.
    auto keys = persistent_identity::CreateKeyHandler(dir_ + "/registration", registry.PrivateKeyFilename, "");
    ASSERT_TRUE(keys);
    ASSERT_TRUE((*keys)->Load());
    ASSERT_TRUE(registry_.SetRegisteredKey(*(*keys)->PublicPem()));
    // A registered device.
    ASSERT_TRUE(registration::writeRegistrationFile(dir_ + "/registration/registration.txt", kDeviceID));
    // A token that does not verify for the device id in the path gets 401, so a backup that
    // succeeds also shows that the request was signed for this device.
    cloud_.Mount("POST", fakes::cloud_paths::kPassphrase, [this](http::ResponseWriter& w, http::Request& req) {
      if (!registry_.VerifyToken(req, req.path_vars["device_id"])) {
        return fakes::WriteAnswer(w, fakes::Answer::Json("{}", 401));
      }
      fakes::WriteAnswer(w, fakes::Answer::Json("{}"));
    });

    config::BackendConfig cam;
    cam.URL = *http::URL::Parse(camera_.URL());
    cam.Timeout = std::chrono::seconds(20);
    cam.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{kUser, kPassword};
    };
    auto device = requester::NewRequester(std::move(cam));
    ASSERT_TRUE(device);
    device_ = *device;
    auto registryRequester = onboarding::GlobalRegistrationRequest(registry, [] { return std::string(kDeviceID); });
    ASSERT_TRUE(registryRequester) << registryRequester.error().What();
    registry_requester_ = *registryRequester;
    // Has to be set before Manager runs, which copies the path into its options.
    passphrasePath_ = dir_ + "/localdata/passphrase.txt";
    passphrase_ = Manager(device_);
  }

  // Pairs the given camera requester with the fixture's registry requester and passphrase file.
  // Cases with a camera of their own therefore share that file and must delete it first, or they
  // would start with the passphrase of the case before.
  std::shared_ptr<passphrase::PassphraseManager> Manager(std::shared_ptr<requester::Requester> device) {
    passphrase::ManagerOptions opts;
    opts.path = passphrasePath_;
    // The device id start-up holds for a registered device.
    opts.DeviceID = identity::DeviceIDSource::Fixed(kDeviceID);
    return passphrase::NewPassphraseManager(std::move(device), registry_requester_, std::move(opts));
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
  }

  // Each call uses the same broker, so jobs of an earlier call are still listed in a later one.
  errors::Result<lifecycle::CardSetUp> RunSetup() {
    return EnsureDiskSetup(Context::Background(), *device_, *passphrase_, *broker_, timings_);
  }
  std::string JobStatus(const std::string& name) {
    auto job = broker_->Job(name);
    return job ? job->Status() : "<none>";
  }
  std::vector<fakes::RecordedRequest> Requests(const std::string& path) {
    // Without the unauthenticated probes that precede each Digest request.
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : camera_.Log().Find("GET", "/axis-cgi/disks/" + path)) {
      if (!r.user.empty()) out.push_back(r);
    }
    return out;
  }

  support::TempDir tmp_{"vexo-disk-setup"};
  std::string dir_;
  fakes::CameraDouble camera_;
  // Constructed on camera_, so it has to be declared after it, as registry_ after cloud_.
  // Destruction runs the other way round, and the double outlives what was built on it.
  fakes::CameraDisks disks_{camera_};
  fakes::CloudDouble cloud_;
  fakes::RegistryDouble registry_{cloud_};
  std::shared_ptr<requester::Requester> device_;
  std::shared_ptr<devicerequester::Requester> registry_requester_;
  std::shared_ptr<passphrase::PassphraseManager> passphrase_;
  std::shared_ptr<jobmonitor::Broker> broker_ = jobmonitor::NewBroker();
  // With the default pause of 10 seconds the three jobs of one full set-up, polled three times
  // each, would take at least a minute.
  DiskTimings timings_{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  std::string passphrasePath_;
};

TEST_F(DiskSetupTest, FreshCardIsEncryptedFormattedAndMountedAndItsPassphraseBackedUp) {
  logger::Capture logs;
  // The start value tells "the camera was never asked to encrypt" apart from "<no file>", where it
  // was asked before a copy existed.
  std::string fileAtEncryption = "<no call>";
  // Looks at the passphrase file at the moment of encryption. The copy has to be there by then: if
  // the agent stopped right after the camera applied the passphrase, nobody else would know it and
  // the card could not be opened.
  disks_.OnEncrypt([&](const std::string&) {
    fileAtEncryption = fs::exists(passphrasePath_) ? Read(passphrasePath_) : "<no file>";
  });

  auto r = RunSetup();
  ASSERT_TRUE(r) << r.error().What();

  EXPECT_THAT(disks_.Operations(), ElementsAre("unmount", "encrypt", "format ext4", "mount"));
  const std::string passphrase = disks_.LastPassphrase();
  EXPECT_TRUE(PassphraseShape(passphrase)) << passphrase;
  EXPECT_EQ(fileAtEncryption, passphrase);
  EXPECT_EQ(Read(passphrasePath_), passphrase);

  // The requests as the camera got them.
  auto mounts = Requests("mount.cgi");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].raw_query, "action=unmount&diskid=SD_DISK");
  EXPECT_EQ(mounts[1].raw_query, "action=mount&diskid=SD_DISK");
  ASSERT_EQ(Requests("format.cgi").size(), 1u);
  EXPECT_EQ(Requests("format.cgi")[0].raw_query, "diskid=SD_DISK&filesystem=ext4");
  // Encryption has no camera job, so the ids are 1 for unmount, 2 for format and 3 for mount. That
  // is why the first poll asks for job 1 and the ninth for job 3.
  auto polls = Requests("job.cgi");
  ASSERT_EQ(polls.size(), 9u) << "three polls for each of the three jobs";
  EXPECT_EQ(polls[0].raw_query, "diskid=SD_DISK&jobid=1");
  EXPECT_EQ(polls[8].raw_query, "diskid=SD_DISK&jobid=3");

  for (const char* name : {kJobUnmountSDCard, kJobFormatSDCard, kJobMountSDCard}) {
    SCOPED_TRACE(name);
    auto job = broker_->Job(name);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(job->External());
    EXPECT_EQ(job->Status(), "Complete");
    EXPECT_EQ(job->Progress(), 100);
  }

  // The card is now what the wait expects.
  ASSERT_TRUE(WaitForDiskReady(Context::Background(), *device_, *broker_, timings_));
  EXPECT_EQ(JobStatus(kJobSDCardReadiness), "Complete");

  // Once onboarded, the cloud gets the passphrase and the local copy goes.
  ASSERT_TRUE(passphrase_->BackupToCloud(Context::Background()));
  auto backups = cloud_.Log().Find("POST", std::string("/v1/device/global/") + kDeviceID + "/passphrase");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(backups[0].body)["encryption_passphrase"], passphrase);
  ASSERT_FALSE(registry_.Tokens().empty());
  EXPECT_EQ(registry_.Tokens().back().sub, kDeviceID);
  EXPECT_FALSE(fs::exists(passphrasePath_));

  // Taken after the set-up, the wait and the backup, so the last check covers the passphrase in
  // the logs of all three.
  const std::string text = logs.Text();
  for (const char* line : {"starting SD card formatting", "unmounting disk", "disk is not encrypted",
                           "formatting disk", "mounting disk", "waiting for job to complete", "disk status verified"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr(passphrase)));
}

TEST_F(DiskSetupTest, RejectedPassphraseLeavesNoCopyAndTheCardIsMountedAgain) {
  logger::Capture logs;
  // An explicit refusal means the card is not encrypted with this passphrase, so the copy written
  // for the call is dropped again. A 500 leaves that open, and there the copy must stay.
  disks_.RejectEncryption("31", "Encryption not supported");
  auto r = RunSetup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "disk encryption failed: failed to apply encryption: disk encryption failed: Code 31 - "
            "Encryption not supported");
  // No format follows a failed encryption, but the mount does, because the card had already been
  // unmounted.
  EXPECT_THAT(disks_.Operations(), ElementsAre("unmount", "encrypt", "mount"));
  EXPECT_FALSE(fs::exists(passphrasePath_));
  EXPECT_EQ(disks_.State().status, "OK");
  EXPECT_EQ(JobStatus(kJobMountSDCard), "Complete");
  EXPECT_EQ(broker_->Job(kJobFormatSDCard), nullptr);
  EXPECT_THAT(logs.Text(), Not(HasSubstr(disks_.LastPassphrase())));
}

// A camera that carried the encryption out but answered 500: the pass fails as
// after no answer and mounts the card again, the copy stays, the next pass
// finds encryption on and formats, and the backup sends the passphrase the card
// is encrypted with.
TEST_F(DiskSetupTest, APassphraseTheCameraAppliedButAnswered500IsKeptForTheCloud) {
  disks_.EncryptAndAnswer(fakes::Answer::Text("internal error", 500));
  auto first = RunSetup();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().What(),
            "disk encryption failed: failed to apply encryption: failed to call Vapix: 500 : internal error");
  EXPECT_THAT(disks_.Operations(), ElementsAre("unmount", "encrypt", "mount"));
  const std::string applied = disks_.LastPassphrase();
  EXPECT_EQ(Read(passphrasePath_), applied);

  auto second = RunSetup();
  ASSERT_TRUE(second) << second.error().What();
  // The list runs on over both passes: the first three entries are the failed pass, the last three
  // the second one, which has no "encrypt" because the camera now reports encryption on.
  EXPECT_THAT(disks_.Operations(), ElementsAre("unmount", "encrypt", "mount", "unmount", "format ext4", "mount"));
  EXPECT_EQ(disks_.State().diskencrypted, "true");
  // The second pass must not replace the copy, since the card is encrypted with the first
  // passphrase.
  EXPECT_EQ(Read(passphrasePath_), applied);

  ASSERT_TRUE(passphrase_->BackupToCloud(Context::Background()));
  auto sent = cloud_.Log().Find("POST", std::string("/v1/device/global/") + kDeviceID + "/passphrase");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["encryption_passphrase"], applied);
  EXPECT_FALSE(fs::exists(passphrasePath_));
}

TEST_F(DiskSetupTest, PassphraseStaysOutOfErrorsAndLogsWhenTheCameraEchoesIt) {
  logger::Capture logs;
  const std::string kept = "alpha-beta-gamma-delta";
  fs::create_directories(dir_ + "/localdata");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // set-up reads it. The manager already exists by now and still has to pick the file up.
  std::ofstream(passphrasePath_) << kept;
  disks_.FailWith(fakes::CameraDisks::kEncrypt, fakes::Answer::Text("bad passphrase " + kept, 400));
  auto r = RunSetup();
  ASSERT_FALSE(r);
  // The camera's own text is passed on in the error, with only the passphrase in it replaced.
  EXPECT_EQ(r.error().What(),
            "disk encryption failed: failed to apply encryption: failed to call Vapix: 400 : bad passphrase [redacted]");
  EXPECT_EQ(disks_.LastPassphrase(), kept);
  EXPECT_EQ(Read(passphrasePath_), kept) << "a copy kept before this call stays";
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kept)));
}

TEST_F(DiskSetupTest, WhatTheSetupDoesFollowsTheCardState) {
  struct Case {
    const char* name;
    std::function<void(fakes::DiskState&)> state;
    // An empty list means the camera was asked to change nothing, and then no job may appear in
    // the broker either.
    std::vector<std::string> ops;
  } cases[] = {
      {"no card", [](fakes::DiskState& s) { s.status = "Disconnected"; }, {}},
      {"prepared, status not ok",
       [](fakes::DiskState& s) {
         // The card is already an encrypted ext4 disk, compared without regard to case, so a bad
         // status alone does not get it formatted and its data wiped.
         s.status = "failed";
         s.filesystem = "EXT4";
         s.encryptionenabled = "True";
         s.diskencrypted = "true";
       },
       {}},
      {"encryption on, not yet encrypted",
       [](fakes::DiskState& s) {
         // With encryption already enabled there is no passphrase to apply; the format alone turns
         // the card into an encrypted one.
         s.filesystem = "ext4";
         s.encryptionenabled = "TRUE";
       },
       {"unmount", "format ext4", "mount"}},
      {"encrypted but vfat",
       [](fakes::DiskState& s) {
         // An encrypted disk with the wrong file system still needs the format. The filesystem
         // field keeps the default of DiskState, which is not ext4.
         s.encryptionenabled = "true";
         s.diskencrypted = "true";
       },
       {"unmount", "format ext4", "mount"}},
      {"disconnected with a blank is a card", [](fakes::DiskState& s) { s.status = " disconnected"; },
       {"unmount", "encrypt", "format ext4", "mount"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::CameraDouble camera;
    ASSERT_TRUE(camera.Start());
    camera.AddDigestUser(kUser, kPassword);
    fakes::DiskState state;
    c.state(state);
    fakes::CameraDisks disks(camera, state);
    auto device = rigs::CameraRequester(camera.URL(), {.user = kUser, .password = kPassword});
    auto broker = jobmonitor::NewBroker();
    // Removes the passphrase kept by the case before, as the path is the same for each of them.
    fs::remove_all(dir_ + "/localdata");
    // The manager returned here is a temporary; it lives until the end of the full statement and
    // so outlasts the call that uses it.
    auto r = EnsureDiskSetup(Context::Background(), *device, *Manager(device), *broker, timings_);
    // The expected operations cannot tell this case apart: the prepared card has none either, yet
    // it succeeds with AsItWas.
    if (std::string(c.name) == "no card") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNoSDCardDetected()));
      EXPECT_EQ(r.error().What(), "no SD card detected");
    } else {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, c.ops.empty() ? lifecycle::CardSetUp::AsItWas : lifecycle::CardSetUp::MountedAgain);
    }
    EXPECT_EQ(disks.Operations(), c.ops);
    if (c.ops.empty()) {
      EXPECT_TRUE(broker->Jobs().empty());
    }
  }
}

TEST_F(DiskSetupTest, FailuresAfterTheUnmountStillMount) {
  // The rows fail the format at different points: while the camera's job runs, at its end with
  // progress at 100 but a bad result, and at the request itself. In each the format error is what
  // the caller gets, and the mount that follows does not cover it up.
  struct Case {
    const char* name;
    std::function<void(fakes::CameraDisks&)> script;
    std::string error;
    std::vector<std::string> ops;
    std::string formatJob;
  } cases[] = {
      {"format job fails on the way",
       [](fakes::CameraDisks& d) { d.Script(fakes::CameraDisks::kFormat, fakes::JobScript{3, "OK", 2, "40", "error"}); },
       "disk formatting error - failed to wait for job completion - job failed",
       {"unmount", "encrypt", "format ext4", "mount"}, "Failed"},
      {"format job ends at 100 with a failed result",
       [](fakes::CameraDisks& d) { d.Script(fakes::CameraDisks::kFormat, fakes::JobScript{1, "Failure"}); },
       "disk formatting error - failed to wait for job completion - job failed",
       {"unmount", "encrypt", "format ext4", "mount"}, "Failed"},
      {"format refused",
       [](fakes::CameraDisks& d) { d.FailWith(fakes::CameraDisks::kFormat, fakes::Answer::Text("busy", 503)); },
       "disk formatting error - failed to format disk - 503 : busy", {"unmount", "encrypt", "format ext4", "mount"},
       "Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::CameraDouble camera;
    ASSERT_TRUE(camera.Start());
    camera.AddDigestUser(kUser, kPassword);
    fakes::CameraDisks disks(camera);
    c.script(disks);
    auto device = rigs::CameraRequester(camera.URL(), {.user = kUser, .password = kPassword});
    auto broker = jobmonitor::NewBroker();
    fs::remove_all(dir_ + "/localdata");
    auto r = EnsureDiskSetup(Context::Background(), *device, *Manager(device), *broker, timings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    EXPECT_EQ(disks.Operations(), c.ops);
    // The asserts stop the test before the lines below would use a missing job.
    ASSERT_NE(broker->Job(kJobFormatSDCard), nullptr);
    ASSERT_NE(broker->Job(kJobMountSDCard), nullptr);
    EXPECT_EQ(broker->Job(kJobFormatSDCard)->Status(), c.formatJob);
    EXPECT_EQ(broker->Job(kJobMountSDCard)->Status(), "Complete");
    EXPECT_EQ(disks.State().status, "OK");
  }
}

TEST_F(DiskSetupTest, AFailedUnmountLeavesTheCardAlone) {
  // The refused unmount leaves the card mounted, so there is nothing to mount again, and no
  // passphrase is made yet.
  disks_.FailWith(fakes::CameraDisks::kUnmount, fakes::Answer::Text("busy", 503));
  auto r = RunSetup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to unmount disk unmount request failed - 503 : busy");
  // The camera's HTTP status has to survive the wrapping of the error, not just its text.
  EXPECT_EQ(r.error().HttpStatus(), 503);
  EXPECT_THAT(disks_.Operations(), ElementsAre("unmount"));
  EXPECT_EQ(JobStatus(kJobUnmountSDCard), "Failed");
  EXPECT_FALSE(fs::exists(passphrasePath_));

  // A camera job that cannot be followed: the agent's job stays running.
  disks_.ClearFailure(fakes::CameraDisks::kUnmount);
  // Now the unmount is accepted and only the polling fails. How the camera's job ends is then
  // unknown, so the agent's job is not marked "Failed". The error names job 1 because the refused
  // unmount before it took no id.
  disks_.FailWith(fakes::CameraDisks::kJob, fakes::Answer::Text("gone", 500));
  r = RunSetup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "failed to unmount disk failed to wait for job completion - failed to track job ID failed to query disk job "
            "1: 500 : gone");
  EXPECT_EQ(JobStatus(kJobUnmountSDCard), "Running");
  EXPECT_THAT(disks_.Operations(), ElementsAre("unmount", "unmount"));
}

TEST_F(DiskSetupTest, AFailedMountIsOnlyLogged) {
  logger::Capture logs;
  disks_.FailWith(fakes::CameraDisks::kMount, fakes::Answer::Text("busy", 503));
  auto r = RunSetup();
  // The set-up reports success although the card was not mounted; the failure shows only in the
  // log and in the status of the mount job.
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_THAT(logs.Text(), HasSubstr("failed to mount disk"));
  EXPECT_THAT(logs.Text(), HasSubstr("failed to mount disk - 503 : busy"));
  EXPECT_EQ(JobStatus(kJobMountSDCard), "Failed");
}

TEST_F(DiskSetupTest, ARepeatedSetupReusesItsJobsAndItsPassphrase) {
  ASSERT_TRUE(RunSetup());
  const std::string first = disks_.LastPassphrase();
  // Resets the camera's card to unencrypted, so the second pass has to encrypt again. No backup
  // ran in between, so the passphrase file is still there.
  disks_.SetState(fakes::DiskState{});  // a fresh card again

  // The capture starts after the first pass, so the checks below judge only the second one.
  logger::Capture logs;
  ASSERT_TRUE(RunSetup());
  EXPECT_EQ(disks_.LastPassphrase(), first) << "the kept passphrase is applied again";
  EXPECT_EQ(Read(passphrasePath_), first);
  // The jobs of the first set-up are taken again, with nothing said: nothing
  // went wrong.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("unable to add job")));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("WARN")));
  // Three and not six: a job is found again by its name.
  EXPECT_EQ(broker_->Jobs().size(), 3u);
  EXPECT_EQ(JobStatus(kJobFormatSDCard), "Complete");
}

// The status must match "OK" to the letter, while the file system and the two flags ignore case.
// Blanks are not trimmed in any field, and a flag of "yes" does not count as true.
TEST(DiskReady, FollowsTheStatusTable) {
  struct Case {
    std::string status, filesystem, enabled, encrypted;
    bool ready;
  } cases[] = {
      {"OK", "ext4", "true", "true", true},
      {"OK", "EXT4", "TRUE", "True", true},
      {"ok", "ext4", "true", "true", false},
      {"Ok", "ext4", "true", "true", false},
      {"OK ", "ext4", "true", "true", false},
      {" OK", "ext4", "true", "true", false},
      {"OK", "vfat", "true", "true", false},
      {"OK", "ext3", "true", "true", false},
      {"OK", " ext4", "true", "true", false},
      {"OK", "ext4", "false", "true", false},
      {"OK", "ext4", "true", "false", false},
      {"OK", "ext4", "yes", "true", false},
      {"OK", "ext4", "true", " true", false},
  };
  for (const auto& c : cases) {
    sd::SDDiskInfo info;
    info.Status = c.status;
    info.Filesystem = c.filesystem;
    info.EncryptionEnabled = c.enabled;
    info.DiskEncrypted = c.encrypted;
    EXPECT_EQ(DiskReady(info), c.ready) << c.status << "|" << c.filesystem << "|" << c.enabled << "|" << c.encrypted;
  }
}

TEST_F(DiskSetupTest, WaitPollsUntilTheCameraReportsReady) {
  // Everything but the lower-case status is as required, so the status alone keeps the wait going.
  disks_.SetState(fakes::DiskState{"ok", "ext4", "true", "true"});
  // The deadline also ends the wait when an assertion below fails: the future from std::async
  // blocks in its destructor until the thread is done, and would otherwise hang the test.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // Copies ctx by name because a structured binding cannot be captured by reference before C++20.
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return WaitForDiskReady(ctx, *device_, *broker_, timings_); });

  // A third read shows that the wait went on after two answers that were not ready.
  ASSERT_TRUE(camera_.Log().WaitFor("GET", "/axis-cgi/disks/list.cgi", 3, std::chrono::seconds(10)));
  EXPECT_EQ(JobStatus(kJobSDCardReadiness), "Running");
  // A read that fails is tried again as well.
  disks_.FailWith(fakes::CameraDisks::kList, fakes::Answer::Text("later", 503));
  // Counted after the failure is switched on, so the second of the two further reads can only come
  // if a failed one was followed by another try.
  size_t seen = camera_.Log().Count("GET", "/axis-cgi/disks/list.cgi");
  ASSERT_TRUE(camera_.Log().WaitFor("GET", "/axis-cgi/disks/list.cgi", seen + 2, std::chrono::seconds(10)));
  EXPECT_EQ(JobStatus(kJobSDCardReadiness), "Running");
  disks_.ClearFailure(fakes::CameraDisks::kList);
  disks_.Update([](fakes::DiskState& s) { s.status = "OK"; });

  // Shorter than the 20 seconds of the context, so the wait has to end through readiness and not
  // through the deadline.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(JobStatus(kJobSDCardReadiness), "Complete");
  cancel();
}

TEST_F(DiskSetupTest, WaitEndsWithTheContext) {
  for (bool failingReads : {false, true}) {
    SCOPED_TRACE(failingReads ? "failing reads" : "card not ready");
    if (failingReads) disks_.FailWith(fakes::CameraDisks::kList, fakes::Answer::Text("later", 503));
    // The status is "OK" here but the file system is wrong, so the wait can end only through the
    // cancel.
    disks_.SetState(fakes::DiskState{"OK", "vfat"});
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    auto broker = jobmonitor::NewBroker();
    auto waiting =
        std::async(std::launch::async, [&, ctx = ctx] { return WaitForDiskReady(ctx, *device_, *broker, timings_); });
    // The camera's log goes on over both rounds, so the reads are counted from where it stands
    // now. Two more show that the wait is in its loop before the cancel.
    size_t seen = camera_.Log().Count("GET", "/axis-cgi/disks/list.cgi");
    ASSERT_TRUE(camera_.Log().WaitFor("GET", "/axis-cgi/disks/list.cgi", seen + 2, std::chrono::seconds(10)));
    cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    // The same text in both rounds: the error of the last failed read is not reported, only the
    // end of the context.
    EXPECT_EQ(r.error().What(), "failed to validate disk readiness status: context has been shutdown");
    ASSERT_NE(broker->Job(kJobSDCardReadiness), nullptr);
    EXPECT_EQ(broker->Job(kJobSDCardReadiness)->Status(), "Failed");
  }
}

TEST_F(DiskSetupTest, CleanupMaxAge) {
  // Takes no broker: it is a single request, with no camera job to follow and none to show on the
  // status page.
  ASSERT_TRUE(SetMaxAgeDefault(Context::Background(), *device_, "30"));
  EXPECT_THAT(disks_.Operations(), ElementsAre("maxage 30"));
  EXPECT_EQ(Requests("properties/setcleanupmaxage.cgi")[0].raw_query, "diskid=SD_DISK&maxage=30&schemaversion=1");
  EXPECT_EQ(disks_.State().cleanupmaxage, "30");

  disks_.FailWith(fakes::CameraDisks::kMaxAge, fakes::Answer::Text("no", 500));
  auto r = SetMaxAgeDefault(Context::Background(), *device_, "30");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to set local retention - 500 : no");
}


// A card set up after start-up, in a mount namespace of the test's own (root
// only): the file log, let go with the card before it, is made anew on the new
// card with its folders, and the maker folder too; with no card on the mount
// point nothing is made under its bare folder and the error names it.
TEST(PrepareCard, OpensTheLogOnTheNewCardAndMakesNothingWithoutOne) {
  // A new mount namespace takes over the propagation of the old one, so the root is made private;
  // otherwise the mounts below could reach the host. Without the rights for this the test is
  // skipped.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of the test's own here (needs root)";
  }
  support::TempDir dir{"vexo-prepare-card"};
  const fs::path point = fs::path(dir.path()) / "SD_DISK";
  fs::create_directories(point);
  // Each mount is a new, empty file system, which stands for putting in a different card.
  auto putIn = [&] { return ::mount("none", point.c_str(), "tmpfs", 0, "size=1m") == 0; };
  // MNT_DETACH takes the mount away even while the logger holds its file open, where a plain
  // unmount would fail as busy.
  auto takeOut = [&] { return ::umount2(point.c_str(), MNT_DETACH) == 0; };
  ASSERT_TRUE(putIn());

  const fs::path logFile = point / "velmora/vexo-data/logs/vexo.log";
  logger::Config cfg;
  cfg.FileEnable = true;
  cfg.FilePath = logFile.string();
  // Shorter than the 5 ms sleep further down, so the next write after the card swap is due to
  // check its file.
  cfg.FileCheckInterval = std::chrono::milliseconds(1);
  auto fileLogger = logger::New(cfg);
  ASSERT_TRUE(fileLogger) << fileLogger.error().What();
  auto previous = logger::ReplaceGlobal(*fileLogger);
  // Puts the earlier logger back and closes the file logger even when an assertion leaves the test
  // early. Being declared after dir, it runs before the temporary folder is removed.
  struct Restore {
    logger::LoggerPtr previous;
    ~Restore() { (void)logger::ReplaceGlobal(previous)->Close(); }
  } restore{previous};
  ASSERT_TRUE(fs::exists(logFile));

  // The camera and registry requesters are null, since preparing the card works on the mount point
  // and the log and asks neither of them here.
  auto storage = StorageParts((fs::path(dir.path()) / "flash").string(), point.string())
                     .NewStorage(nullptr, nullptr, jobmonitor::NewBroker(), std::make_shared<lifecycle::DeviceIdentity>());
  // The card pulled and another, empty one put in; the log finds its file gone.
  ASSERT_TRUE(takeOut());
  ASSERT_TRUE(putIn());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This write lets the logger notice that its file is gone. The check below makes sure it did not
  // create the file by itself, so that its return can be credited to PrepareCard.
  logger::Info("written while the new card has no log file");
  ASSERT_FALSE(fs::exists(logFile));

  auto prepared = storage->PrepareCard();
  ASSERT_TRUE(prepared) << prepared.error().What();
  EXPECT_TRUE(fs::exists(logFile)) << "the file log goes on on the new card";
  EXPECT_TRUE(fs::is_directory(point / "velmora"));

  // Out, and nothing in: nothing is made where the card was.
  ASSERT_TRUE(takeOut());
  // The folder of the mount point still exists without a card, so its presence proves nothing;
  // PrepareCard has to see that nothing is mounted there.
  auto none = storage->PrepareCard();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no SD card mounted at " + point.string());
  // The logger must not create its folders here either, or the log would fill the file system
  // beneath the mount point.
  logger::Info("written with no card");
  EXPECT_TRUE(fs::is_empty(point));
}

}  // namespace
}  // namespace vexo::card
