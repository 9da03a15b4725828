/*
 * Drives password rotation from end to end against doubles of the camera and the cloud, with
 * password files and checkpoints on disk. A typical case adds accounts and files, calls Build to
 * make the manager, runs DoOnce, RotateUsersPasswords, RunLoop or one user's Rotate, and then
 * compares accounts, files, request logs and metrics. Checkpoints choose who takes part: a user
 * without one is due, and one written an hour ago keeps its user out of the pass. Later cases
 * cover the lookup of the current password, through cache, file, cloud and initial password, and
 * then the camera probe and the decoding of the cloud's answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "lib/platform/format/timefmt.h"
#include "src/infrastructure/identitymanager/cloud_secrets_generator.h"
#include "tests/support/eventually.h"
#include "tests/support/rigs/device_users_rig.h"

namespace vexo::identitymanager {
namespace {

using testing_rig::kInitial;
using testing_rig::ModeOf;
using testing_rig::Slurp;

// Adds helpers on top of the rig and sets nothing up by itself: a case that needs the service
// accounts has to call AddServiceAccounts, and one that needs a log has to open its own capture.
class RotationTest : public testing_rig::Rig {
 protected:
  // Accounts as SyncUsers leaves them on a fresh camera.
  void AddServiceAccounts() {
    // Both accounts start with the initial password, so whether the camera still accepts it tells
    // a case if a rotation reached the camera.
    users_.AddAccount("k3kadmin", kInitial);
    users_.AddAccount("k3ksystem", kInitial);
  }
  // Keeps the order of the cloud's log and repeats, so an ElementsAre on the result also proves
  // how many requests were made. The query is joined on with a question mark even when it is
  // empty.
  std::vector<std::string> CloudCalls(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : cloud_.Log().All())
      if (r.method == method && r.path.find("/secrets") != std::string::npos) out.push_back(r.path + "?" + r.raw_query);
    return out;
  }
  // Writes the time that lies the given age in the past, in the format ShouldRotate parses. With
  // an age of one hour the user is far from due, which is how cases limit a pass to the users they
  // are about.
  void WriteCheckpointAge(const std::string& user, std::chrono::seconds age) {
    WriteFile(Checkpoint(user), format::FormatRFC3339Nano(std::chrono::system_clock::now() - age), 0666);
  }
  // The labels must be spelled and ordered as the metric is exported, device_id before user. The
  // counter belongs to the global metrics and can carry counts from earlier cases, so callers
  // compare it with a value read beforehand.
  double RotationErrors(const std::string& user) {
    return testing_rig::MetricValue("k3k_secrets_rotation_errors{device_id=\"" + DeviceID() + "\",user=\"" + user +
                                    "\"}");
  }
  // Every secret of the run, as text and as the Basic encoding of user:password.
  void ExpectNoSecretIn(const std::string& text, const std::vector<std::pair<std::string, std::string>>& creds) {
    // The passwords passed in must not be empty: an empty string is found at position 0 of any
    // text, and the check would fail.
    for (const auto& [user, pw] : creds) {
      EXPECT_EQ(text.find(pw), std::string::npos) << "password of " << user << " in:\n" << text;
      // The escaped form is what the camera's update body carries. A logged body would show a
      // password with spaces or ampersands only in this form, and the plain search above would
      // miss it.
      EXPECT_EQ(text.find(http::QueryEscape(pw)), std::string::npos) << user;
      EXPECT_EQ(text.find(testing_rig::Base64(user + ":" + pw)), std::string::npos) << user;
    }
  }
};

TEST_F(RotationTest, InitialRotationOfAnUnclaimedDeviceStoresTheCloudPasswordExactly) {
  AddServiceAccounts();
  // The space, ampersand, equals, plus and percent signs all have a meaning in a form body, and
  // %41 would turn into the letter A if the text were decoded once too often. The comparisons
  // below therefore hold only if the password travels unchanged.
  const std::string cloud_pw = "n3w &=+% pass word%41";
  NextPassword("k3kadmin", cloud_pw);
  logger::Capture capture;
  Build();

  // Neither root nor k3kadmin has a password file yet, so DoOnce takes both of its steps: it saves
  // the initial password for root without asking the cloud, and then rotates k3kadmin.
  auto r = mgr_->DoOnce(ctx_);
  ASSERT_TRUE(r) << r.error().What();

  // Root's password file holds the initial password; k3kadmin's the cloud's, exactly.
  EXPECT_EQ(Slurp(PasswordFile("root")), kInitial);
  EXPECT_EQ(Slurp(PasswordFile("k3kadmin")), cloud_pw);
  EXPECT_EQ(ModeOf(PasswordFile("k3kadmin")), 0600u);
  EXPECT_EQ(ModeOf(UserDir("k3kadmin")), 0700u);
  // UpdateCheckpoint asks for mode 0666, and the file must end up with exactly that, with no bits
  // taken away by a umask.
  EXPECT_EQ(ModeOf(Checkpoint("k3kadmin")), 0666u);
  const std::string checkpoint = Slurp(Checkpoint("k3kadmin"));
  // The time is in UTC, and its fraction may be absent but never ends in a zero: ".5Z" matches,
  // ".50Z" does not.
  EXPECT_THAT(checkpoint, ::testing::MatchesRegex(
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z"))
      << checkpoint;
  EXPECT_FALSE(mgr_->K3KAdminUser->ShouldRotate());

  // The cloud was asked for k3kadmin's new password, with the device's token.
  EXPECT_THAT(CloudCalls("POST"), ::testing::ElementsAre("/v1/device/global/dev-4711/secrets?user=k3kadmin"));
  auto post = cloud_.Log().Find("POST", "/v1/device/global/dev-4711/secrets");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].header.Get("Authorization"), "Bearer token-for-dev-4711");

  // The camera took it through pwdgrp.cgi, as root; k3kadmin has no SSH account.
  std::vector<std::string> updates;
  // A digest login can leave a 401 entry for the same request before the accepted one, so only
  // answers with status 200 count as password changes.
  for (const auto& req : cam_.Log().Find("POST", "/axis-cgi/pwdgrp.cgi"))
    if (req.status == 200 && req.body.rfind("action=update", 0) == 0) {
      updates.push_back(req.body);
      EXPECT_EQ(req.user, "root");
    }
  EXPECT_THAT(updates, ::testing::ElementsAre("action=update&user=k3kadmin&pwd=" + http::QueryEscape(cloud_pw)));
  EXPECT_EQ(cam_.Log().Count("", "/config/rest/ssh/v1/users"), 0u);
  EXPECT_EQ(users_.Password("k3kadmin"), cloud_pw);
  EXPECT_TRUE(CameraAccepts("k3kadmin", cloud_pw));
  EXPECT_FALSE(CameraAccepts("k3kadmin", kInitial));

  // A second call finds k3kadmin's file and does nothing.
  cloud_.Log().Clear();
  ASSERT_TRUE(mgr_->DoOnce(ctx_));
  EXPECT_TRUE(CloudCalls("POST").empty());
  EXPECT_EQ(mgr_->K3KAdminUser->Rotator->FetchSecrets().Password, cloud_pw);

  ExpectNoSecretIn(capture.Text(), {{"root", kInitial}, {"k3kadmin", cloud_pw}, {"k3kadmin", kInitial}});
}

// Root is the account being changed and also the one the camera is called with. Its rotation must
// therefore switch to the new password halfway, between the camera's own update and the SSH
// update.
TEST_F(RotationTest, RootRotationUsesItsNewPasswordWithoutWaitingForItself) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  const std::string root_pw = "root &=+% new";
  NextPassword("root", root_pw);
  // Once the cloud has made the new password, the camera's probe answers 503: a
  // fetch that probed and then waited for the rotation lock would never return.
  on_generate_ = [this](const std::string&) {
    cam_.On("GET", "axis-cgi/pwdgrp.cgi", fakes::Answer::Text("busy", 503));
  };
  logger::Capture capture;
  Build();
  // With fresh checkpoints for both service accounts and none for root, root is the only user due,
  // and the cloud must see a single request.
  WriteCheckpointAge("k3kadmin", std::chrono::hours(1));
  WriteCheckpointAge("k3ksystem", std::chrono::hours(1));

  // Runs on a thread of its own so that a deadlock is reported after 60 seconds instead of
  // silently blocking the wait. The future's destructor still joins the task, so the fixture
  // outlives it.
  auto done = std::async(std::launch::async, [this] { mgr_->RotateUsersPasswords(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "root's rotation hangs";
  cam_.On("GET", "axis-cgi/pwdgrp.cgi", fakes::Answer::Text("ok"));

  EXPECT_EQ(users_.Password("root"), root_pw);
  EXPECT_EQ(users_.SSHPassword("root"), root_pw);
  EXPECT_EQ(Slurp(PasswordFile("root")), root_pw);
  EXPECT_TRUE(std::filesystem::exists(Checkpoint("root")));
  EXPECT_THAT(CloudCalls("POST"), ::testing::ElementsAre("/v1/device/global/dev-4711/secrets?user=root"));
  // The SSH update, made after the camera took the new password, went as root with it.
  auto put = cam_.Log().Find("PUT", "/config/rest/ssh/v1/users/root");
  // The last entry is the one to look at, since a digest login can log a 401 before the request
  // that is accepted.
  ASSERT_FALSE(put.empty());
  EXPECT_EQ(put.back().status, 200);
  EXPECT_EQ(put.back().user, "root");
  // And later camera calls carry the new password.
  EXPECT_EQ(mgr_->RootUser->Rotator->FetchSecrets().Password, root_pw);
  EXPECT_TRUE(CameraAccepts("root", root_pw));
  EXPECT_FALSE(CameraAccepts("root", kInitial));

  ExpectNoSecretIn(capture.Text(), {{"root", kInitial}, {"root", root_pw}});
}

TEST_F(RotationTest, FailedCameraUpdateChangesNoFileAndNoCheckpoint) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  WriteFile(PasswordFile("k3ksystem"), kInitial);
  // The old date makes k3ksystem due, and its exact text, fraction included, shows afterwards that
  // the file was not rewritten.
  const std::string old_checkpoint = "2020-01-02T03:04:05.5Z";
  WriteFile(Checkpoint("k3ksystem"), old_checkpoint, 0666);
  users_.FailUpdates(500, "Error: cannot update");
  logger::Capture capture;
  Build();
  // Keeps root out of the pass. k3kadmin is due because it has no checkpoint, k3ksystem because
  // its checkpoint is old.
  WriteCheckpointAge("root", std::chrono::hours(1));

  const double before_admin = RotationErrors("k3kadmin");
  const double before_system = RotationErrors("k3ksystem");
  // The first failure does not end the pass. RotateUsersPasswords counts the error for that user
  // and goes on to the next, so both counters rise by one.
  mgr_->RotateUsersPasswords();

  EXPECT_EQ(RotationErrors("k3kadmin"), before_admin + 1);
  EXPECT_EQ(RotationErrors("k3ksystem"), before_system + 1);
  // A failed first rotation must leave no password file behind: DoOnce takes the file's existence
  // as proof that k3kadmin was already rotated and would skip the account from then on.
  EXPECT_FALSE(std::filesystem::exists(PasswordFile("k3kadmin")));
  EXPECT_FALSE(std::filesystem::exists(Checkpoint("k3kadmin")));
  EXPECT_EQ(Slurp(PasswordFile("k3ksystem")), kInitial);
  EXPECT_EQ(Slurp(Checkpoint("k3ksystem")), old_checkpoint);
  EXPECT_EQ(users_.Password("k3ksystem"), kInitial);
  // Failed before the SSH step.
  EXPECT_EQ(cam_.Log().Count("", "/config/rest/ssh/v1/users"), 0u);
  EXPECT_EQ(cam_.Log().Count("PUT", "/config/rest/ssh/v1/users/k3ksystem"), 0u);
  const std::string text = capture.Text();
  EXPECT_NE(text.find("failed to rotate device password"), std::string::npos);
  EXPECT_NE(text.find("failed to set new password on device: unable to set user's password: "), std::string::npos);
  ExpectNoSecretIn(text, {{"root", kInitial}, {"k3kadmin", Kept("k3kadmin")}, {"k3ksystem", Kept("k3ksystem")}});
}

TEST_F(RotationTest, CheckpointAgeDecidesRotation) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  Build();
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> write;
    bool due;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  // The age is turned into a time when the returned function runs, not when the table is built, so
  // earlier rows do not shift the result of later ones.
  const auto age = [this](std::chrono::seconds a) {
    return [this, a](const std::string& path) {
      WriteFile(path, format::FormatRFC3339Nano(std::chrono::system_clock::now() - a), 0666);
    };
  };
  // ShouldRotate adds the rotation period to the checkpoint's time and compares the sum with now.
  // The rows five minutes either side of 14 days pin that limit: 13 days 23 hours 55 minutes is
  // not due, 14 days 5 minutes is. A missing file means due, while a file that exists but cannot
  // be read or parsed means not due.
  const Case cases[] = {
      {"missing", [](const std::string& path) { std::filesystem::remove(path); }, true},
      {"13 days", age(hours(13 * 24)), false},
      {"just under 14 days", age(hours(14 * 24) - minutes(5)), false},
      {"just over 14 days", age(hours(14 * 24) + minutes(5)), true},
      {"15 days", age(hours(15 * 24)), true},
      {"surrounded by white space",
       [this](const std::string& path) {
         // Twenty days old, so the answer is true only if the time was parsed. Without the
         // trimming the parse would fail and ShouldRotate would return false.
         WriteFile(path, "\n " + format::FormatRFC3339(std::chrono::system_clock::now() - hours(20 * 24)) + " \n", 0666);
       },
       true},
      {"not a time", [this](const std::string& path) { WriteFile(path, "last tuesday", 0666); }, false},
      {"unreadable", [this](const std::string& path) {
         std::filesystem::remove(path);
         // A directory in the file's place lets stat succeed, so the checkpoint does not count as
         // missing, yet reading it fails.
         std::filesystem::create_directories(path);
       }, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears whatever the row before left, which may be a directory. The error code keeps a failed
    // removal from throwing.
    std::filesystem::remove_all(Checkpoint("k3ksystem"), ec);
    c.write(Checkpoint("k3ksystem"));
    // One manager serves all the rows, because ShouldRotate reads the file again on each call and
    // remembers nothing.
    EXPECT_EQ(mgr_->K3KSystemUser->ShouldRotate(), c.due) << c.name;
  }

  // A pass rotates exactly the due users.
  std::filesystem::remove_all(Checkpoint("k3ksystem"));
  WriteCheckpointAge("root", hours(14 * 24) - minutes(5));
  WriteCheckpointAge("k3kadmin", hours(14 * 24) + minutes(5));
  WriteCheckpointAge("k3ksystem", hours(14 * 24) - minutes(5));
  mgr_->RotateUsersPasswords();
  EXPECT_THAT(CloudCalls("POST"), ::testing::ElementsAre("/v1/device/global/dev-4711/secrets?user=k3kadmin"));
  EXPECT_FALSE(mgr_->K3KAdminUser->ShouldRotate());
}

TEST_F(RotationTest, WithoutDeviceIdTheInitialPasswordIsSetButNotCountedAsRotation) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  // The account and its file start with a password other than the initial one, so that setting the
  // initial one can be seen on both.
  users_.AddAccount("k3ksystem", "some older password");
  WriteFile(PasswordFile("k3ksystem"), "some older password");
  // With an empty id GenerateSecrets sends nothing and returns the initial password marked as the
  // default, which is why the cloud's log has to stay empty below.
  SetDeviceID("");
  logger::Capture capture;
  Build();
  WriteCheckpointAge("root", std::chrono::hours(1));
  WriteCheckpointAge("k3kadmin", std::chrono::hours(1));

  const double before = RotationErrors("k3ksystem");
  mgr_->RotateUsersPasswords();

  EXPECT_TRUE(cloud_.Log().All().empty());
  EXPECT_EQ(users_.Password("k3ksystem"), kInitial);
  EXPECT_EQ(Slurp(PasswordFile("k3ksystem")), kInitial);
  // The camera took the password, but RotateSecrets still ends in an error, so Rotate returns
  // before UpdateCheckpoint. The error is counted and the user stays due for the next pass.
  EXPECT_FALSE(std::filesystem::exists(Checkpoint("k3ksystem")));
  EXPECT_TRUE(mgr_->K3KSystemUser->ShouldRotate());
  EXPECT_EQ(RotationErrors("k3ksystem"), before + 1);
  EXPECT_NE(capture.Text().find("unable to determine device ID, using default secrets"), std::string::npos);
  ExpectNoSecretIn(capture.Text(), {{"root", kInitial}, {"k3ksystem", "some older password"}});

  // With no initial password either, the camera is not given an empty one.
  UserIdentityManagement::Options opts = Opts();
  opts.defaultPassword = "";
  Build(opts);
  cam_.Log().Clear();
  // k3ksystem still has no checkpoint and so is due again. This pass therefore really reaches the
  // point where a password would be set, now with an empty one to offer.
  mgr_->RotateUsersPasswords();
  for (const auto& r : cam_.Log().All()) EXPECT_EQ(r.body.find("action=update"), std::string::npos);
  EXPECT_EQ(users_.Password("k3ksystem"), kInitial);
}

TEST_F(RotationTest, ARotationWhoseNewPasswordCannotBeSavedDoesNotStart) {
  // Each case makes one of the files the rotation writes before the camera is
  // touched impossible to replace (a directory stands in its place).
  struct Case {
    std::string name;
    std::string blocked;  // relative to the user's folder
  };
  const std::vector<Case> cases = {{"password file", "password.txt"}, {"previous password", "password.txt.previous"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AddServiceAccounts();
    WriteFile(PasswordFile("root"), kInitial);
    WriteFile(PasswordFile("k3ksystem"), kInitial);
    logger::Capture capture;
    Build();
    // For the second case there is no such file yet. That is fine, as remove returns false for a
    // missing path and does not throw.
    std::filesystem::remove(UserDir("k3ksystem") + "/" + tc.blocked);
    // The inner folder makes the directory non-empty, so neither renaming a file over it nor a
    // plain remove can clear the path.
    std::filesystem::create_directories(UserDir("k3ksystem") + "/" + tc.blocked + "/blocked");
    // Calls Rotate on the one user rather than running a pass, so that the error itself can be
    // examined; a pass would only count it.
    auto r = mgr_->K3KSystemUser->Rotate(ctx_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRotationPostponed())) << r.error().What();
    // The camera kept the password the agent can still find.
    EXPECT_TRUE(CameraAccepts("k3ksystem", kInitial));
    EXPECT_NE(capture.Text().find("password rotation postponed: the new password could not be saved"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Checkpoint("k3ksystem")));
    // In the first case the password file is the directory that blocks the write, so there is no
    // content to compare.
    if (tc.blocked != "password.txt") { EXPECT_EQ(Slurp(PasswordFile("k3ksystem")), kInitial); }
    // Takes the blocking directory away with the rest of the folder, so that the next case can
    // write its files there.
    std::filesystem::remove_all(UserDir("k3ksystem"));
  }
}

TEST_F(RotationTest, AFullFlashDoesNotKeepTheInitialRotationFromEnding) {
  AddServiceAccounts();
  logger::Capture capture;
  Build();
  // k3kadmin's folder cannot take a file: the initial rotation is postponed and
  // start-up goes on with the camera's password unchanged.
  std::filesystem::create_directories(UserDir("k3kadmin") + "/password.txt.previous/blocked");
  // k3kadmin has no password file, so the rotation is really tried. DoOnce turns the postponed
  // error into success, whereas a different error from Rotate would come back as a failure.
  auto r = mgr_->DoOnce(ctx_);
  EXPECT_TRUE(r) << r.error().What();
  EXPECT_TRUE(CameraAccepts("k3kadmin", kInitial));
  EXPECT_NE(capture.Text().find("password rotation postponed"), std::string::npos);
}

TEST_F(RotationTest, ARestartBeforeTheCameraTookTheNewPasswordFindsTheOldOne) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  // As a rotation killed after its writes and before the camera call leaves it.
  WriteFile(PasswordFile("k3ksystem"), "the new one the camera never got");
  WriteFile(PasswordFile("k3ksystem") + ".previous", kInitial);
  Build();
  auto s = mgr_->K3KSystemUser->Rotator->FetchSecrets();
  // The camera still holds the initial password and refuses the one in the password file, so the
  // lookup has to go on to the previous file to find one that works.
  EXPECT_EQ(s.Password, kInitial);
  // The next rotation completes and leaves no previous file.
  ASSERT_TRUE(mgr_->K3KSystemUser->Rotate(ctx_));
  EXPECT_FALSE(std::filesystem::exists(PasswordFile("k3ksystem") + ".previous"));
  // The case does not choose the cloud's new password, so it takes the value from the file and
  // asks the camera whether it agrees.
  EXPECT_TRUE(CameraAccepts("k3ksystem", Slurp(PasswordFile("k3ksystem"))));
}

// While the camera takes the new password, the one it replaces waits in
// "<file>.previous", a secret like the password file itself: mode 0600.
TEST_F(RotationTest, ThePreviousPasswordIsKeptOwnerOnlyWhileTheCameraTakesTheNewOne) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  WriteFile(PasswordFile("k3ksystem"), kInitial);
  Build();
  const std::string previous = PasswordFile("k3ksystem") + ".previous";
  // The hook may run on another thread than the case while the camera handles a request, so access
  // to the list is locked.
  std::mutex mu;
  std::vector<std::pair<unsigned, std::string>> seen;  // mode and content at each camera change
  users_.OnPassword([&](const std::string&) {
    std::lock_guard lk(mu);
    // Records nothing while the previous file is missing, so an empty list afterwards means the
    // file was not there at any change.
    if (std::filesystem::exists(previous)) seen.emplace_back(ModeOf(previous), Slurp(previous));
  });
  ASSERT_TRUE(mgr_->K3KSystemUser->Rotate(ctx_));
  // The hook refers to local variables of this case, so it is taken out before they are read and
  // go out of scope.
  users_.OnPassword(nullptr);
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, 0600u);
  EXPECT_EQ(seen.front().second, kInitial);
  EXPECT_FALSE(std::filesystem::exists(previous));
}

// A rotation pass that the stop cuts short is no failure: no error line, no
// rotation error counted, no file changed.
TEST_F(RotationTest, APassCutShortByTheStopIsNoFailure) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  logger::Capture capture;
  Build();
  WriteCheckpointAge("root", std::chrono::hours(1));
  const double before_admin = RotationErrors("k3kadmin");
  const double before_system = RotationErrors("k3ksystem");
  // Cancels before the pass starts. The first due user's Rotate then fails, and
  // RotateUsersPasswords sees that the context is done and leaves its loop before it counts or
  // logs an error.
  cancel_();
  mgr_->RotateUsersPasswords();
  EXPECT_EQ(RotationErrors("k3kadmin"), before_admin);
  EXPECT_EQ(RotationErrors("k3ksystem"), before_system);
  EXPECT_FALSE(std::filesystem::exists(Checkpoint("k3kadmin")));
  EXPECT_EQ(capture.Text().find("ERROR"), std::string::npos) << capture.Text();
}

TEST_F(RotationTest, RunLoopPassesUntilTheContextEnds) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  UserIdentityManagement::Options opts = Opts();
  opts.rotationCheckPeriod = std::chrono::milliseconds(50);
  logger::Capture capture;
  Build(opts);
  // Leaves k3ksystem as the only user due in the first pass, so the later rotation of k3kadmin can
  // only come from a repeated one.
  WriteCheckpointAge("root", std::chrono::hours(1));
  WriteCheckpointAge("k3kadmin", std::chrono::hours(1));
  // The first pass runs in the caller's task: k3ksystem is rotated before RunLoop returns.
  mgr_->RunLoop(ctx_);
  EXPECT_TRUE(std::filesystem::exists(Checkpoint("k3ksystem")));
  // A later pass rotates a user that became due meanwhile.
  std::filesystem::remove(Checkpoint("k3kadmin"));
  // Waits up to 5 seconds, in 500 steps of 10 ms, and ends as soon as the checkpoint appears. With
  // a check period of 50 ms that leaves room for many passes on a slow machine.
  for (int i = 0; i < 500 && !std::filesystem::exists(Checkpoint("k3kadmin")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(Checkpoint("k3kadmin")));
  // The cancel sets off the line that reports the stop, and the log is read only after the manager
  // is gone.
  cancel_();
  mgr_.reset();  // joins the task
  EXPECT_NE(capture.Text().find("starting password rotation"), std::string::npos);
  EXPECT_NE(capture.Text().find("password rotation monitor stopped"), std::string::npos);
}

// A rotation postponed because the flash took no file is tried again after a
// short back-off, not at the next check hours later, and goes through once the
// flash takes files again.
TEST_F(RotationTest, APostponedRotationIsTriedAgainSoonWithBackOff) {
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  UserIdentityManagement::Options opts = Opts();
  // With six hours between regular checks, further tries within this case can only come from the
  // back-off.
  opts.rotationCheckPeriod = std::chrono::hours(6);
  opts.postponedRetryInitial = std::chrono::milliseconds(20);
  opts.postponedRetryMax = std::chrono::milliseconds(160);
  logger::Capture capture;
  Build(opts);
  WriteCheckpointAge("root", std::chrono::hours(1));
  WriteCheckpointAge("k3kadmin", std::chrono::hours(1));
  const std::string blocked = UserDir("k3ksystem") + "/password.txt.previous";
  std::filesystem::create_directories(blocked + "/blocked");
  mgr_->RunLoop(ctx_);
  // Tried again and again meanwhile, but paced: 20, 40, 80, 160, 160 ... ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Counts the tries by the warning that each postponed rotation logs, searching on from one
  // character past the last match.
  const auto tries = [&] {
    const std::string text = capture.Text();
    size_t n = 0;
    for (size_t at = text.find("password rotation postponed: the new"); at != std::string::npos;
         at = text.find("password rotation postponed: the new", at + 1))
      ++n;
    return n;
  };
  // The first pass runs at once and the next ones at about 20, 60, 140, 300, 460 and 620 ms, which
  // makes seven within the 700 ms. The upper limit leaves room for one more, the lower one for a
  // slow machine.
  EXPECT_GE(tries(), 3u);
  EXPECT_LE(tries(), 8u);
  EXPECT_FALSE(std::filesystem::exists(Checkpoint("k3ksystem")));
  EXPECT_TRUE(CameraAccepts("k3ksystem", kInitial));

  std::filesystem::remove_all(blocked);
  // The next try comes at most 160 ms after the one before, so the limit of 3 seconds is generous.
  for (int i = 0; i < 300 && !std::filesystem::exists(Checkpoint("k3ksystem")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(Checkpoint("k3ksystem")));
  EXPECT_TRUE(CameraAccepts("k3ksystem", Slurp(PasswordFile("k3ksystem"))));
  EXPECT_FALSE(CameraAccepts("k3ksystem", kInitial));
  // Then back to the check period: no further pass.
  const size_t after = tries();
  // Longer than the 160 ms cap, so a try that was still being postponed would show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tries(), after);
  cancel_();
  mgr_.reset();
}

// The waits between the tries of a postponed rotation, as the rotation tells
// them: the first is the initial back-off, each next one twice the one before,
// never past the most nor the check period.
TEST_F(RotationTest, APostponedRotationsWaitsStartAtTheFirstThenDoubleToTheCap) {
  using std::chrono::milliseconds;
  AddServiceAccounts();
  WriteFile(PasswordFile("root"), kInitial);
  WriteCheckpointAge("root", std::chrono::hours(1));
  WriteCheckpointAge("k3kadmin", std::chrono::hours(1));
  // Stays in place for the whole case, so that each pass is postponed and the back-off is not
  // reset by a success.
  std::filesystem::create_directories(UserDir("k3ksystem") + "/password.txt.previous/blocked");
  struct Case {
    const char* name;
    milliseconds initial, most;
    std::chrono::nanoseconds check;
    // The cap is the smaller of the longest retry wait and the check period. In the second row
    // that is min(100, 10) = 10, so the waits go 2, 4, 8 and then 10 where doubling would give 16.
    std::vector<int64_t> waitsMs;  // the first ones, in order
  } cases[] = {
      {"doubling up to the most", milliseconds(1), milliseconds(8), std::chrono::hours(6), {1, 2, 4, 8, 8, 8}},
      {"never past the check period", milliseconds(2), milliseconds(100), milliseconds(10), {2, 4, 8, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserIdentityManagement::Options opts = Opts();
    opts.rotationCheckPeriod = c.check;
    opts.postponedRetryInitial = c.initial;
    opts.postponedRetryMax = c.most;
    logger::Capture capture;
    Build(opts);
    const auto waits = [&] {
      std::vector<int64_t> out;
      const std::string field = "\"retryIn\":";
      for (const auto& l : capture.Lines()) {
        if (l.find("password rotation postponed, trying again") == std::string::npos) continue;
        const size_t at = l.find(field);
        if (at == std::string::npos) continue;
        // The field holds seconds, so 0.008 becomes 8. Rounding removes the small error of the
        // floating-point product, and stod stops by itself at the first character after the
        // number.
        out.push_back(std::llround(std::stod(l.substr(at + field.size())) * 1000));
      }
      return out;
    };
    mgr_->RunLoop(ctx_);
    ASSERT_TRUE(support::Eventually([&] { return waits().size() >= c.waitsMs.size(); }));
    // Ends the rotation task before the final reading, so that no line is added while the waits
    // are compared.
    mgr_.reset();
    auto got = waits();
    // More waits than the expected ones may have been logged before the stop, and only the first
    // of them have to match.
    got.resize(c.waitsMs.size());
    EXPECT_EQ(got, c.waitsMs);
  }
}

// --- the keeper's lookup -----------------------------------------------------

class FetchTest : public RotationTest {};

TEST_F(FetchTest, CleanCacheIsUsedUntilInvalidated) {
  WriteFile(PasswordFile("root"), kInitial);
  Build();
  auto& keeper = *mgr_->RootUser->Rotator;
  EXPECT_EQ(keeper.FetchSecrets().Password, kInitial);
  cam_.Log().Clear();
  users_.AddAccount("root", "changed behind our back");
  // The cached password is wrong by now but is still handed out: a clean cache is not checked
  // against the camera, as the empty request log confirms.
  EXPECT_EQ(keeper.FetchSecrets().Password, kInitial);
  EXPECT_EQ(cam_.Log().Size(), 0u);
  // A 401 marks it stale: the next fetch probes, fails, and finds the cloud's copy.
  KeepInCloud("root", "changed behind our back");
  keeper.InvalidateSecrets(Context::Background());
  EXPECT_EQ(keeper.FetchSecrets().Password, "changed behind our back");
  EXPECT_GT(cam_.Log().Count("GET", "/axis-cgi/pwdgrp.cgi"), 0u);
}

TEST_F(FetchTest, PasswordFileLosesOneTrailingNewline) {
  // Only the last newline is dropped, so "pw-2" followed by two newlines keeps one of them. The
  // camera account gets the expected text, and each round builds a new manager with nothing
  // cached.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{{"pw-1\n", "pw-1"}, {"pw-2\n\n", "pw-2\n"}}) {
    users_.AddAccount("root", want);
    WriteFile(PasswordFile("root"), text);
    Build();
    EXPECT_EQ(mgr_->RootUser->Rotator->FetchSecrets().Password, want);
  }
}

TEST_F(FetchTest, FallbacksWhenFileAndCloudFail) {
  logger::Capture capture;
  Build();
  secrets_status_ = 503;
  // No file, no cloud: the initial password, not cached; the warning once per manager.
  auto root = dynamic_cast<Rotator*>(mgr_->RootUser->Rotator.get());
  // The concrete type is needed to look at the cache through isDirty and getCurrentSecret.
  auto admin = dynamic_cast<Rotator*>(mgr_->K3KAdminUser->Rotator.get());
  EXPECT_EQ(root->FetchSecrets().Password, kInitial);
  EXPECT_TRUE(root->isDirty());
  EXPECT_FALSE(root->getCurrentSecret());
  EXPECT_EQ(admin->FetchSecrets().Password, kInitial);
  const std::string warning = "password file and cloud backup missing/invalid; using defaults";
  const std::string text = capture.Text();
  EXPECT_NE(text.find(warning), std::string::npos);
  // The first and last match are at the same place, so the warning was logged once although both
  // root and k3kadmin fell back to the initial password.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;

  // A file the camera rejects and no cloud: an empty password, still stale.
  WriteFile(PasswordFile("k3ksystem"), "rejected");
  auto system = dynamic_cast<Rotator*>(mgr_->K3KSystemUser->Rotator.get());
  auto got = system->FetchSecrets();
  EXPECT_EQ(got.User, "k3ksystem");
  // The initial password is not offered here as it was for the users above: a password file
  // exists, even though its content is refused.
  EXPECT_EQ(got.Password, "");
  EXPECT_TRUE(system->isDirty());

  // The cloud's copy, when the camera takes it, is cached clean.
  secrets_status_ = 200;
  users_.AddAccount("k3ksystem", "cloud copy");
  KeepInCloud("k3ksystem", "cloud copy");
  EXPECT_EQ(system->FetchSecrets().Password, "cloud copy");
  EXPECT_FALSE(system->isDirty());
  // Looks for the request among others, since the failed lookup before it may have asked the cloud
  // for the same user.
  EXPECT_THAT(CloudCalls("GET"), ::testing::Contains("/v1/device/global/dev-4711/secrets?user=k3ksystem"));
  ExpectNoSecretIn(capture.Text(), {{"root", kInitial}, {"k3ksystem", "rejected"}, {"k3ksystem", "cloud copy"}});
}

// --- the probe ---------------------------------------------------------------

TEST_F(RotationTest, ProbeAcceptsOnlyStatus200) {
  Build();
  EXPECT_TRUE(TestPassword(Context::Background(), camera_, "root", kInitial, false));
  auto wrong = TestPassword(Context::Background(), camera_, "root", "wrong", false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "unexpected status code when validating password: 401");
  // The password is the right one in this loop and only the status differs, which shows that the
  // probe goes by the status alone.
  for (int status : {403, 500}) {
    cam_.On("GET", "axis-cgi/pwdgrp.cgi", fakes::Answer::Text("no", status));
    auto r = TestPassword(Context::Background(), camera_, "root", kInitial, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "unexpected status code when validating password: " + std::to_string(status));
  }
  // The probe's request: a Digest GET of the list, after its challenge.
  auto probes = cam_.Log().Find("GET", "/axis-cgi/pwdgrp.cgi");
  // A digest login takes two requests: the first goes out without credentials and earns the 401
  // challenge, the second answers it.
  ASSERT_GE(probes.size(), 2u);
  EXPECT_EQ(probes[0].raw_query, "action=get");
  EXPECT_EQ(probes[0].status, 401);
  EXPECT_EQ(probes[1].auth_scheme, "digest");
}

TEST_F(RotationTest, DynamicProbeUsesBasicAtTheDynamicAddress) {
  fakes::CameraDouble dynamic;
  ASSERT_TRUE(dynamic.Start());
  // Basic joins user and password with a colon and splits at the first one, so a colon inside the
  // password has to come through intact.
  dynamic.AddBasicUser("svc", "svc pw:&");
  dynamic.On("GET", "base/axis-cgi/pwdgrp.cgi", fakes::Answer::Text("ok"));
  CameraAccess camera = camera_;
  camera.DynamicUserURL = *http::URL::Parse(dynamic.URL() + "/base?keep=1");
  ASSERT_TRUE(TestPassword(Context::Background(), camera, "svc", "svc pw:&", true));
  auto seen = dynamic.Log().All();
  // A single request is expected: the Basic credentials go out at once, without waiting for a 401
  // as digest does.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/base/axis-cgi/pwdgrp.cgi");
  // The address already carries a query, and the probe has to add its own parameter to it, just as
  // it appends its path to the base path.
  EXPECT_EQ(seen[0].raw_query, "action=get&keep=1");
  EXPECT_EQ(seen[0].auth_scheme, "basic");
  EXPECT_EQ(cam_.Log().Size(), 0u);
  EXPECT_FALSE(TestPassword(Context::Background(), camera, "svc", "other", true));

  // The closing bracket of the IPv6 address is missing. The device URL is parsed even when the
  // dynamic address is the one to be called, so the probe fails with the parse error.
  camera.DeviceURL = "http://[::1";
  auto bad = TestPassword(Context::Background(), camera, "svc", "svc pw:&", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("failed to parse device URL: ", 0), 0u) << bad.error().What();
}

TEST_F(RotationTest, ASecretsAnswerOfTheWrongShapeIsAnError) {
  // The initial password passed here plays no part, because ReadSecrets does not fall back on it.
  // Without a logger the constructor takes a named one.
  CloudSecretsGenerator gen(registry_, [] { return std::string("dev-1"); }, "unused", nullptr);
  struct Case {
    const char* answer;
    const char* want;  // the password, or the error
  };
  // A null password reads as empty without an error. A number fails on the field, and the message
  // names its path, while an array fails as a whole before a field is read, so the message names
  // only the type.
  const Case cases[] = {
      {R"({"system_password":"pw","encryption_passphrase":"words"})", "pw"},
      {R"({"system_password":null})", ""},
      {R"({"system_password":42})",
       "failed to perform request to read secrets: decoding json response payload failed: json: cannot unmarshal "
       "number into Go struct field SecretsResponse.system_password of type string"},
      {R"(["pw"])",
       "failed to perform request to read secrets: decoding json response payload failed: json: cannot unmarshal "
       "array into Go value of type identitymanager.SecretsResponse"},
  };
  for (const auto& c : cases) {
    cloud_.On("GET", fakes::cloud_paths::kSecrets, fakes::Answer::Json(c.answer));
    auto got = gen.ReadSecrets(Context::Background(), "root");
    // Folds both outcomes into one text, so that a row can expect either a password or the full
    // error message.
    EXPECT_EQ(got ? got->Password : got.error().What(), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace vexo::identitymanager
