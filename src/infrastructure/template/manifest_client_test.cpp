/*
 * Runs both manifest requests against a local cloud double over TLS, then checks the returned
 * result and, from the double's log, what was actually sent. The fixture starts the double, makes
 * its CA known through the environment and builds one executor for the test's calls. The base64
 * cases need no server and use a plain TEST.
 */
#include "src/infrastructure/template/manifest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/fakes/cloud_double.h"
#include "tests/fakes/manifest_routes.h"

namespace vexo::infrastructure_template {
namespace {

using ::testing::HasSubstr;

class ManifestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(cloud_.Start());
    // OpenSSL's variable for the trusted CA file; the double's certificate would not verify
    // without it. It is process-wide, so TearDown removes it.
    setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
    routes_ = std::make_unique<fakes::ManifestRoutes>(cloud_);
    // The inner quotes are part of an HTTP ETag and must come back unchanged in If-None-Match.
    routes_->SetManifest("device: {}\n", "\"etag-1\"");
    client_ = std::make_unique<network::Executor>(
        network::ExecutorOptions{.timeout = std::chrono::seconds(30), .max_body_bytes = 16 << 20});
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    cloud_.Stop();
  }

  // etag is taken by reference, so a test that passes one string for both arguments really hands
  // the client overlapping input and output.
  errors::Result<std::string> V3(const std::vector<std::string>& channels, const std::string& etag,
                                 std::string* etag_out) {
    return GetCloudManifestV3(Context::Background(), *client_, cloud_.URL(), "dev-1", channels, "tok", etag, etag_out);
  }

  // Declared first and so destroyed last, after the routes that were built on it.
  fakes::CloudDouble cloud_;
  std::unique_ptr<fakes::ManifestRoutes> routes_;
  std::unique_ptr<network::Executor> client_;
};

TEST_F(ManifestClientTest, V3SendsTokenETagAndChannels) {
  // The same field goes in and out, as the manifest manager keeps it.
  std::string etag = "stale";
  // Nothing goes in, so the request is unconditional, and "stale" must give way to the answer's
  // ETag.
  auto text = V3({}, "", &etag);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text, "device: {}\n");
  EXPECT_EQ(etag, "\"etag-1\"");

  // Here one string is both input and output. The client has to read it before clearing it, or the
  // second logged request would lack If-None-Match; after the 304 it holds the ETag again.
  auto again = V3({"a", "b"}, etag, &etag);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrManifestNotModified()));
  EXPECT_EQ(again.error().What(), "manifest not modified");
  EXPECT_EQ(etag, "\"etag-1\"");

  auto log = cloud_.Log().Find("GET", "/api/v3/devices/dev-1/manifest");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_FALSE(log[0].header.Has("If-None-Match"));
  EXPECT_EQ(log[0].raw_query, "");
  EXPECT_EQ(log[1].header.Get("If-None-Match"), "\"etag-1\"");
  // The comma is escaped, so both ids travel as one query value.
  EXPECT_EQ(log[1].raw_query, "channels=a%2Cb");
}

TEST_F(ManifestClientTest, V3Statuses) {
  std::string etag = "x";
  routes_->SetV3Status(502);
  auto bad_gateway = V3({}, "", &etag);
  ASSERT_FALSE(bad_gateway);
  EXPECT_TRUE(bad_gateway.error().Is(ErrBadGatewayStatus()));
  // The old "x" is gone although no ETag arrived: a failure must not leave one behind.
  EXPECT_EQ(etag, "");

  routes_->SetV3Status(404, "no manifest");
  auto missing = V3({}, "", &etag);
  ASSERT_FALSE(missing);
  // The answer's own text, "no manifest", does not appear; just the status does.
  EXPECT_EQ(missing.error().What(), "failed to pull manifestv3 got status code 404");
  EXPECT_EQ(missing.error().HttpStatus(), 404);

  // With the double stopped there is no status to report, only a connection error, whose wording
  // is left open below. TearDown calls Stop again, so Stop has to bear a second call.
  cloud_.Stop();
  auto down = V3({}, "", &etag);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().What(), ::testing::StartsWith("failed to pull manifestv3 got: "));
}

TEST_F(ManifestClientTest, V2SendsHashAndDecodesBase64) {
  routes_->SetManifest("device:\n  hash: \"{{ .env }}\"\n", "");
  auto text = GetCloudManifestV2(Context::Background(), *client_, cloud_.URL(), "dev-1", "tok", "", false);
  ASSERT_TRUE(text) << text.error().What();
  // The template action arrives as written, because fetching does not render.
  EXPECT_EQ(*text, "device:\n  hash: \"{{ .env }}\"\n");
  auto log = cloud_.Log().Find("GET", "/api/v2/manifest/dev-1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "skipCache=false");
  EXPECT_EQ(log[0].header.Get("Authorization"), "Bearer tok");
  // Asked separately, since an empty value alone would not prove that the header was sent.
  EXPECT_TRUE(log[0].header.Has("X-Config-Hash"));
  EXPECT_EQ(log[0].header.Get("X-Config-Hash"), "");
}

TEST_F(ManifestClientTest, V2Failures) {
  struct Case {
    int status;
    std::string error_text;
    std::string want;
  };
  // The 400 without a text ends as a bad gateway too, while the 403 keeps its text behind the
  // prefix.
  const Case cases[] = {
      {502, "upstream", "bad gateway status"},
      {400, "", "bad gateway status"},
      {403, "forbidden", "failed to pull manifestv2 got: forbidden"},
  };
  for (const auto& c : cases) {
    routes_->SetV2Status(c.status, c.error_text);
    auto r = GetCloudManifestV2(Context::Background(), *client_, cloud_.URL(), "dev-1", "tok", "h", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }

  // A second double without the manifest routes answers a text that is no base64.
  fakes::CloudDouble other;
  ASSERT_TRUE(other.Start());
  // The same client now talks to a double with its own CA, so the variable has to follow.
  setenv("SSL_CERT_FILE", other.CAFile().c_str(), 1);
  other.On("GET", fakes::cloud_paths::kManifestV2, fakes::Answer::Json(R"({"manifest":"not base64!"})"));
  // Decoding stops at the space, offset 3 of "not base64!".
  auto r = GetCloudManifestV2(Context::Background(), *client_, other.URL(), "dev-1", "tok", "h", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(),
              ::testing::StartsWith("failed to base64 decode manifest response got: illegal base64 data at input byte"));

  // A manifest that is no text fails the decoding of the answer.
  other.On("GET", fakes::cloud_paths::kManifestV2, fakes::Answer::Json(R"({"manifest":["Zm9v"]})"));
  // This fails one step earlier, while the JSON is read, hence the pull prefix and not the base64
  // one.
  auto list = GetCloudManifestV2(Context::Background(), *client_, other.URL(), "dev-1", "tok", "h", false);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().What(),
            "failed to pull manifestv2 got: json: cannot unmarshal array into Go struct field Response.manifest of type "
            "string");
}

TEST(Base64, StandardPaddedDecoding) {
  EXPECT_EQ(*DecodeStdBase64(""), "");
  EXPECT_EQ(*DecodeStdBase64("Zg=="), "f");
  EXPECT_EQ(*DecodeStdBase64("Zm8="), "fo");
  EXPECT_EQ(*DecodeStdBase64("Zm9v"), "foo");
  // The line break between the groups is skipped and yields no byte.
  EXPECT_EQ(*DecodeStdBase64("Zm9v\r\nYmFy"), "foobar");
  // "Zg" and "Zg=" end inside a group, "Z===" and "=Zm9" pad too early, "Zg==Zg==" goes on after
  // padding, and "Zm9v!" and "Zm-v" hold characters outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm-v", "=Zm9"}) {
    auto r = DecodeStdBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().What(), HasSubstr("illegal base64 data at input byte ")) << bad;
  }
}

}  // namespace
}  // namespace vexo::infrastructure_template
