/*
 * Runs the account manager against a test camera and judges it by the requests the camera logged,
 * the accounts and passwords it then holds, the files on flash and the manager's own log text.
 * What the manager should find at start, such as options or files, is set before Build, which
 * makes mgr_. The camera's request log keeps growing within a test, so a check that nothing more
 * was sent clears it first or compares counts. The parser cases at the top need no camera.
 */
#include "src/infrastructure/identitymanager/user_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/rigs/device_users_rig.h"

namespace vexo::identitymanager {
namespace {

using ::testing::ElementsAre;
using testing_rig::kInitial;
using testing_rig::ModeOf;

std::vector<std::string> Lines(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// Admins are parsed first because their names are handed to parseOperatorUsers, which leaves them
// out of its own result. With admin root, the operator line "root,bob,bob" therefore gives bob
// twice: the known admin goes, the duplicate stays, and the viewer line adds nobody.
TEST(ParseUsersTest, NamesByGroupLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> admins;
    std::vector<std::string> operators;
  };
  const Case cases[] = {
      // "k3kadmin" puts the operator line among the admin lines too.
      {"operator line naming k3kadmin",
       Lines({"admin=\"root\"", "operator=\"root,k3kadmin,k3ksystem\""}),
       {"root", "root", "k3kadmin", "k3ksystem"},
       {}},
      {"plain groups", Lines({"admin=\"root\"", "operator=\"root,bob,bob\"", "viewer=\"eve\""}), {"root"}, {"bob", "bob"}},
      // A bare "\n" does not split: only the text up to the second "=" is read.
      {"bare newlines", Lines({"admin=\"root,k3kadmin\"\noperator=\"root\""}), {"root", "k3kadmin\"\noperator"}, {}},
      {"line without =", Lines({"admin", "admin=\"root\""}), {"root"}, {}},
  };
  for (const auto& c : cases) {
    auto admins = parseAdminUsers(c.lines);
    EXPECT_EQ(admins, c.admins) << c.name;
    EXPECT_EQ(parseOperatorUsers(c.lines, admins), c.operators) << c.name;
  }
}

class UsersTest : public testing_rig::Rig {};

TEST_F(UsersTest, SyncAddsTheMissingAccountsWithTheInitialPassword) {
  logger::Capture capture;
  Build();
  ASSERT_TRUE(mgr_->RootUser && mgr_->K3KAdminUser && mgr_->K3KSystemUser);
  ASSERT_EQ(mgr_->Users.size(), 3u);
  EXPECT_EQ(mgr_->Users[0]->Name, "root");
  EXPECT_EQ(mgr_->Users[1]->Name, "k3kadmin");
  EXPECT_EQ(mgr_->Users[2]->Name, "k3ksystem");

  auto synced = mgr_->AreUsersSynced();
  ASSERT_TRUE(synced) << synced.error().What();
  EXPECT_FALSE(*synced);

  ASSERT_TRUE(mgr_->SyncUsers());
  auto adds = cam_.Log().Find("POST", "/axis-cgi/pwdgrp.cgi");
  std::vector<std::string> add_bodies;
  // Only adds answered with 200 are kept, so a try the camera turned down with another status does
  // not upset the exact list below. Root has no entry because the camera already lists it.
  for (const auto& r : adds)
    if (r.status == 200 && r.body.rfind("action=add", 0) == 0) add_bodies.push_back(r.body);
  // The password travels in a form body, so the expected text needs its escaped spelling.
  const std::string pwd = http::QueryEscape(kInitial);
  EXPECT_THAT(add_bodies,
              ElementsAre("action=add&user=k3kadmin&pwd=" + pwd + "&grp=users&strict_pwd=1&sgrp=admin%3Aoperator%3Aviewer%3Aptz",
                          "action=add&user=k3ksystem&pwd=" + pwd + "&grp=users&strict_pwd=1&sgrp=admin%3Aoperator%3Aviewer%3Aptz"));
  for (const auto& r : adds) EXPECT_EQ(r.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(CameraAccepts("k3kadmin", kInitial));
  EXPECT_TRUE(CameraAccepts("k3ksystem", kInitial));

  synced = mgr_->AreUsersSynced();
  ASSERT_TRUE(synced);
  EXPECT_TRUE(*synced);
  // Drops the two adds made above; otherwise the check that a second sync adds nobody would find
  // them.
  cam_.Log().Clear();
  ASSERT_TRUE(mgr_->SyncUsers());
  for (const auto& r : cam_.Log().All()) EXPECT_EQ(r.body.find("action=add"), std::string::npos);
  // The password must stay out of the log in both spellings, plain and as escaped for the form.
  EXPECT_EQ(capture.Text().find(kInitial), std::string::npos);
  EXPECT_EQ(capture.Text().find(pwd), std::string::npos);
}

TEST_F(UsersTest, AnOperatorLineNamingK3KAdminCountsEveryoneAsPresent) {
  // The operator line names k3kadmin and so is read as an admin line as well, which puts k3ksystem
  // among the admins too. Nobody counts as missing, although the admin line itself holds only
  // root.
  users_.ScriptList(std::string("admin=\"root\"\r\noperator=\"root,k3kadmin,k3ksystem\"\r\nviewer=\"\""));
  Build();
  auto synced = mgr_->AreUsersSynced();
  ASSERT_TRUE(synced);
  EXPECT_TRUE(*synced);
  ASSERT_TRUE(mgr_->SyncUsers());
  for (const auto& r : cam_.Log().All()) EXPECT_EQ(r.body.find("action=add"), std::string::npos);
}

TEST_F(UsersTest, AddAnswersDecideByTheirText) {
  struct Case {
    std::string answer;
    bool ok;
  };
  const Case cases[] = {{"Error: password too weak", false},
                        {"Error: something. Created account anyway.", true},
                        {"nothing recognisable", false}};
  // An "Error" in the answer does not settle the outcome: the second text is a success because it
  // says the account was created, while unrecognised text is a failure. SyncUsers succeeds in all
  // three cases, so a failed add shows only in the log.
  for (const auto& c : cases) {
    users_.ScriptAdd(c.answer);
    logger::Capture capture;
    Build();
    ASSERT_TRUE(mgr_->SyncUsers()) << c.answer;
    const std::string text = capture.Text();
    // Both missing users are tried, whatever the first one's outcome.
    size_t tries = 0;
    for (const auto& r : cam_.Log().All())
      if (r.status == 200 && r.body.rfind("action=add", 0) == 0) ++tries;
    EXPECT_EQ(tries, 2u) << c.answer;
    // Compares two truths: the skip message must be there for a failed add and absent for a
    // successful one.
    EXPECT_EQ(text.find("failed to add user, skipping") != std::string::npos, !c.ok) << text;
    // The camera is shared by the rounds; without this the second round would count 4 tries
    // instead of 2.
    cam_.Log().Clear();
  }
}

TEST_F(UsersTest, WithoutInitialPasswordNoAccountIsAddedWithAnEmptyOne) {
  UserIdentityManagement::Options opts = Opts();
  opts.defaultPassword = "";
  // Gives root a password on flash, since SyncUsers returns an error when the user list cannot be
  // read and the test needs to get past that step.
  WriteFile(PasswordFile("root"), kInitial);
  logger::Capture capture;
  Build(opts);
  auto synced = mgr_->SyncUsers();
  ASSERT_TRUE(synced) << synced.error().What();
  for (const auto& r : cam_.Log().All()) EXPECT_EQ(r.body.find("action=add"), std::string::npos);
  EXPECT_NE(capture.Text().find("DEVICE_DEFAULT_PASSWORD is empty"), std::string::npos);
  EXPECT_NE(capture.Text().find("failed to add user, skipping"), std::string::npos);
  EXPECT_FALSE(users_.Get("k3kadmin"));
}

TEST_F(UsersTest, WithoutRequesterEveryCameraOperationFails) {
  // Built directly and never given a device requester, so each call must fail before anything is
  // sent, as the empty request log confirms.
  mgr_ = NewIdentityManagement(ctx_, registry_, Opts());
  const std::string want(kNoDeviceRequester);
  EXPECT_EQ(mgr_->SyncUsers().error().What(), want);
  EXPECT_EQ(mgr_->AreUsersSynced().error().What(), want);
  EXPECT_EQ(mgr_->SetUserPassword("root", "x").error().What(), want);
  EXPECT_EQ(mgr_->SetUserSshPassword("root", "x").error().What(), want);
  EXPECT_EQ(cam_.Log().Size(), 0u);
}

TEST_F(UsersTest, CameraPasswordWithFormCharactersArrivesUnchanged) {
  users_.AddAccount("k3ksystem", kInitial);
  Build();
  // Each of these characters changes meaning in an unescaped form: the password would end at "a"
  // before "&", "+" would be read as a space, and "%20" would be decoded. Escaped, the literal
  // "%20" travels as "%2520".
  const std::string pw = "a&b=c+d%e f%20g";
  ASSERT_TRUE(mgr_->SetUserPassword("k3ksystem", pw));
  EXPECT_EQ(users_.Password("k3ksystem"), pw);
  EXPECT_TRUE(CameraAccepts("k3ksystem", pw));
  EXPECT_FALSE(CameraAccepts("k3ksystem", kInitial));
  auto unknown = mgr_->SetUserPassword("nobody", pw);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "user not found");

  users_.FailUpdates(500, "Error: internal");
  auto failed = mgr_->SetUserPassword("k3ksystem", "other");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix. The added prefix must not hide the camera's status,
  // and the refused update leaves the earlier password in force.
  EXPECT_EQ(failed.error().What().rfind("unable to set user's password: ", 0), 0u) << failed.error().What();
  EXPECT_EQ(failed.error().HttpStatus(), 500);
  EXPECT_EQ(users_.Password("k3ksystem"), pw);
}

TEST_F(UsersTest, SshPasswords) {
  Build();
  // k3kadmin has no SSH account: nothing is sent.
  ASSERT_TRUE(mgr_->SetUserSshPassword("k3kadmin", "pw-1"));
  EXPECT_EQ(cam_.Log().Size(), 0u);

  // root is updated in place; root without an SSH account (404) is fine.
  ASSERT_TRUE(mgr_->SetUserSshPassword("root", "pw &=+%2"));
  EXPECT_EQ(users_.SSHPassword("root"), "pw &=+%2");
  auto put = cam_.Log().Find("PUT", "/config/rest/ssh/v1/users/root");
  ASSERT_FALSE(put.empty());
  // The JSON writer escapes "&" as \u0026; the camera reads the same password.
  EXPECT_EQ(put.back().body, "{\"data\":{\"password\":\"pw \\u0026=+%2\"}}\n");

  // k3ksystem is created when missing, then updated.
  ASSERT_TRUE(mgr_->SetUserSshPassword("k3ksystem", "pw-3"));
  EXPECT_EQ(users_.SSHPassword("k3ksystem"), "pw-3");
  auto post = cam_.Log().Find("POST", "/config/rest/ssh/v1/users");
  ASSERT_FALSE(post.empty());
  EXPECT_EQ(post.back().body, "{\"data\":{\"username\":\"k3ksystem\",\"password\":\"pw-3\"}}\n");
  ASSERT_TRUE(mgr_->SetUserSshPassword("k3ksystem", "pw-4"));
  EXPECT_EQ(users_.SSHPassword("k3ksystem"), "pw-4");
  // post was taken after the first call, so an equal count shows that the second one updated the
  // account instead of creating it again.
  EXPECT_EQ(cam_.Log().Find("POST", "/config/rest/ssh/v1/users").size(), post.size());

  // A camera without the SSH API: root's 404 counts as done, k3ksystem's create fails.
  users_.SetSSHAvailable(false);
  EXPECT_TRUE(mgr_->SetUserSshPassword("root", "pw-5"));
  auto k3k = mgr_->SetUserSshPassword("k3ksystem", "pw-6");
  ASSERT_FALSE(k3k);
  EXPECT_EQ(k3k.error().What().rfind("unable to set user's password: failed to create SSH password: ", 0), 0u)
      << k3k.error().What();
  EXPECT_EQ(k3k.error().HttpStatus(), 404);
}

TEST_F(UsersTest, FoldersAndPasswordFilesGetTheirModes) {
  // Left by an earlier version with open modes.
  WriteFile(PasswordFile("root"), "pw", 0644);
  // Sets the folder modes explicitly, as the mode a folder is created with depends on the umask.
  // Build has to tighten what it finds, not just create new folders correctly.
  ASSERT_EQ(::chmod(UserDir("root").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((flash_ + "/velmora/secrets").c_str(), 0755), 0);
  Build();
  EXPECT_EQ(ModeOf(flash_ + "/velmora/secrets"), 0700u);
  EXPECT_EQ(ModeOf(UserDir("root")), 0700u);
  EXPECT_EQ(ModeOf(PasswordFile("root")), 0600u);

  ASSERT_TRUE(mgr_->K3KSystemUser->Rotator->SavePassword("new&pw"));
  // The file holds the bare password, with no escaping and no line end.
  EXPECT_EQ(testing_rig::Slurp(PasswordFile("k3ksystem")), "new&pw");
  EXPECT_EQ(ModeOf(UserDir("k3ksystem")), 0700u);
  EXPECT_EQ(ModeOf(PasswordFile("k3ksystem")), 0600u);
  EXPECT_TRUE(mgr_->K3KSystemUser->PasswordFileExists());
  EXPECT_FALSE(mgr_->K3KAdminUser->PasswordFileExists());
}

}  // namespace
}  // namespace vexo::identitymanager
