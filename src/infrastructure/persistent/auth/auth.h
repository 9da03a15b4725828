// The device certificate of a claimed device: requested from the device proxy
// with a CSR over the device key, kept on flash (the certificate, then the first
// CA chain entry), renewed in the background well before it expires, and traded
// for access tokens by the token provider.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/task/periodic.h"
#include "src/infrastructure/persistent/auth/provider.h"
#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"

namespace vexo::auth {

// Renewal body.
struct RefreshRequest {
  std::string CSR;          // "csr"
  std::string Certificate;  // "certificate": the current file content
};
// Token request body.
struct Request {
  std::string DeviceCert;  // "device_cert"
};

struct AuthOptions {
  // Back-off of the renewal task: the n-th consecutive failure waits
  // initial * 2^n, at most max.
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
  // How long before the certificate's not-after it is renewed.
  std::chrono::seconds renewal_margin{std::chrono::hours(24 * 64)};
  // The longest wait for the renewal date: the date is on the wall clock, which
  // may be stepped (NTP, a clock that started at 1970), so a longer wait is
  // taken in pieces and the certificate and the clock read again after each.
  std::chrono::nanoseconds recheck{std::chrono::hours(1)};
  // The wall clock of the renewal date; system_clock::now when empty (tests).
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // Handed to the token providers this handler makes.
  ProviderOptions provider;
  // The device-proxy requester's transport (see requester::CloudRequesterOptions).
  bool enable_https_support = false;
  // Where the renewal's waits and passes run; the process's own when empty.
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<task::Pool> pool;
};

// The certificate's serial text ("01:ff") and validity, from the file's first PEM block.
errors::Result<identity::CertificateInfo> ParseCertificateInfo(std::string_view content);

class Auth : public identity::Auth {
 public:
  Auth(std::shared_ptr<devicerequester::Requester> deviceProxy, std::shared_ptr<identity::KeyHandler> keyHandler,
       claims::Claims claims, std::string filepath, AuthOptions opts);
  // Stops the renewal task, if one runs, and waits for it.
  ~Auth() override;

  std::string CertFilePath() override { return filepath_; }
  errors::Result<std::shared_ptr<identity::JWTProvider>> CreateJWTProvider() override;
  bool Exists() override;
  errors::Result<identity::CertificateInfo> GetCertificateInfo() override;
  // Starts the renewal task bound to ctx and returns at once; a second call
  // while one runs does nothing.
  void MangerCertificate(const context::Context& ctx) override;
  errors::Result<void> RemoveCertificate() override;
  errors::Result<identity::IdentityResponse> RequestCertificate() override;
  // Replaces the file whole. An answer whose certificate does not parse or does
  // not belong to the device key is refused and the file stays as it was.
  errors::Result<void> SaveCertificate(const identity::IdentityResponse& r) override;

 private:
  struct Renewal;
  errors::Result<void> refreshCertificate(const context::Context& ctx, const std::string& content);
  // One step of the renewal; returns the wait before the next.
  std::chrono::nanoseconds step(const context::Context& ctx, Renewal& st);

  std::shared_ptr<devicerequester::Requester> deviceProxy_;
  std::shared_ptr<identity::KeyHandler> orgKeyHandler_;
  const claims::Claims claims_;
  const std::string filepath_;
  const AuthOptions opts_;

  // The renewal job; mu_ guards starting and stopping it.
  std::mutex mu_;
  context::Registration stopLog_;
  task::Periodic renewal_;
};

// Makes the handler and its device-proxy requester (60-second time-out, bearer
// registry token with the claim record's guid as subject).
errors::Result<std::shared_ptr<Auth>> NewAuth(std::shared_ptr<identity::KeyHandler> keyHandler, std::string certPath,
                                              std::string_view deviceProxy, const claims::Claims& claims,
                                              AuthOptions opts = {});

}  // namespace vexo::auth
