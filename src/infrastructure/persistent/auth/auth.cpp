#include "src/infrastructure/persistent/auth/auth.h"

#include <atomic>
#include <utility>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/retry_after.h"
#include "lib/platform/backoff/backoff.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/format/timefmt.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/infrastructure/requester/cloud_requester.h"
#include "src/logger/logger.h"

namespace vexo::auth {

namespace {

namespace opt = interface_options;

constexpr auto kDeviceProxyTimeout = std::chrono::seconds(60);
constexpr mode_t kCertMode = 0666;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first PEM block's DER bytes, whatever its type; nullopt without one.
std::optional<std::string> FirstPEMBlock(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<std::string> der;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    der = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return der;
}

errors::Result<X509Ptr> ParseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return errors::Fail(errors::Error::New("x509: malformed certificate"));
  }
  return cert;
}

// The certificate of a file's (or an answer's) first PEM block.
errors::Result<X509Ptr> ParseFirstCertificate(std::string_view content) {
  auto der = FirstPEMBlock(content);
  if (!der) return errors::Fail(errors::Error::New("failed to decode certificate"));
  auto cert = ParseDER(*der);
  if (!cert) return errors::Fail(Errorf("failed to parse certificate: %w", cert.error()));
  return cert;
}

format::TimePoint ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return format::FromUnixSaturated(timegm(&tm));
}

std::string SerialText(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "";
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return strings::Hex(bytes, ":");
}

}  // namespace

// What the renewal keeps from one step to the next.
struct Auth::Renewal {
  explicit Renewal(const AuthOptions& o) : backoff(o.backoff_initial, o.backoff_max) {}
  // The next failed step's wait (at least atLeast, a busy proxy's Retry-After):
  // 0.5 s, 1 s, 2 s ... at most 60 s by default.
  std::chrono::nanoseconds backOff(std::chrono::nanoseconds atLeast = {}) {
    const auto d = backoff.Next(atLeast);
    logger::Debug("backing off", {logger::Int("ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count())});
    return d;
  }
  backoff::Backoff backoff;
  bool justRenewed = false;
  bool refreshing = false;  // the next step tries the renewal of `content`
  std::string content;
  bool announce = false;    // the next renewal attempt is the first for this certificate
  std::atomic<bool> waiting{false};  // for the renewal date (read when the context ends)
};

errors::Result<identity::CertificateInfo> ParseCertificateInfo(std::string_view content) {
  auto cert = ParseFirstCertificate(content);
  if (!cert) return errors::Fail(cert.error());
  identity::CertificateInfo info;
  info.Serial = SerialText(X509_get0_serialNumber(cert->get()));
  info.NotBefore = ToTimePoint(X509_get0_notBefore(cert->get()));
  info.NotAfter = ToTimePoint(X509_get0_notAfter(cert->get()));
  return info;
}

Auth::Auth(std::shared_ptr<devicerequester::Requester> deviceProxy, std::shared_ptr<identity::KeyHandler> keyHandler,
           claims::Claims claims, std::string filepath, AuthOptions opts)
    : deviceProxy_(std::move(deviceProxy)),
      orgKeyHandler_(std::move(keyHandler)),
      claims_(std::move(claims)),
      filepath_(std::move(filepath)),
      opts_(std::move(opts)) {}

Auth::~Auth() {
  std::lock_guard lock(mu_);
  renewal_.Close();
  stopLog_.Reset();
}

errors::Result<std::shared_ptr<Auth>> NewAuth(std::shared_ptr<identity::KeyHandler> keyHandler, std::string certPath,
                                              std::string_view deviceProxy, const claims::Claims& claims,
                                              AuthOptions opts) {
  auto u = http::URL::Parse(deviceProxy);
  if (!u) return errors::Fail(Errorf("could not parse device proxy as URL. got: %v", u.error()));
  config::BackendConfig backend;
  backend.URL = *u;
  backend.Timeout = kDeviceProxyTimeout;
  backend.KeyHandler = keyHandler;
  backend.DeviceID = identity::DeviceIDSource::Fixed(claims.ID);
  backend.EnableHTTPSSupport = opts.enable_https_support;
  auto made = requester::NewCloudRequester(std::move(backend), cloudvalue::kMaxCertificateAnswerBytes);
  if (!made) return errors::Fail(Errorf("failed to create device proxy requester: %w", made.error()));
  std::shared_ptr<devicerequester::Requester> req = *made;
  return std::make_shared<Auth>(std::move(req), std::move(keyHandler), claims, std::move(certPath), std::move(opts));
}

errors::Result<std::shared_ptr<identity::JWTProvider>> Auth::CreateJWTProvider() {
  auto p = NewProvider(deviceProxy_->URL({}), filepath_, claims_.ID, opts_.provider);
  if (!p) return errors::Fail(p.error());
  return std::shared_ptr<identity::JWTProvider>(std::move(*p));
}

bool Auth::Exists() {
  struct stat st {};
  return ::stat(filepath_.c_str(), &st) == 0;
}

errors::Result<identity::CertificateInfo> Auth::GetCertificateInfo() {
  auto content = files::ReadFile(filepath_);
  if (!content) return errors::Fail(Errorf("failed to read device certificate file %w", content.error()));
  return ParseCertificateInfo(*content);
}

errors::Result<void> Auth::RemoveCertificate() {
  if (::unlink(filepath_.c_str()) != 0) return errors::Fail(files::PathError("remove", filepath_, errno));
  return errors::Ok();
}

errors::Result<identity::IdentityResponse> Auth::RequestCertificate() {
  if (auto r = orgKeyHandler_->Load(); !r) return errors::Fail(r.error());
  auto csr = orgKeyHandler_->CreateCSR(claims_);
  if (!csr) return errors::Fail(csr.error());
  identity::IdentityRequest body{claims_.ID, claims_.OrgID, *csr};
  nlohmann::json answer;
  // No context of the caller's to bind: the requester's client time-out bounds it.
  devicerequester::Reply reply =
      deviceProxy_->Request(context::Context::Background(), "PUT", deviceProxy_->URL({endpoints::DeviceIdentity(claims_.ID)}),
                            opt::JSON(identity::ToJSON(body)), devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(reply.Err);
  return identity::IdentityResponseFromJSON(answer);
}

errors::Result<void> Auth::SaveCertificate(const identity::IdentityResponse& r) {
  // Storing something else than our own certificate would lose the working one
  // and lock the device out of the device proxy at the next renewal.
  if (auto valid = cloudvalue::CheckPEM("certificate", r.Certificate); !valid) return errors::Fail(valid.error());
  if (!r.CAChain.empty()) {
    if (auto valid = cloudvalue::CheckPEM("certificate chain", r.CAChain.front()); !valid) return errors::Fail(valid.error());
  }
  auto cert = ParseFirstCertificate(r.Certificate);
  if (!cert) return errors::Fail(Errorf("invalid certificate from device proxy: %w", cert.error()));
  auto pub = orgKeyHandler_->PublicKey();
  if (!pub) return errors::Fail(pub.error());
  EVP_PKEY* certKey = X509_get0_pubkey(cert->get());
  if (certKey == nullptr || !*pub || EVP_PKEY_eq(certKey, pub->get()) != 1) {
    return errors::Fail(errors::Error::New("invalid certificate from device proxy: it does not match the device key"));
  }
  std::string content = r.Certificate;
  if (!r.CAChain.empty()) content += "\n" + r.CAChain.front();
  return files::WriteFileAtomic(filepath_, content, kCertMode);
}

void Auth::MangerCertificate(const context::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!renewal_.Stopped()) return;
  renewal_.Close();
  auto state = std::make_shared<Renewal>(opts_);
  stopLog_.Reset();
  // The renewal runs as a paced job: each pass does one step (read the file and
  // schedule the renewal, or try the renewal) and says how long to wait.
  renewal_ = task::Repeat(opts_.runtime, opts_.pool, ctx, "certificate-refresh", std::chrono::nanoseconds(0),
                          [this, state](const context::Context& c) { return step(c, *state); });
  stopLog_ = ctx.OnCancel([state] {
    logger::Info(state->waiting ? "certificate refresh received shutdown" : "certificate refresh loop stopping");
  });
}

errors::Result<void> Auth::refreshCertificate(const context::Context& ctx, const std::string& content) {
  auto csr = orgKeyHandler_->CreateCSR(claims_);
  if (!csr) return errors::Fail(Errorf("[refreshCertificate] failed to create CSR %w", csr.error()));
  const nlohmann::ordered_json body = {{"csr", *csr}, {"certificate", content}};
  nlohmann::json answer;
  devicerequester::Reply reply =
      deviceProxy_->Request(ctx, "PATCH", deviceProxy_->URL({endpoints::DeviceIdentity(claims_.ID)}), opt::JSON(body),
                            devicerequester::Target::JSON(&answer),
                            {opt::Header("Authorization", VelAuthorization(content))});
  errors::Result<identity::IdentityResponse> resp =
      reply.Err ? errors::Result<identity::IdentityResponse>(errors::Fail(reply.Err))
                : identity::IdentityResponseFromJSON(answer);
  if (!resp) return errors::Fail(Errorf("error requesting new certificate from device proxy %w", resp.error()));
  if (auto saved = SaveCertificate(*resp); !saved) {
    return errors::Fail(Errorf("failed to save device certificate %w", saved.error()));
  }
  return errors::Ok();
}

std::chrono::nanoseconds Auth::step(const context::Context& ctx, Renewal& st) {
  if (st.refreshing) {
    st.waiting = false;
    if (std::exchange(st.announce, false)) logger::Info("refreshing device certificate");
    auto r = refreshCertificate(ctx, st.content);
    if (!r) {
      logger::Error(ctx, "failed to refresh certificate", {logger::Err(r.error())});
      return st.backOff(network::LeastWait(r.error()));
    }
    st.refreshing = false;
    // When the new certificate is already due again, the next renewal waits one
    // back-off step first, so a device proxy that keeps issuing short-lived
    // certificates is not asked in a tight loop.
    st.justRenewed = true;
    return std::chrono::nanoseconds(0);
  }
  auto content = files::ReadFile(filepath_);
  errors::Result<identity::CertificateInfo> info =
      content ? ParseCertificateInfo(*content)
              : errors::Result<identity::CertificateInfo>(
                    errors::Fail(Errorf("failed to read device certificate file %w", content.error())));
  if (!info) {
    logger::Error("failed to fetch device certificate", {logger::Err(info.error())});
    return st.backOff();
  }
  // A certificate that ended before the first time point (saturated) has no earlier renewal date.
  const format::TimePoint renewAt = info->NotAfter < format::TimePoint::min() + opts_.renewal_margin
                                        ? format::TimePoint::min()
                                        : info->NotAfter - opts_.renewal_margin;
  const auto wallNow = [this] { return opts_.wall_now ? opts_.wall_now() : std::chrono::system_clock::now(); };
  std::chrono::nanoseconds wait{0};
  if (st.justRenewed && renewAt <= wallNow()) {
    wait = st.backOff();
  } else {
    st.backoff.Reset();
  }
  st.justRenewed = false;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(renewAt - wallNow());
  // Waiting from the moment the line says so: a shutdown right after it is one
  // that ended the wait.
  st.waiting = left > std::chrono::nanoseconds(0);
  logger::Debug("waiting to refresh certificate", {logger::String("until", format::FormatRFC3339Nano(renewAt))});
  if (left > opts_.recheck && opts_.recheck > std::chrono::nanoseconds(0)) {
    // Not due within the piece: the next step reads the file and the clock again.
    return std::max(wait, opts_.recheck);
  }
  st.content = std::move(*content);
  st.refreshing = true;
  st.announce = true;
  return std::max({wait, left, std::chrono::nanoseconds(0)});
}

}  // namespace vexo::auth
