#include "lib/camlib/secret/password/password.h"

#include <vector>

#include "lib/platform/format/format.h"

namespace vexo::password {

namespace {

const dbus::Method kGetCredentials{"com.axis.HTTPConf1", "/com/axis/HTTPConf1/VAPIXServiceAccounts1",
                                   "com.axis.HTTPConf1.VAPIXServiceAccounts1", "GetCredentials"};

errors::Result<AxisPasswordManager> Fetch(const std::string& account, const std::shared_ptr<dbus::Connection>& conn,
                                          const Options& opts) {
  auto [ctx, cancel] = context::WithTimeout(opts.ctx, opts.timeout);
  errors::Result<std::string> reply = conn->CallForString(ctx, kGetCredentials, {account});
  cancel();
  if (!reply) return errors::Fail(Errorf("error invoking D-Bus method: %w", reply.error()));
  // Exactly one ":" (a password holding one is refused). The reply itself never
  // goes into the error.
  const size_t colon = reply->find(':');
  if (colon == std::string::npos || reply->find(':', colon + 1) != std::string::npos) {
    return errors::Fail(errors::Error::New("invalid format: expected 'user:password'"));
  }
  return AxisPasswordManager(reply->substr(0, colon), reply->substr(colon + 1));
}

}  // namespace

errors::Result<AxisPasswordManager> NewAxisPasswordManager(const std::string& account, bool strict,
                                                           const std::shared_ptr<dbus::Connection>& conn,
                                                           const Options& opts) {
  if (account.empty()) return AxisPasswordManager();
  // No connection is a fault of the caller, not of the camera: strict or not.
  if (!conn) return errors::Fail(errors::Error::New("missing dbus connection"));
  errors::Result<AxisPasswordManager> got = Fetch(account, conn, opts);
  if (!got && !strict) return AxisPasswordManager();
  return got;
}

}  // namespace vexo::password
