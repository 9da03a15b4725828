// The camera's own service account for its HTTP API: a user name and password
// that the camera's HTTP configuration service hands out over the system bus.
// The password is a secret: it is never logged and never put in an error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/dbus/dbus.h"
#include "lib/platform/errors/error.h"

namespace vexo::password {

// Longest wait for the service's reply; the bus call carries no deadline of its own.
inline constexpr std::chrono::seconds kCredentialsTimeout{10};

class AxisPasswordManager {
 public:
  AxisPasswordManager() = default;
  AxisPasswordManager(std::string user, std::string password)
      : dynamicUser(std::move(user)), dynamicPassword(std::move(password)) {}

  const std::string& User() const { return dynamicUser; }
  const std::string& Password() const { return dynamicPassword; }
  bool HasUser() const { return !dynamicUser.empty(); }

 private:
  std::string dynamicUser;
  std::string dynamicPassword;
};

struct Options {
  // Bound on the wait for the reply (tests shorten it).
  std::chrono::milliseconds timeout = kCredentialsTimeout;
  // The context of the call; the time-out is applied on top of it.
  Context ctx;
};

// Asks the camera for the credentials of `account`. An empty name gives a manager
// without credentials. Without a connection: "missing dbus connection". A failed
// call: "error invoking D-Bus method: %w"; a reply that is not "user:password":
// "invalid format: expected 'user:password'". A strict manager returns those
// errors; a non-strict one keeps empty credentials and succeeds.
errors::Result<AxisPasswordManager> NewAxisPasswordManager(const std::string& account, bool strict,
                                                           const std::shared_ptr<dbus::Connection>& conn,
                                                           const Options& opts = {});

}  // namespace vexo::password
