/*
 * Plays a device registry on the cloud double: a device registers a key, then polls its claim
 * status and fetches its configuration with tokens signed by that key. Three mounted handlers do
 * this, and CheckToken judges the bearer token for each of them. Register checks the token against
 * the key in its own body, while the other two go through Check and VerifyToken, which use the key
 * stored earlier. The script, the counters and the lists of accepted and failed tokens are shared
 * under one mutex, which is not held during signature checks.
 */
#include "tests/fakes/cloud_registry.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

namespace vexo::fakes {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

errors::Error Err(std::string text) { return errors::Error::New(std::move(text)); }

// The public key of a certificate, SubjectPublicKeyInfo or PKCS #1 public-key PEM.
PKeyPtr KeyFromPem(const std::string& pem) {
  // A certificate is tried first; if that fails, the text is read again from the start as a bare
  // public key.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert) {
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate.
    PKeyPtr key(X509_get_pubkey(cert));
    X509_free(cert);
    return key;
  }
  // The failed certificate attempt leaves entries in OpenSSL's error queue, which would otherwise
  // look like errors of a later call.
  ERR_clear_error();
  EVP_PKEY* pkey = nullptr;
  // The input structure is left open (nullptr), so the decoder takes both public-key forms, but it
  // is limited to RSA. If decoding fails, pkey stays null and the caller gets an empty pointer.
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (ctx) {
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t len = pem.size();
    OSSL_DECODER_from_data(ctx, &data, &len);
    OSSL_DECODER_CTX_free(ctx);
  }
  ERR_clear_error();
  return PKeyPtr(pkey);
}

// Turns the URL alphabet into the standard one and restores the padding that EVP_DecodeBlock
// needs. Input that already has '+', '/' or '=' is refused, since compact tokens do not use them.
std::optional<std::string> Base64URLDecode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // Two characters need a pad of 2 and three need 1. Five give (4 - 1) % 4 = 3, a length that no
  // encoding produces.
  const size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes. "QQ" becomes "QQ==", n is 3, and taking off
  // the pad of 2 leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool VerifyRS256(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Success is exactly 1; a bad signature gives 0 and other failures can be negative, so a plain
  // truth test would not do.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// Reads no state of the double, so it can run without its lock. The checks go from form to
// signature to claims, and the first one that fails gives the reason.
errors::Result<RegistryToken> CheckToken(const http::Request& req, const std::string& key_pem,
                                         const std::optional<std::string>& subject) {
  const std::string auth = req.header.Get("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return errors::Fail(Err("no bearer token"));
  const std::string token = auth.substr(7);
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  // A token with a single dot has dot1 equal to dot2. With more than two dots the middle part
  // holds a dot itself, which the base64url decoder then refuses.
  if (dot1 == std::string::npos || dot1 == dot2) return errors::Fail(Err("token is not a compact JWT"));
  auto header_text = Base64URLDecode(std::string_view(token).substr(0, dot1));
  auto claims_text = Base64URLDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = Base64URLDecode(std::string_view(token).substr(dot2 + 1));
  if (!header_text || !claims_text || !sig) return errors::Fail(Err("token is not base64url"));
  RegistryToken out;
  out.header = nlohmann::json::parse(*header_text, nullptr, false);
  out.claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!out.header.is_object() || !out.claims.is_object()) return errors::Fail(Err("token parts are not JSON objects"));
  if (out.header.value("alg", "") != "RS256" || out.header.value("typ", "") != "JWT") {
    return errors::Fail(Err("token header is " + out.header.dump()));
  }
  if (key_pem.empty()) return errors::Fail(Err("no key registered"));
  PKeyPtr key = KeyFromPem(key_pem);
  if (!key) return errors::Fail(Err("registered key does not parse"));
  // The signature covers the header and claims text as sent, up to but not including the last dot,
  // so the raw token is used and not the parsed JSON.
  if (!VerifyRS256(key.get(), std::string_view(token).substr(0, dot2), *sig)) {
    return errors::Fail(Err("signature does not verify with the registered key"));
  }
  const auto& c = out.claims;
  // With the audience and issuer checked next, five claims means exactly sub, iat, exp, aud and
  // iss; an additional one fails the token.
  if (c.size() != 5 || !c.contains("sub") || !c["sub"].is_string() || !c.contains("iat") ||
      !c["iat"].is_number_integer() || !c.contains("exp") || !c["exp"].is_number_integer()) {
    return errors::Fail(Err("token claims are " + c.dump()));
  }
  // The default is a JSON null, so a missing claim compares unequal and is refused here.
  if (c.value("aud", nlohmann::json()) != "global_registry" || c.value("iss", nlohmann::json()) != "edge") {
    return errors::Fail(Err("token audience or issuer is wrong: " + c.dump()));
  }
  out.sub = c["sub"].get<std::string>();
  out.iat = c["iat"].get<int64_t>();
  out.exp = c["exp"].get<int64_t>();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (out.exp - out.iat != 600) return errors::Fail(Err("token lifetime is not ten minutes"));
  // Allows the device's clock to run 60 seconds ahead. With now at 1000, an iat of 1060 passes and
  // 1061 fails, while an exp of 1000 passes and 999 fails.
  if (out.iat > now + 60 || out.exp < now) return errors::Fail(Err("token is not valid now"));
  if (subject && out.sub != *subject) {
    return errors::Fail(Err("token subject is \"" + out.sub + "\", want \"" + *subject + "\""));
  }
  return out;
}

void Json(http::ResponseWriter& w, int status, const std::string& body) { WriteAnswer(w, Answer::Json(body, status)); }

}  // namespace

RegistryDouble::RegistryDouble(CloudDouble& cloud) : RegistryDouble(cloud, Options{}) {}

// The handlers keep a plain pointer to this object, and ClearRoutes does not remove mounted
// handlers. The double must therefore stay alive for as long as the cloud may serve these paths.
RegistryDouble::RegistryDouble(CloudDouble& cloud, Options opts) : opts_(std::move(opts)) {
  cloud.Mount("POST", cloud_paths::kRegister, [this](http::ResponseWriter& w, http::Request& r) { Register(w, r); });
  cloud.Mount("GET", cloud_paths::kClaimCheck, [this](http::ResponseWriter& w, http::Request& r) { Claim(w, r); });
  cloud.Mount("GET", cloud_paths::kCloudConfig, [this](http::ResponseWriter& w, http::Request& r) { Config(w, r); });
}

void RegistryDouble::ScriptRegister(std::vector<int> statuses) {
  std::lock_guard lk(mu_);
  // Replaces whatever is left of an earlier script.
  register_script_.assign(statuses.begin(), statuses.end());
}

void RegistryDouble::SetRegisterBody(std::string body) {
  std::lock_guard lk(mu_);
  register_body_ = std::move(body);
}

void RegistryDouble::ClaimAfter(int n) {
  std::lock_guard lk(mu_);
  claim_after_ = n;
  // Counting starts again here: after ClaimAfter(2) the next two checks answer 202 and the third
  // answers 200.
  claim_checks_ = 0;
}

void RegistryDouble::SetClaims(nlohmann::ordered_json claims) {
  std::lock_guard lk(mu_);
  opts_.claims = std::move(claims);
}

errors::Result<void> RegistryDouble::SetRegisteredKey(const std::string& pem) {
  // Parsed before anything is stored, so a bad PEM leaves the earlier key in force.
  if (!KeyFromPem(pem)) return errors::Fail(Err("not a certificate or public key"));
  std::lock_guard lk(mu_);
  registered_pem_ = pem;
  return {};
}

errors::Result<RegistryToken> RegistryDouble::VerifyToken(const http::Request& req,
                                                          const std::optional<std::string>& subject) {
  std::string key;
  {
    // The key is copied so that the signature check runs without the lock. The lock is taken again
    // below to file the result.
    std::lock_guard lk(mu_);
    key = registered_pem_;
  }
  auto token = CheckToken(req, key, subject);
  std::lock_guard lk(mu_);
  if (token) {
    tokens_.push_back(*token);
  } else {
    token_errors_.push_back(req.method + " " + req.url.path + ": " + token.error().What());
  }
  return token;
}

// On failure this has already written the 401, so a caller must return without writing an answer.
bool RegistryDouble::Check(http::ResponseWriter& w, const http::Request& req,
                           const std::optional<std::string>& subject) {
  auto token = VerifyToken(req, subject);
  if (token) return true;
  Json(w, 401, "{\"error\":\"invalid token\"}");
  return false;
}

void RegistryDouble::Register(http::ResponseWriter& w, http::Request& req) {
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  {
    std::lock_guard lk(mu_);
    // Kept before the body is checked, so a test can also look at a registration that was refused.
    // A body that is not JSON is kept as null.
    last_registration_ = body.is_discarded() ? nlohmann::json() : body;
  }
  if (!body.is_object() || !body.contains("public_key") || !body["public_key"].is_string() ||
      !body.contains("system_info") || !body["system_info"].is_object()) {
    Json(w, 400, "{\"error\":\"bad registration body\"}");
    return;
  }
  const std::string cert = body["public_key"].get<std::string>();
  if (!KeyFromPem(cert)) {
    Json(w, 400, "{\"error\":\"public_key is not a certificate\"}");
    return;
  }
  // The registration's own token must verify with the key it registers.
  auto token = CheckToken(req, cert, std::nullopt);
  {
    std::lock_guard lk(mu_);
    if (!token) token_errors_.push_back("POST " + req.url.path + ": " + token.error().What());
    else tokens_.push_back(*token);
  }
  if (!token) {
    Json(w, 401, "{\"error\":\"invalid token\"}");
    return;
  }
  int status = 200;
  std::string answer;
  {
    std::lock_guard lk(mu_);
    // An entry is used up only by a request whose body and token passed. With {503, 200} the first
    // such request gets 503 and stores no key, and the second registers.
    if (!register_script_.empty()) {
      status = register_script_.front();
      register_script_.pop_front();
    }
    if (status == 200) {
      registered_pem_ = cert;
      registered_cert_ = cert;
      answer = register_body_ ? *register_body_ : nlohmann::json{{"id", opts_.device_id}}.dump();
    }
  }
  if (status != 200) {
    Json(w, status, "{\"error\":\"registration refused\"}");
    return;
  }
  Json(w, 200, answer);
}

void RegistryDouble::Claim(http::ResponseWriter& w, http::Request& req) {
  const std::string id = req.PathValue("device_id");
  // The token's subject must be the device id in the path. A request refused here does not count
  // as a claim check.
  if (!Check(w, req, id)) return;
  nlohmann::ordered_json claims;
  bool claimed = false;
  {
    std::lock_guard lk(mu_);
    ++claim_checks_;
    claimed = claim_checks_ > claim_after_;
    claims = opts_.claims;
  }
  if (!claimed) {
    Json(w, 202, "{}");
    return;
  }
  if (!claims.contains("guid")) {
    // ordered_json keeps insertion order, so the record is rebuilt to put "guid" first, ahead of
    // the configured fields.
    nlohmann::ordered_json with_id = {{"guid", id}};
    for (auto& [k, v] : claims.items()) with_id[k] = v;
    claims = std::move(with_id);
  }
  Json(w, 200, claims.dump());
}

void RegistryDouble::Config(http::ResponseWriter& w, http::Request& req) {
  if (!Check(w, req, opts_.device_id)) return;
  nlohmann::ordered_json urls;
  {
    std::lock_guard lk(mu_);
    urls = opts_.cloud_urls;
  }
  Json(w, 200, urls.dump());
}

// Like the other readers, returns a copy made under the lock, so a test can examine it while
// requests continue.
std::vector<std::string> RegistryDouble::TokenErrors() const {
  std::lock_guard lk(mu_);
  return token_errors_;
}

nlohmann::json RegistryDouble::LastRegistration() const {
  std::lock_guard lk(mu_);
  return last_registration_;
}

std::string RegistryDouble::RegisteredCertificate() const {
  std::lock_guard lk(mu_);
  return registered_cert_;
}

std::vector<RegistryToken> RegistryDouble::Tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

int RegistryDouble::ClaimChecks() const {
  std::lock_guard lk(mu_);
  return claim_checks_;
}

}  // namespace vexo::fakes
