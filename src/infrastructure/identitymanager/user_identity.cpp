/*
 * Sets up the built-in camera accounts and carries out their account requests: listing, adding,
 * and setting login and SSH passwords. NewIdentityManagement builds the manager, gives each
 * account a Rotator and tightens the modes of the secrets folders. SetDeviceRequester must supply
 * a requester before users are synced or passwords set; until then those calls fail with
 * kNoDeviceRequester. During a rotation the Rotator calls back into SetUserPassword and then
 * SetUserSshPassword, which find the account by name and send the request. Accounts and rotators
 * point back to the manager without owning it.
 */
#include "src/infrastructure/identitymanager/user_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "src/infrastructure/identitymanager/cloud_secrets_generator.h"
#include "src/infrastructure/identitymanager/rotator.h"
#include "src/interface/options/options.h"
#include "src/storage/storage.h"

namespace vexo::identitymanager {

namespace {

using devicerequester::Reply;
using devicerequester::Target;

// Only the value is escaped; the key goes in as it stands, so it must be plain form text.
std::string FormField(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + http::QueryEscape(value);
}

// A form body with the fields in the given order, each value escaped as the
// form encoding requires (so "&", "=", "+", "%" and spaces arrive unchanged).
interface_options::Body Form(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string text;
  for (const auto& [k, v] : fields) {
    if (!text.empty()) text += '&';
    text += FormField(k, v);
  }
  return interface_options::WWWFormURLEncoded(std::move(text));
}

// Splits at CRLF only; a lone "\n" stays inside its line. The result has at least one element:
// empty text gives one empty line, and "a\r\nb\r\n" gives "a", "b" and "".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t at = text.find("\r\n", start);
    lines.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return lines;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// The names of one list line: the text between the first and the second "=",
// split at ",", double quotes stripped at both ends of each piece.
void AppendNames(const std::string& line, std::vector<std::string>& out) {
  // For admin="root,k3kadmin" the first "=" is at index 5, so names is the quoted list. It splits
  // into "root with a leading quote and k3kadmin" with a trailing one, and stripping the quotes
  // leaves root and k3kadmin.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  size_t next = line.find('=', eq + 1);
  std::string names = line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
  size_t start = 0;
  for (;;) {
    size_t comma = names.find(',', start);
    std::string piece = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!piece.empty() && piece.front() == '"') piece.erase(piece.begin());
    while (!piece.empty() && piece.back() == '"') piece.pop_back();
    // Empty pieces are kept: a line ending in ="" adds one empty name. Spaces are not trimmed, so
    // a padded name would not match in Contains.
    out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Sets the mode of an existing path (folders and password files made by an older
// version, or by hand, get the modes they must have).
void EnforceMode(const std::string& path, mode_t mode, const logger::LoggerPtr& log) {
  struct stat st;
  // lstat sees a link itself, whereas chmod would follow it and change the mode of its target, so
  // links are left alone. A missing path is no error here: an account's folder may not have been
  // made yet.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // The mask takes in the setuid, setgid and sticky bits, so a folder at 02700 differs from 0700
  // and is reset.
  if ((st.st_mode & 07777) == mode) return;
  if (::chmod(path.c_str(), mode) != 0) {
    log->Error("failed to set file mode",
               {logger::String("path", path), logger::Err(files::PathError("chmod", path, errno))});
  }
}

}  // namespace

// Several matching lines add to one list, and repeated names are kept.
std::vector<std::string> parseAdminUsers(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.find("admin") != std::string::npos) AppendNames(line, out);
  return out;
}

// Names already in `admins` are left out, because an admin account is also put in the operator
// group (see the groups in add). Each account thus counts under its higher role only, and the
// admin list must be parsed first.
std::vector<std::string> parseOperatorUsers(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& admins) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find("operator") == std::string::npos) continue;
    std::vector<std::string> names;
    AppendNames(line, names);
    for (auto& n : names)
      if (!Contains(admins, n)) out.push_back(std::move(n));
  }
  return out;
}

// ---------------------------------------------------------------------------
// UserIdentity

bool UserIdentity::PasswordFileExists() const {
  struct stat st;
  if (::stat(PasswordFile.c_str(), &st) == 0) return true;
  // Only "no such file" counts as missing. Another failure, such as a denied folder, reports the
  // file as present, so Rotator::slowFetch does not fall back to the default password merely
  // because the file could not be examined.
  return errno != ENOENT;
}

// Creates the account with the groups of its role. The outcome is read from the answer's text,
// since a reply without a transport error does not yet show that the account was made.
errors::Result<void> UserIdentity::add(const Context& ctx, devicerequester::Requester& r,
                                       const std::string& password) const {
  const auto& log = manager_->log();
  log->Info("adding user", {logger::String("user", Name), logger::String("role", Role)});
  if (password.empty()) {
    // Never give an account an empty password.
    return errors::Fail(errors::Error::New("the initial password is not set (DEVICE_DEFAULT_PASSWORD is empty)"));
  }
  // The groups are cumulative: an admin gets the operator, viewer and ptz groups as well. A role
  // other than "admin" gets the operator set.
  const std::string sgrp = Role == "admin" ? "admin:operator:viewer:ptz" : "operator:viewer:ptz";
  std::string text;
  Reply reply = r.Request(ctx, vapix::kPwdGrp.Method, r.URL({std::string(vapix::kPwdGrp.Path)}),
                          Form({{"action", "add"},
                                {"user", Name},
                                {"pwd", password},
                                {"grp", Group},
                                {"strict_pwd", "1"},
                                {"sgrp", sgrp}}),
                          Target::Text([&text](std::string_view body) { text = std::string(body); }));
  if (reply.Err) return errors::Fail(Errorf("failed to make a create user request. got: %w", reply.Err));
  // This status is made up from the text and is not the HTTP status. "Error:" gives 500, "Created"
  // gives 200 and wins when both appear, and neither leaves 0, so a logged "status: 0" means the
  // answer held neither word.
  int status = 0;
  if (text.find("Error:") != std::string::npos) status = 500;
  if (text.find("Created") != std::string::npos) status = 200;
  if (status != 200) {
    return errors::Fail(Errorf("failed to create user %q, status: %d", Name, status));
  }
  log->Info("user added", {logger::String("user", Name), logger::String("role", Role)});
  return errors::Ok();
}

// Changes the camera login only; the SSH password is a separate step in SetSshPassword. In a
// rotation the new password is already in the password file when this runs, and an error makes the
// rotator undo that file change.
errors::Result<void> UserIdentity::SetPassword(const Context& ctx, devicerequester::Requester& r,
                                               const std::string& password) const {
  manager_->log()->Debug("Setting user password", {logger::String("user", Name)});
  Reply reply = r.Request(ctx, vapix::kPwdGrp.Method, r.URL({std::string(vapix::kPwdGrp.Path)}),
                          Form({{"action", "update"}, {"user", Name}, {"pwd", password}}), Target());
  if (reply.Err) return errors::Fail(reply.Err);
  return errors::Ok();
}

// Returns false both when the account is not listed and when the camera has no SSH user list; an
// error means that the list could not be read.
errors::Result<bool> UserIdentity::HasSshUser(const Context& ctx, devicerequester::Requester& r) const {
  nlohmann::json list;
  Reply reply = r.Request(ctx, vapix::kSSHUsersList.Method, r.URL({std::string(vapix::kSSHUsersList.Path)}),
                          std::nullopt, Target::JSON(&list));
  // Must come before the reply.Err check, or a camera without this endpoint would make the whole
  // call fail.
  if (reply.Status == 404) {
    manager_->log()->Debug("SSH users endpoint not available, ignoring");
    return false;
  }
  if (reply.Err) return errors::Fail(Errorf("failed to get SSH user list: %w", reply.Err));
  // An answer of another shape counts as an empty list. The object test has to come first, since
  // looking up a key in a JSON array throws.
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return false;
  for (const auto& u : list["data"]) {
    // `u` is const, and operator[] on a const JSON object must not be given a missing key, so
    // contains() guards the lookup.
    if (u.is_object() && u.contains("username") && u["username"].is_string() && u["username"] == Name) return true;
  }
  return false;
}

errors::Result<void> UserIdentity::createSSHUser(const Context& ctx, devicerequester::Requester& r,
                                                 const std::string& password) const {
  const auto& log = manager_->log();
  log->Debug("creating SSH user", {logger::String("user", Name)});
  log->Debug("creating SSH password", {logger::String("user", Name)});
  // The nested braces form objects: {"data":{"username":"k3ksystem","password":"..."}}. The
  // ordered type keeps the fields in this order.
  nlohmann::ordered_json body = {{"data", {{"username", Name}, {"password", password}}}};
  Reply reply = r.Request(ctx, vapix::kSSHUsersAdd.Method, r.URL({std::string(vapix::kSSHUsersAdd.Path)}),
                          interface_options::JSON(body), Target());
  if (reply.Err) return errors::Fail(Errorf("failed to create SSH password: %w", reply.Err));
  return errors::Ok();
}

// Brings the SSH account in line with the login password: creates it when it is not listed,
// otherwise updates it.
errors::Result<void> UserIdentity::SetSshPassword(const Context& ctx, devicerequester::Requester& r,
                                                  const std::string& password) const {
  // Success, not an error, so that a rotation of an account without SSH, such as k3kadmin, can
  // finish.
  if (!allowSSH) return errors::Ok();
  const auto& log = manager_->log();
  log->Debug("setting SSH password", {logger::String("user", Name)});
  // Root skips the lookup and is never created here, only updated.
  if (!isRoot()) {
    auto has = HasSshUser(ctx, r);
    if (!has) return errors::Fail(has.error());
    // Creation already carries the password, so no update has to follow.
    if (!*has) return createSSHUser(ctx, r, password);
  }
  log->Debug("setting new SSH password", {logger::String("user", Name)});
  // The account is named in the URL, so the body holds the password alone:
  // {"data":{"password":"..."}}.
  nlohmann::ordered_json body = {{"data", {{"password", password}}}};
  Reply reply = r.Request(ctx, vapix::kSSHUsersUpdate.Method,
                          r.URL({std::string(vapix::kSSHUsersUpdate.Path), Name}), interface_options::JSON(body),
                          Target());
  if (reply.Err) {
    // No SSH account to update means nothing is left to do. Other errors go back to the caller; in
    // a rotation the camera login has already changed by then.
    if (reply.Status == 404) {
      log->Debug("SSH user not found, ignoring", {logger::String("user", Name)});
      return errors::Ok();
    }
    log->Error("failed to set SSH password", {logger::Err(reply.Err)});
    return errors::Fail(reply.Err);
  }
  return errors::Ok();
}

// ---------------------------------------------------------------------------
// UserIdentityManagement

std::shared_ptr<UserIdentityManagement> NewIdentityManagement(const Context& ctx,
                                                              std::shared_ptr<devicerequester::Requester> grRequester,
                                                              UserIdentityManagement::Options opts) {
  std::shared_ptr<UserIdentityManagement> m(new UserIdentityManagement());
  m->log_ = logger::Named("UserIdentityManagement");
  m->ctx_ = ctx;
  m->grRequester_ = std::move(grRequester);
  // Copied before `opts` is moved on the next line; after the move the string's content could not
  // be relied on.
  m->defaultPassword_ = opts.defaultPassword;
  m->opts_ = std::move(opts);
  // Needed before InitUsers, which derives each account's password file from this folder.
  m->secretsDir_ = files::CleanPath(m->opts_.flashLocation + "/" + std::string(storage::SecretsFolder));

  if (m->defaultPassword_.empty()) {
    m->log_->Error("DEVICE_DEFAULT_PASSWORD is empty: accounts will not be added or given an initial password");
  }
  // A failure here or below is logged only, and the manager is still returned.
  if (auto r = m->InitUsers(); !r) m->log_->Error("failed to initialize users", {logger::Err(r.error())});
  if (auto r = files::MkdirAll(m->secretsDir_, 0700); !r) {
    m->log_->Error("failed to create identity directory",
                   {logger::String("path", m->secretsDir_), logger::Err(r.error())});
  } else {
    EnforceMode(m->secretsDir_, 0700, m->log_);
  }
  // Account folders are not created here. Those not there yet are passed over, and the rotator
  // makes them when it first saves a password.
  for (const auto& u : m->Users) {
    EnforceMode(files::CleanPath(m->secretsDir_ + "/" + u->Name), 0700, m->log_);
    EnforceMode(u->PasswordFile, 0600, m->log_);
  }
  return m;
}

UserIdentityManagement::~UserIdentityManagement() {
  // Done in the destructor body, while the accounts, the requester and the other members still
  // exist; members are destroyed only after the body ends.
  rotation_.Close();
  rotationEnd_.Reset();
}

// Builds one admin account with its file paths and its rotator. Secrets folder, options and log of
// `m` must be set beforehand, because they are read here.
errors::Result<std::shared_ptr<UserIdentity>> NewVaultUserIdentity(UserIdentityManagement* m,
                                                                   const std::string& name, bool allowSSH,
                                                                   std::shared_ptr<devicerequester::Requester> gr) {
  if (!m) {
    return errors::Fail(Errorf("failed to create rotator: %w",
                               errors::Error::New("NewRotator: can generate new rotator with nil user or idenity manager")));
  }
  auto u = std::make_shared<UserIdentity>();
  u->Name = name;
  u->Role = "admin";
  u->Group = "users";
  u->allowSSH = allowSSH;
  u->RotationFreq = kRotationFreq;
  // For "root" this gives <secrets folder>/root, with password.txt in it; a rotation puts
  // password.txt.previous beside that file.
  const std::string dir = files::CleanPath(m->secretsDir_ + "/" + name);
  u->LastUpdatedFilename = dir + "/last_updated";
  u->PasswordFile = dir + "/password.txt";
  // A plain pointer: the account must not be used once the manager is gone.
  u->manager_ = m;
  std::shared_ptr<SecretsGenerator> gen;
  if (m->opts_.generatorFactory) {
    gen = m->opts_.generatorFactory(name);
  } else {
    // The id is asked for through a function instead of being copied now, because the device may
    // not have one yet.
    gen = std::make_shared<CloudSecretsGenerator>(gr, [m] { return m->DeviceID(); }, m->defaultPassword_, m->log_);
  }
  // The account owns its rotator, so the rotator gets a raw pointer back; a shared one would form
  // a cycle and neither would be freed. A rotator kept longer than its account would be left with
  // a dangling pointer.
  u->Rotator = std::make_shared<Rotator>(std::move(gen), u.get(), m);
  return u;
}

errors::Result<void> UserIdentityManagement::InitUsers() {
  // Ties an account's name and SSH setting to the member that holds it, so the member and the
  // entry in Users share one object.
  struct BuiltInUser {
    const char* name;
    bool ssh;
    std::shared_ptr<UserIdentity>* field;
  };
  const BuiltInUser builtins[] = {{"root", true, &RootUser}, {"k3kadmin", false, &K3KAdminUser}, {"k3ksystem", true, &K3KSystemUser}};
  // Lets a repeated call replace the accounts instead of listing them twice.
  Users.clear();
  for (const auto& s : builtins) {
    auto u = NewVaultUserIdentity(this, s.name, s.ssh, grRequester_);
    if (!u) return errors::Fail(u.error());
    *s.field = *u;
    Users.push_back(*u);
  }
  return errors::Ok();
}

std::string UserIdentityManagement::DeviceID() const {
  return opts_.DeviceID();
}

// May replace a requester that is in use: callers hold their own shared pointer from
// DeviceRequester.
void UserIdentityManagement::SetDeviceRequester(std::shared_ptr<requester::Requester> r) {
  std::lock_guard lock(requesterMu_);
  deviceRequester_ = std::move(r);
}

// Returns a copy, so the lock is held only for the copying and not during camera requests, and the
// requester lives on until the caller is done.
std::shared_ptr<requester::Requester> UserIdentityManagement::DeviceRequester() const {
  std::lock_guard lock(requesterMu_);
  return deviceRequester_;
}

// Exact, case-sensitive match; nullptr when no account has the name, which the callers turn into
// "user not found".
std::shared_ptr<UserIdentity> UserIdentityManagement::find(const std::string& name) const {
  for (const auto& u : Users)
    if (u->Name == name) return u;
  return nullptr;
}

errors::Result<std::string> UserIdentityManagement::getVapixListUsers(const Context& ctx,
                                                                      devicerequester::Requester& r) {
  std::string text;
  Reply reply = r.Request(ctx, vapix::kPwdGrp.Method, r.URL({std::string(vapix::kPwdGrp.Path)}),
                          Form({{"action", "get"}}),
                          Target::Text([&text](std::string_view body) { text = std::string(body); }));
  // Logged before the error check, so a failed request leaves a trace too.
  log_->Debug("UserIdentity get", {logger::Int("status", reply.Status), logger::String("response", text)});
  if (reply.Err) return errors::Fail(reply.Err);
  return text;
}

errors::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> UserIdentityManagement::listUsers(
    devicerequester::Requester& r) {
  auto text = getVapixListUsers(ctx_, r);
  if (!text) return errors::Fail(Errorf("unable to fetch Vapix User list, got: %w", text.error()));
  std::vector<std::string> lines = SplitLines(*text);
  // With the lines admin="root" and operator="root,op1", admins becomes {root} and operators
  // {op1}.
  std::vector<std::string> admins = parseAdminUsers(lines);
  std::vector<std::string> operators = parseOperatorUsers(lines, admins);
  return std::make_pair(std::move(admins), std::move(operators));
}

namespace {
// An account counts as present only in the list of its own role; a role other than these two is
// never present.
bool Present(const UserIdentity& u, const std::vector<std::string>& admins, const std::vector<std::string>& ops) {
  return (u.Role == "admin" && Contains(admins, u.Name)) || (u.Role == "operator" && Contains(ops, u.Name));
}
}  // namespace

// Returns false as soon as one account is missing from its role's list. An error means that the
// camera could not be asked, which is not the same as "not synced".
errors::Result<bool> UserIdentityManagement::AreUsersSynced() {
  auto r = DeviceRequester();
  if (!r) return errors::Fail(errors::Error::New(std::string(kNoDeviceRequester)));
  auto lists = listUsers(*r);
  if (!lists) return errors::Fail(lists.error());
  for (const auto& u : Users)
    if (!Present(*u, lists->first, lists->second)) return false;
  return true;
}

// Adds missing accounts only: those already present keep their password, and no account is
// removed.
errors::Result<void> UserIdentityManagement::SyncUsers() {
  auto r = DeviceRequester();
  if (!r) return errors::Fail(errors::Error::New(std::string(kNoDeviceRequester)));
  auto lists = listUsers(*r);
  if (!lists) return errors::Fail(lists.error());
  for (const auto& u : Users) {
    if (Present(*u, lists->first, lists->second)) continue;
    // New accounts start with the default password. When it is empty, add refuses and each missing
    // account is logged and skipped.
    if (auto added = u->add(ctx_, *r, defaultPassword_); !added) {
      log_->Error("failed to add user, skipping",
                  {logger::String("user", u->Name), logger::String("role", u->Role), logger::Err(added.error())});
      continue;
    }
    log_->Info("user added", {logger::String("user", u->Name), logger::String("role", u->Role)});
  }
  // Reached also when some accounts could not be added; AreUsersSynced tells whether they are all
  // there.
  return errors::Ok();
}

// The rotator calls this while holding its rotation lock. The camera request must stay on the
// calling thread: FetchSecrets hands that thread the cached password, but on another thread it
// could wait for the same lock.
errors::Result<void> UserIdentityManagement::SetUserPassword(const std::string& user, const std::string& password) {
  auto r = DeviceRequester();
  if (!r) return errors::Fail(errors::Error::New(std::string(kNoDeviceRequester)));
  auto u = find(user);
  if (!u) return errors::Fail(errors::Error::New("user not found"));
  if (auto set = u->SetPassword(ctx_, *r, password); !set) {
    return errors::Fail(Errorf("unable to set user's password: %w", set.error()));
  }
  return errors::Ok();
}

// Runs in a rotation after the camera has taken the new login password and the rotator has cached
// it. An error here fails the rotation, but the new login password stays in force.
errors::Result<void> UserIdentityManagement::SetUserSshPassword(const std::string& user, const std::string& password) {
  auto r = DeviceRequester();
  if (!r) return errors::Fail(errors::Error::New(std::string(kNoDeviceRequester)));
  auto u = find(user);
  if (!u) return errors::Fail(errors::Error::New("user not found"));
  if (auto set = u->SetSshPassword(ctx_, *r, password); !set) {
    return errors::Fail(Errorf("unable to set user's password: %w", set.error()));
  }
  return errors::Ok();
}

}  // namespace vexo::identitymanager
