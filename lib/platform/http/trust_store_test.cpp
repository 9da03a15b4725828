#include "lib/platform/http/trust_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vexo::http {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

CtxPtr NewCtx() { return CtxPtr(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free); }

TEST(TrustStore, OneStorePerChoiceOfLocationsSharedByEveryContext) {
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  unsetenv("SSL_CERT_FILE");
  auto a = NewCtx(), b = NewCtx();
  ASSERT_TRUE(UseSharedTrustStore(a.get()));
  ASSERT_TRUE(UseSharedTrustStore(b.get()));
  X509_STORE* first = SSL_CTX_get_cert_store(a.get());
  EXPECT_EQ(SSL_CTX_get_cert_store(b.get()), first);  // the same store, not a copy each

  // Pointing SSL_CERT_FILE elsewhere (as tests do for their CA) chooses another
  // store from then on; pointing it back finds the first again.
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  auto c = NewCtx();
  ASSERT_TRUE(UseSharedTrustStore(c.get()));
  EXPECT_NE(SSL_CTX_get_cert_store(c.get()), first);
  unsetenv("SSL_CERT_FILE");
  auto d = NewCtx();
  ASSERT_TRUE(UseSharedTrustStore(d.get()));
  EXPECT_EQ(SSL_CTX_get_cert_store(d.get()), first);
  if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1);
}

}  // namespace
}  // namespace vexo::http
