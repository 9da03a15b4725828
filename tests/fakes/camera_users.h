// The camera double's user administration: accounts with groups whose passwords
// are the double's Digest users (so a changed password really changes what the
// camera accepts), the pwdgrp.cgi form API (list, add, update) and the SSH users
// REST API. Failures can be scripted per operation.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

class CameraUsers {
 public:
  struct Account {
    std::string password;
    std::string group;                // primary group ("users")
    std::vector<std::string> groups;  // secondary groups ("admin", "operator", ...)
  };

  // Installs the routes on cam; cam must outlive this object's use.
  explicit CameraUsers(CameraDouble& cam);

  // An account that exists from the start (also a Digest user of the double).
  void AddAccount(const std::string& name, const std::string& password,
                  std::vector<std::string> groups = {"admin", "operator", "viewer", "ptz"});
  std::optional<Account> Get(const std::string& name) const;
  std::optional<std::string> Password(const std::string& name) const;
  // The accounts' names in creation order.
  std::vector<std::string> AccountNames() const;
  // Runs with every password an add, update or SSH write sets, after the change.
  void OnPassword(std::function<void(const std::string&)> hook);

  // The list answer as the double builds it: one line per group, CR LF between
  // lines, group="member,member".
  std::string ListText() const;
  // Answers the list request with this text instead (nullopt: back to the real list).
  void ScriptList(std::optional<std::string> text);
  // Answers "add" with this text and status 200 instead of creating the account.
  void ScriptAdd(std::optional<std::string> text);
  // Answers "update" with this status and text, changing nothing (0: off).
  void FailUpdates(int status, std::string text = "Error: update failed");

  // SSH users API. Without it (SetSSHAvailable(false)) every SSH path answers 404.
  void SetSSHAvailable(bool on);
  void AddSSHUser(const std::string& name, const std::string& password);
  std::optional<std::string> SSHPassword(const std::string& name) const;
  std::vector<std::string> SSHUserNames() const;  // in creation order
  // Answers SSH writes (POST, PUT) with this status, changing nothing (0: off).
  void FailSSHWrites(int status);

 private:
  void ServePwdGrp(http::ResponseWriter& w, http::Request& req);
  std::string ListTextLocked() const;
  void Notify(const std::string& password);

  CameraDouble& cam_;
  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::vector<std::string> order_;  // accounts in creation order
  std::optional<std::string> list_script_;
  std::optional<std::string> add_script_;
  int update_fail_status_ = 0;
  std::string update_fail_text_;
  bool ssh_available_ = true;
  int ssh_fail_status_ = 0;
  std::map<std::string, std::string> ssh_users_;
  std::vector<std::string> ssh_order_;
  std::function<void(const std::string&)> on_password_;
};

}  // namespace vexo::fakes
