#include "lib/platform/http/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <string>

namespace vexo::http {

namespace {

struct Shared {
  X509_STORE* store = nullptr;  // never freed: contexts may use it until the process ends
  std::string err;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Shared LoadStore() {
  Shared out;
  X509_STORE* st = X509_STORE_new();
  if (st == nullptr || X509_STORE_set_default_paths(st) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256] = {0};
    ERR_error_string_n(e, buf, sizeof buf);
    out.err = std::string("failed to load the trust store: ") + buf;
    X509_STORE_free(st);
    return out;
  }
  ERR_clear_error();  // a missing default file or directory is no failure
  out.store = st;
  return out;
}

// One store per choice of locations: a process that never changes SSL_CERT_FILE
// or SSL_CERT_DIR (the agent) loads exactly one; a test that points them at its
// own CA gets a store of that CA from then on.
const Shared& Load() {
  static std::mutex mu;
  static auto* stores = new std::map<std::pair<std::string, std::string>, Shared>();
  std::lock_guard lk(mu);
  auto key = std::make_pair(Env(X509_get_default_cert_file_env()), Env(X509_get_default_cert_dir_env()));
  auto it = stores->find(key);
  if (it == stores->end()) it = stores->emplace(key, LoadStore()).first;
  return it->second;
}

}  // namespace

errors::Result<void> UseSharedTrustStore(SSL_CTX* ctx) {
  const Shared& s = Load();
  if (s.store == nullptr) return errors::Fail(errors::Error::New(s.err));
  SSL_CTX_set1_cert_store(ctx, s.store);
  return errors::Ok();
}

errors::Result<void> UseSharedTrustStore(SSL* ssl) {
  const Shared& s = Load();
  if (s.store == nullptr) return errors::Fail(errors::Error::New(s.err));
  if (SSL_set1_verify_cert_store(ssl, s.store) != 1) {
    return errors::Fail(errors::Error::New("failed to use the trust store"));
  }
  return errors::Ok();
}

}  // namespace vexo::http
