#include "src/util/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/platform/http/client.h"
#include "tests/fakes/cloud_double.h"

namespace vexo::util {
namespace {

errors::Result<http::Response> Get(const std::shared_ptr<http::RoundTripper>& transport, const std::string& url) {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(20);
  opts.transport = transport;
  http::Client client(opts);
  auto req = http::NewRequest(Context::Background(), "GET", url);
  if (!req) return errors::Fail(req.error());
  return client.Do(*req);
}

// A TLS server on a loopback address other than 127.0.0.1, with a certificate from a
// CA that nothing trusts.
TEST(LoopbackAwareTransport, SkipsVerificationOnlyWhereAllowed) {
  unsetenv("SSL_CERT_FILE");
  fakes::CloudDouble::Options o;
  o.addr = "127.0.0.12:0";
  fakes::CloudDouble cloud(o);
  ASSERT_TRUE(cloud.Start());
  cloud.On("GET", "/v1/device/config", fakes::Answer::Json("{}"));
  std::string url = "https://" + cloud.Addr() + "/v1/device/config";

  auto loopback = Get(LoopbackAwareTransport(), url);
  ASSERT_TRUE(loopback) << loopback.error().What();
  EXPECT_EQ(loopback->status_code, 200);

  auto camera_https = Get(VapixTransport(true), url);
  ASSERT_TRUE(camera_https) << camera_https.error().What();

  // The default transport keeps verification, so the untrusted certificate fails.
  auto verifying = Get(VapixTransport(false), url);
  EXPECT_FALSE(verifying);
}

}  // namespace
}  // namespace vexo::util
