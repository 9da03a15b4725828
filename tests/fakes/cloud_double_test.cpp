/*
 * Exercises the cloud double over real HTTPS connections and checks the certificates its PKI
 * issues. One test registers overlapping routes, sends four requests through a client that trusts
 * the double's CA, and compares the answers and log entries. The other has the CA sign a
 * certificate request and verifies the result, with two helpers that do the OpenSSL work.
 */
#include "tests/fakes/cloud_double.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "lib/platform/http/client.h"

namespace vexo::fakes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CloudDoubleTest, ScriptedRoutesMountedHandlersAndLog) {
  CloudDouble cloud;
  ASSERT_TRUE(cloud.Start());
  EXPECT_THAT(cloud.URL(), StartsWith("https://127.0.0.1:"));
  auto ca = files::ReadFile(cloud.CAFile());
  ASSERT_TRUE(ca);
  EXPECT_THAT(*ca, StartsWith("-----BEGIN CERTIFICATE-----"));

  cloud.On("GET", cloud_paths::kClaimCheck, [](http::ResponseWriter& w, http::Request& req) {
    WriteAnswer(w, Answer::Json("{\"device\":\"" + req.PathValue("device_id") + "\"}"));
  });
  cloud.On("POST", cloud_paths::kRegister, Answer::Json("{\"first\":1}"));
  cloud.On("POST", cloud_paths::kRegister, Answer::Json("{\"conflict\":1}", 409));  // later wins
  cloud.Mount("GET", "/api/v3/vexo/{guid}", [](http::ResponseWriter& w, http::Request& req) {
    WriteAnswer(w, Answer::Text("hook " + req.PathValue("guid")));
  });
  // Registered after the mounted handler for the same template, yet it must not answer: mounted
  // handlers are tried first.
  cloud.On("GET", "/api/v3/vexo/{guid}", Answer::Text("shadowed"));

  http::ClientOptions o;
  o.transport_options.tls.ca_file = cloud.CAFile();
  http::Client c(o);
  auto send = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto req = http::NewRequest(Context::Background(), method, cloud.URL() + path, body);
    req->header.Set("Authorization", "Bearer t0k3n");
    auto r = c.Do(*req);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : http::Response{};
  };

  auto claim = send("GET", "/v1/device/global/status/dev-42/claim");
  EXPECT_EQ(claim.status_code, 200);
  EXPECT_EQ(claim.body, "{\"device\":\"dev-42\"}");
  EXPECT_EQ(claim.header.Get("Content-Type"), "application/json");
  auto reg = send("POST", "/v2/device/global/register", "{\"csr\":\"x\"}");
  EXPECT_EQ(reg.status_code, 409);
  EXPECT_EQ(send("GET", "/api/v3/vexo/g-1").body, "hook g-1");
  auto missing = send("GET", "/v1/unknown");
  EXPECT_EQ(missing.status_code, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not found\"}");

  // One entry for each request in sending order: claim, register, hook, unknown path. The
  // unmatched request is logged like the others.
  auto log = cloud.Log().All();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, "/v2/device/global/register");
  EXPECT_EQ(log[1].body, "{\"csr\":\"x\"}");
  EXPECT_EQ(log[1].status, 409);
  EXPECT_EQ(log[1].header.Get("Authorization"), "Bearer t0k3n");
  EXPECT_EQ(log[3].status, 404);
}

// Returns a PEM certificate request for a new P-256 key, signed with that key and naming cn as the
// subject. The private key is freed here, so a certificate made from the request can be inspected
// but not used to connect. The subject name belongs to req and is freed with it.
std::string MakeCSR(const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(b, req);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes must be copied into out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return out;
}

// The caller owns the result and frees it with X509_free; it is null when no certificate can be
// read.
X509* ParseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

TEST(CloudDoubleTest, SignsCertificateRequestsWithItsCA) {
  CloudDouble cloud;
  ASSERT_TRUE(cloud.Start());
  auto pem = cloud.PKI()->SignCSR(MakeCSR("dev-7"));
  ASSERT_TRUE(pem) << pem.error().What();
  X509* cert = ParseCert(*pem);
  X509* ca = ParseCert(cloud.PKI()->CAPem());
  ASSERT_TRUE(cert && ca);
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "dev-7");
  // This checks the signature alone, not the validity dates. X509_get0_pubkey lends the CA's key,
  // so it is not freed here.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca)), 1);
  X509_free(cert);
  X509_free(ca);

  auto bad = cloud.PKI()->SignCSR("not a request");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), HasSubstr("parse certificate request"));
}

}  // namespace
}  // namespace vexo::fakes
