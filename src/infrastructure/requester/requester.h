// The HTTP requester of every call to the camera's own API: a base URL, a client
// time-out and optional credentials (Digest for the camera's device users, Basic
// for the camera's service account). The cloud's peers that the device key signs
// for have a requester of their own over the cloud client (cloud_requester.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/http/client.h"
#include "lib/platform/http/http.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/secrets/secrets.h"

namespace vexo::requester {

using devicerequester::Body;
using devicerequester::Reply;
using devicerequester::RequestOptions;
using devicerequester::Target;

// What PeekCredentials found; Err set when the secrets could not be fetched.
struct PeekedCredentials {
  std::string User;
  std::string Password;
  bool IsDynamic = false;
  errors::Error Err;
};

class Requester : public devicerequester::Requester {
 public:
  explicit Requester(config::BackendConfig cfg);

  Reply Request(const Context& ctx, std::string_view method, std::string_view url, const std::optional<Body>& body,
                const Target& target, const RequestOptions& opts = {}) override;
  std::string URL(const std::vector<std::string>& parts) const override;

  PeekedCredentials PeekCredentials(const Context& ctx) const;
  bool IsDynamicCreds() const { return is_dynamic_creds_; }

 private:
  // The two steps of Request: the request with body, content type and options;
  // and the send with the credentials of the secrets function.
  errors::Result<http::Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                                           const std::optional<Body>& body, const RequestOptions& opts = {});
  errors::Result<http::Response> Do(http::Request& req);
  std::shared_ptr<http::Client> plainClient();
  std::shared_ptr<http::Client> getDigestClient(const std::string& user, const std::string& password);

  http::URL base_url_;
  config::Duration timeout_;
  secrets::SecretsRetrievalFunc secret_func_;
  secrets::SecretsInvalidatorFunc secret_invalidator_func_;
  bool is_dynamic_creds_ = false;
  bool enable_https_support_ = false;

  std::once_flag client_once_;
  std::shared_ptr<http::Client> client_;

  std::shared_mutex digest_client_mu_;
  std::shared_ptr<http::Client> digest_client_;
  std::string digest_username_;
  std::string digest_password_;
};

// Checks and copies the settings; "invalid configuration: ..." when they are not usable.
errors::Result<std::shared_ptr<Requester>> NewRequester(config::BackendConfig cfg);

// The error of an answer for this target, the one success rule of the camera and
// registry requesters: its status judged (200 to 399, or the one the target
// names; any status for a Raw target), its body decoded by content type.
errors::Error JudgeAnswer(int status, http::Response& resp, const Target& target);

// The base URL with these path parts joined onto its path and cleaned (URL of the
// camera and registry requesters).
std::string JoinURL(const http::URL& base, const std::vector<std::string>& parts);

}  // namespace vexo::requester
