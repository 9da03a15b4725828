/*
 * Fetches a user's password from the cloud over HTTP, either newly made or as the cloud keeps it.
 * Both public methods read the device id first and then go through call, which builds the request,
 * decodes the JSON answer and reports the HTTP status through an out parameter. The status travels
 * apart from the result so that the metrics can record it for failed requests too. The two differ
 * in the HTTP method, the metric and what an empty device id leads to.
 */
#include "src/infrastructure/identitymanager/cloud_secrets_generator.h"

#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/interface/options/options.h"
#include "src/metrics/metrics.h"

namespace vexo::identitymanager {

namespace {

// The cloud's secrets answer; only "system_password" is read (a missing one reads
// as empty). The record also carries "encryption_passphrase", unused here.
struct SecretsResponse {
  std::string system_password;
};

void from_json(const nlohmann::json& j, SecretsResponse& r) {
  gojson::FieldReader fields("SecretsResponse.");
  // An answer that is not an object skips the field read. ThrowIfFailed then raises whatever the
  // reader noted, since from_json has no return value to report it with.
  if (fields.Whole(j, "identitymanager.SecretsResponse")) fields.Text(j, "system_password", r.system_password);
  fields.ThrowIfFailed();
}

}  // namespace

CloudSecretsGenerator::CloudSecretsGenerator(std::shared_ptr<devicerequester::Requester> grRequester,
                                             identity::DeviceIDSource deviceID,
                                             std::string defaultPassword, logger::LoggerPtr log)
    : GrRequester(std::move(grRequester)),
      DeviceID(std::move(deviceID)),
      defaultPassword_(std::move(defaultPassword)),
      log_(log ? std::move(log) : logger::Named("UserIdentityManagement")) {}

errors::Result<UserIdentitySecrets> CloudSecretsGenerator::call(const Context& ctx, std::string_view method,
                                                                const std::string& id, const std::string& user,
                                                                int* status) {
  *status = 0;
  // The status is already 0 here, so the caller's metric records 0 when no request could be made.
  if (!GrRequester) return errors::Fail(errors::Error::New("no global-registry requester"));
  SecretsResponse resp;
  devicerequester::Reply reply =
      GrRequester->Request(ctx, method, GrRequester->URL({endpoints::UserSecrets(id)}), std::nullopt,
                           devicerequester::Target::JSON(&resp), {interface_options::Query("user", user)});
  *status = reply.Status;
  if (reply.Err) return errors::Fail(reply.Err);
  return UserIdentitySecrets{user, resp.system_password};
}

errors::Result<GeneratedSecrets> CloudSecretsGenerator::GenerateSecrets(const Context& ctx, const std::string& user) {
  const std::string id = DeviceID();
  // No request is made on this path, so the creation metric stays untouched.
  if (id.empty()) {
    log_->Warn("unable to determine device ID, using default secrets");
    return GeneratedSecrets{UserIdentitySecrets{user, defaultPassword_}, true};
  }
  int status = 0;
  auto got = call(ctx, "POST", id, user, &status);
  // Comes before the error check so that a refused request is recorded with its status as well.
  metrics::Global().UpdateSecretsCreationHTTPStatus(id, user, status);
  if (!got) return errors::Fail(Errorf("[CloudSecretsGenerator] failed to perform request for new secrets: %w", got.error()));
  return GeneratedSecrets{std::move(*got), false};
}

errors::Result<UserIdentitySecrets> CloudSecretsGenerator::ReadSecrets(const Context& ctx, const std::string& user) {
  const std::string id = DeviceID();
  // Unlike GenerateSecrets, a read has no default to fall back on: the caller gets an error.
  if (id.empty()) return errors::Fail(errors::Error::New("[CloudSecretsGenerator] unable to determine device ID"));
  int status = 0;
  auto got = call(ctx, "GET", id, user, &status);
  metrics::Global().UpdateSecretsRetrievalHTTPStatus(id, user, status);
  if (!got) return errors::Fail(Errorf("failed to perform request to read secrets: %w", got.error()));
  return got;
}

}  // namespace vexo::identitymanager
