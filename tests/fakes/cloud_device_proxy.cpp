/*
 * Plays a certificate and token service for tests. A PUT with a registry token or a PATCH with an
 * earlier certificate gets a newly signed certificate, which a later token request trades for an
 * access token. issued_ links the steps: only a certificate recorded there is accepted for renewal
 * or for a token, and it stays accepted after a renewal because nothing is removed. Requests are
 * noted before they are judged, so refused and scripted ones show up in the records too. mu_
 * guards the records, the scripted answers and the options.
 */
#include "tests/fakes/cloud_device_proxy.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

namespace vexo::fakes {

namespace {

struct CSRNames {
  std::string cn, org;
  std::vector<std::string> dns;
};

// Returns the bytes of the first entry of this kind without converting their encoding, or an empty
// string if the name has none. The -1 starts the search at the first entry.
std::string EntryText(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// Returns nullopt when the text holds no readable PEM request. Missing names are no error: they
// leave cn, org or dns empty.
std::optional<CSRNames> ReadCSR(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!req) return std::nullopt;
  CSRNames n;
  // Points into req and is not freed separately, so it must not be used after X509_REQ_free.
  X509_NAME* subj = X509_REQ_get_subject_name(req);
  n.cn = EntryText(subj, NID_commonName);
  n.org = EntryText(subj, NID_organizationName);
  // Unlike the subject, this stack belongs to the caller and is freed together with its elements
  // below.
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req)) {
    int idx = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
    if (idx >= 0) {
      // Null if the extension cannot be decoded; the loop condition tests for that, and
      // GENERAL_NAMES_free accepts null.
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, idx)));
      for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
          n.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                             static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
        }
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  X509_REQ_free(req);
  return n;
}

void Fail(http::ResponseWriter& w, int status, const std::string& text) {
  WriteAnswer(w, Answer::Json(nlohmann::json{{"error", text}}.dump(), status));
}

// Bad JSON and JSON that is not an object both become null. Text() finds no key in null, so the
// handlers see empty fields and need no parse check of their own.
nlohmann::json ParseObject(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j : nlohmann::json();
}

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// A header value cannot hold line breaks, so each newline becomes a backslash followed by the
// letter n: the two lines "a" and "b", each ending in a newline, give "Vel a\nb\n" on a single
// line.
std::string VelValue(const std::string& content) {
  std::string out = "Vel ";
  for (char c : content) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

DeviceProxyDouble::DeviceProxyDouble(CloudDouble& cloud, Options opts) : cloud_(cloud), opts_(std::move(opts)) {
  // One handler serves both methods and branches on req.method.
  auto identity = [this](http::ResponseWriter& w, http::Request& req) { Identity(w, req); };
  cloud_.Mount("PUT", cloud_paths::kIdentity, identity);
  cloud_.Mount("PATCH", cloud_paths::kIdentity, identity);
  cloud_.Mount("POST", cloud_paths::kAccessToken, [this](http::ResponseWriter& w, http::Request& req) { Token(w, req); });
}

void DeviceProxyDouble::ScriptIdentity(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  identity_answer_ = std::move(a);
}
void DeviceProxyDouble::ScriptToken(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  token_answer_ = std::move(a);
}
void DeviceProxyDouble::SetCertDays(int days) {
  std::lock_guard lk(mu_);
  opts_.cert_days = days;
}
void DeviceProxyDouble::SetExpiresIn(std::optional<int64_t> s) {
  std::lock_guard lk(mu_);
  opts_.expires_in = s;
}

std::vector<DeviceProxyDouble::IdentityCall> DeviceProxyDouble::IdentityCalls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::vector<std::string> DeviceProxyDouble::Issued() const {
  std::lock_guard lk(mu_);
  return issued_;
}
std::vector<std::string> DeviceProxyDouble::Tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}
// Knows only tokens the double made itself, not one in a scripted answer. A token stays known
// however short its expires_in was.
bool DeviceProxyDouble::IsIssuedToken(const std::string& token) const {
  std::lock_guard lk(mu_);
  for (const auto& t : tokens_) {
    if (t == token) return true;
  }
  return false;
}
int DeviceProxyDouble::TokenRequests() const {
  std::lock_guard lk(mu_);
  return token_requests_;
}

// Parses the body and the signing request before taking the lock. An unreadable request is still
// recorded, with empty CSR fields, and refused only after the authorization checks.
void DeviceProxyDouble::Identity(http::ResponseWriter& w, http::Request& req) {
  IdentityCall call;
  call.method = req.method;
  call.guid = req.PathValue("guid");
  call.authorization = req.header.Get("Authorization");
  nlohmann::json body = ParseObject(req.body);
  call.device_id = Text(body, "device_id");
  call.org_id = Text(body, "org_id");
  call.current_certificate = Text(body, "certificate");
  const std::string csr = Text(body, "csr");
  auto names = ReadCSR(csr);
  if (names) {
    call.csr_common_name = names->cn;
    call.csr_organisation = names->org;
    call.csr_dns_names = names->dns;
  }

  std::unique_lock lk(mu_);
  calls_.push_back(call);
  if (identity_answer_) {
    Answer a = *identity_answer_;
    lk.unlock();
    WriteAnswer(w, a);
    return;
  }
  if (req.method == "PUT") {
    // "Bearer " is 7 characters long, so a size of 7 or less means that no token follows.
    if (call.authorization.rfind("Bearer ", 0) != 0 || call.authorization.size() <= 7) {
      return Fail(w, 401, "missing registry token");
    }
    if (opts_.verify_registry_token) {
      // Runs with mu_ held, so the callback must not call this object's methods.
      auto ok = opts_.verify_registry_token(req, call.guid);
      if (!ok) return Fail(w, 401, ok.error().What());
    }
    if (call.device_id != call.guid || call.org_id.empty()) return Fail(w, 400, "bad identity request");
  } else {
    bool known = false;
    // A prefix test, because the client may send its whole certificate file: an issued PEM
    // followed by CA certificates still matches. The authorization must then be the Vel value of
    // that whole content, not just of the issued part.
    for (const auto& pem : issued_) known = known || call.current_certificate.rfind(pem, 0) == 0;
    if (!known || call.authorization != VelValue(call.current_certificate)) {
      return Fail(w, 401, "unknown device certificate");
    }
  }
  if (!names) return Fail(w, 400, "bad certificate signing request");
  auto cert = cloud_.PKI()->SignCSR(csr, opts_.cert_days);
  if (!cert) return Fail(w, 400, cert.error().What());
  // Recorded before the answer goes out, so the client can use the certificate at once.
  // Certificates in scripted answers never get here and are unknown later.
  issued_.push_back(*cert);
  std::vector<std::string> chain = opts_.ca_chain ? *opts_.ca_chain : std::vector<std::string>{cloud_.PKI()->CAPem()};
  lk.unlock();
  nlohmann::json answer = {{"device_id", 4711}, {"certificate", *cert}, {"ca", cloud_.PKI()->CAPem()},
                           {"ca_chain", chain}};
  WriteAnswer(w, Answer::Json(answer.dump()));
}

void DeviceProxyDouble::Token(http::ResponseWriter& w, http::Request& req) {
  nlohmann::json body = ParseObject(req.body);
  const std::string cert = Text(body, "device_cert");
  std::unique_lock lk(mu_);
  // Counts scripted and refused requests too, so it can exceed the number of tokens.
  ++token_requests_;
  if (token_answer_) {
    Answer a = *token_answer_;
    lk.unlock();
    WriteAnswer(w, a);
    return;
  }
  bool known = false;
  for (const auto& pem : issued_) known = known || cert.rfind(pem, 0) == 0;
  if (!known || req.header.Get("Authorization") != VelValue(cert)) return Fail(w, 401, "unknown device certificate");
  // Numbered from the tokens already handed out: the first is "access-token-1", the next
  // "access-token-2". tokens_ never shrinks, so no number repeats.
  std::string token = "access-token-" + std::to_string(tokens_.size() + 1);
  tokens_.push_back(token);
  nlohmann::json answer = {{"access_token", token}};
  if (opts_.expires_in) answer["expires_in"] = *opts_.expires_in;
  lk.unlock();
  WriteAnswer(w, Answer::Json(answer.dump()));
}

}  // namespace vexo::fakes
