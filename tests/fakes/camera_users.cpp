/*
 * Plays the camera's user administration for tests: a form-based account API and a JSON API for
 * SSH users, both mounted on the CameraDouble by the constructor. Accounts and SSH users are
 * separate sets, each a map for lookup plus a name list that keeps creation order. Account
 * passwords are also handed to cam_ as Digest users, while SSH passwords stay here. mu_ guards
 * this state, so a handler that sets a password does so under the lock, releases it, and only then
 * runs the password hook and writes its success answer.
 */
#include "tests/fakes/camera_users.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vexo::fakes {

namespace {

// The built list has one line for each of these groups, in this order, even for a group without
// members. An account can carry a group name that is not here, but it then shows up on no line for
// it.
const std::vector<std::string> kGroups = {"root", "users", "admin", "operator", "viewer", "ptz"};

void Text(http::ResponseWriter& w, int status, const std::string& text) {
  WriteAnswer(w, Answer::Text(text, status));
}

// Keeps empty parts: "admin::ptz" gives "admin", "" and "ptz", and an empty string gives one empty
// part. For the last part at is npos, and substr cuts the oversized length at the end of the
// string.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

CameraUsers::CameraUsers(CameraDouble& cam) : cam_(cam) {
  cam_.On("POST", "axis-cgi/pwdgrp.cgi", [this](http::ResponseWriter& w, http::Request& req) { ServePwdGrp(w, req); });
  // The password probe: any authenticated GET of the list.
  cam_.On("GET", "axis-cgi/pwdgrp.cgi", [this](http::ResponseWriter& w, http::Request&) {
    Text(w, 200, ListText());
  });

  cam_.On("GET", "config/rest/ssh/v1/users", [this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lk(mu_);
    if (!ssh_available_) return Text(w, 404, "Not Found");
    nlohmann::json data = nlohmann::json::array();
    for (const auto& name : ssh_order_) data.push_back({{"username", name}, {"comment", ""}});
    WriteAnswer(w, Answer::Json(nlohmann::json{{"status", "success"}, {"data", data}}.dump()));
  });
  cam_.On("POST", "config/rest/ssh/v1/users", [this](http::ResponseWriter& w, http::Request& req) {
    std::unique_lock lk(mu_);
    if (!ssh_available_) return Text(w, 404, "Not Found");
    if (ssh_fail_status_) return WriteAnswer(w, Answer::Json(R"({"status":"error"})", ssh_fail_status_));
    // With exceptions off, bad JSON becomes a discarded value that is_object() refuses. The checks
    // below must run from the outside in: indexing a missing key of an object adds a null, which
    // then fails its own type check.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["data"].is_object() || !body["data"]["username"].is_string() ||
        !body["data"]["password"].is_string()) {
      return WriteAnswer(w, Answer::Json(R"({"status":"error","error":{"message":"bad body"}})", 400));
    }
    std::string name = body["data"]["username"];
    // A duplicate keeps its old password; changing it takes a PUT.
    if (ssh_users_.count(name)) return WriteAnswer(w, Answer::Json(R"({"status":"error"})", 409));
    const std::string password = body["data"]["password"];
    ssh_users_[name] = password;
    ssh_order_.push_back(name);
    // Notify locks mu_ itself and the mutex is not recursive, so calling it with the lock held
    // would deadlock.
    lk.unlock();
    Notify(password);
    WriteAnswer(w, Answer::Json(R"({"status":"success"})", 201));
  });
  cam_.On("PUT", "config/rest/ssh/v1/users/{name}", [this](http::ResponseWriter& w, http::Request& req) {
    std::unique_lock lk(mu_);
    if (!ssh_available_) return Text(w, 404, "Not Found");
    if (ssh_fail_status_) return WriteAnswer(w, Answer::Json(R"({"status":"error"})", ssh_fail_status_));
    std::string name = req.PathValue("name");
    auto it = ssh_users_.find(name);
    // An unknown name gets 404 before the body is parsed. PUT never creates a user, so ssh_order_
    // stays as it is.
    if (it == ssh_users_.end()) return WriteAnswer(w, Answer::Json(R"({"status":"error"})", 404));
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["data"].is_object() || !body["data"]["password"].is_string()) {
      return WriteAnswer(w, Answer::Json(R"({"status":"error","error":{"message":"bad body"}})", 400));
    }
    // A copy, because the map entry may change once the lock is released.
    const std::string password = body["data"]["password"];
    it->second = password;
    lk.unlock();
    Notify(password);
    WriteAnswer(w, Answer::Json(R"({"status":"success"})"));
  });
}

// For a known name this replaces the password and groups, and the account keeps its place in
// order_. The primary group is set to "users". The password hook does not run here.
void CameraUsers::AddAccount(const std::string& name, const std::string& password,
                             std::vector<std::string> groups) {
  {
    std::lock_guard lk(mu_);
    if (!accounts_.count(name)) order_.push_back(name);
    accounts_[name] = Account{password, "users", std::move(groups)};
  }
  cam_.AddDigestUser(name, password);
}

std::optional<CameraUsers::Account> CameraUsers::Get(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CameraUsers::Password(const std::string& name) const {
  auto a = Get(name);
  if (!a) return std::nullopt;
  return a->password;
}

std::vector<std::string> CameraUsers::AccountNames() const {
  std::lock_guard lk(mu_);
  return order_;
}

std::vector<std::string> CameraUsers::SSHUserNames() const {
  std::lock_guard lk(mu_);
  return ssh_order_;
}

void CameraUsers::OnPassword(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(mu_);
  on_password_ = std::move(hook);
}

// Runs a copy of the hook without the lock, so the hook may call Get() or Password() on this
// object. Callers must not hold mu_.
void CameraUsers::Notify(const std::string& password) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = on_password_;
  }
  if (hook) hook(password);
}

std::string CameraUsers::ListText() const {
  std::lock_guard lk(mu_);
  return ListTextLocked();
}

// The caller must hold mu_. A scripted text replaces the whole answer, for GET and for action=get
// alike. Otherwise, a single account "bob" in "users" and "admin" gives root="", users="bob",
// admin="bob" and three more empty groups.
std::string CameraUsers::ListTextLocked() const {
  if (list_script_) return *list_script_;
  std::string out;
  for (const auto& g : kGroups) {
    std::vector<std::string> members;
    for (const auto& name : order_) {
      const Account& a = accounts_.at(name);
      // One test covers primary and secondary membership, so an account that has the group in both
      // places is listed once on that line.
      if (a.group == g || std::find(a.groups.begin(), a.groups.end(), g) != a.groups.end()) members.push_back(name);
    }
    // Put before each line but the first, so the text does not end in CR LF.
    if (!out.empty()) out += "\r\n";
    out += g + "=\"";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    out += "\"";
  }
  return out;
}

void CameraUsers::ScriptList(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  list_script_ = std::move(text);
}

void CameraUsers::ScriptAdd(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  add_script_ = std::move(text);
}

void CameraUsers::FailUpdates(int status, std::string text) {
  std::lock_guard lk(mu_);
  update_fail_status_ = status;
  update_fail_text_ = std::move(text);
}

void CameraUsers::SetSSHAvailable(bool on) {
  std::lock_guard lk(mu_);
  ssh_available_ = on;
}

void CameraUsers::AddSSHUser(const std::string& name, const std::string& password) {
  std::lock_guard lk(mu_);
  if (!ssh_users_.count(name)) ssh_order_.push_back(name);
  ssh_users_[name] = password;
}

std::optional<std::string> CameraUsers::SSHPassword(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = ssh_users_.find(name);
  if (it == ssh_users_.end()) return std::nullopt;
  return it->second;
}

void CameraUsers::FailSSHWrites(int status) {
  std::lock_guard lk(mu_);
  ssh_fail_status_ = status;
}

// An operation that is refused still answers with status 200 and a text starting with "Error:", so
// the client has to read the body. Status 400 is for a request that is not a readable form, and a
// scripted update failure brings its own status.
void CameraUsers::ServePwdGrp(http::ResponseWriter& w, http::Request& req) {
  // The match is exact: a value with a charset parameter after the type is refused as well.
  if (req.header.Get("Content-Type") != "application/x-www-form-urlencoded") {
    return Text(w, 400, "Error: expected a form body");
  }
  auto form = http::Values::Parse(req.body);
  if (!form) return Text(w, 400, "Error: malformed form body");
  const std::string action = form->Get("action");
  const std::string user = form->Get("user");
  // Filled by a successful add or update, the only ways past the block below without returning. A
  // new action must fill it or return inside the block, because it is dereferenced afterwards.
  std::optional<std::pair<std::string, std::string>> digest_update;
  {
    std::lock_guard lk(mu_);
    if (action == "get") return Text(w, 200, ListTextLocked());
    if (action == "add") {
      // Comes before the field checks, so even an incomplete add gets the scripted text.
      if (add_script_) return Text(w, 200, *add_script_);
      if (user.empty() || !form->Has("pwd") || form->Get("pwd").empty()) {
        return Text(w, 200, "Error: user and password are required");
      }
      if (accounts_.count(user)) return Text(w, 200, "Error: account " + user + " already exists");
      // sgrp separates its groups with colons: "admin:operator:ptz" becomes three secondary
      // groups.
      Account a{form->Get("pwd"), form->Get("grp"), Split(form->Get("sgrp"), ':')};
      accounts_[user] = a;
      order_.push_back(user);
      digest_update.emplace(user, a.password);
    } else if (action == "update") {
      if (update_fail_status_) return Text(w, update_fail_status_, update_fail_text_);
      auto it = accounts_.find(user);
      if (it == accounts_.end()) return Text(w, 200, "Error: account " + user + " does not exist");
      if (!form->Has("pwd") || form->Get("pwd").empty()) return Text(w, 200, "Error: password is required");
      it->second.password = form->Get("pwd");
      digest_update.emplace(user, it->second.password);
    } else {
      return Text(w, 200, "Error: unknown action");
    }
  }
  // Done before the hook and the answer, so the double has been given the new password by the time
  // either of them reports it.
  cam_.AddDigestUser(digest_update->first, digest_update->second);
  Notify(digest_update->second);
  Text(w, 200, action == "add" ? "Created account " + user + "." : "Modified account " + user + ".");
}

}  // namespace vexo::fakes
