/*
 * Sends the same requests over HTTPS to a DMS double mounted on a cloud double, first with
 * credentials it must refuse and then with the right one. The cloud is started first, because the
 * client needs its address and CA file. The double's own records are checked after each round,
 * which tells refused requests from accepted ones.
 */
#include "tests/fakes/cloud_dms.h"

#include <gtest/gtest.h>

#include "lib/platform/http/client.h"

namespace vexo::fakes {
namespace {

// Given the token it expects, the DMS answers every other credential 401 on each
// of its routes and keeps nothing of the requests it refused.
TEST(DMSDoubleTest, RefusesAnyButTheExpectedBearerToken) {
  CloudDouble cloud;
  ASSERT_TRUE(cloud.Start());
  DMSDouble::Options o;
  o.authorize = [](const std::string& token) { return token == "right-token"; };
  DMSDouble dms(cloud, o);

  http::ClientOptions co;
  co.transport_options.tls.ca_file = cloud.CAFile();
  http::Client c(co);
  auto send = [&](const std::string& method, const std::string& path, const std::string& authorization) {
    auto req = http::NewRequest(Context::Background(), method, cloud.URL() + path, "{\"n\":1}");
    if (!authorization.empty()) req->header.Set("Authorization", authorization);
    auto r = c.Do(*req);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : http::Response{};
  };

  struct Route {
    const char* method;
    const char* path;
    int accepted;
  };
  const Route routes[] = {
      {"POST", "/v1/k3kdev/", 201},
      {"POST", "/v1/device/g-1/capabilities", 204},
      {"GET", "/v1/device/g-1/channels", 200},
  };
  // Near misses: no header at all, a wrong token, a longer one that begins with the right token,
  // an empty one, another scheme, and the right token without a scheme.
  const char* refused[] = {"", "Bearer wrong-token", "Bearer right-token2", "Bearer ", "Basic right-token",
                           "right-token"};
  for (const auto& route : routes) {
    for (const char* authorization : refused) {
      auto r = send(route.method, route.path, authorization);
      EXPECT_EQ(r.status_code, 401) << route.path << " with \"" << authorization << "\"";
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}") << route.path << " with \"" << authorization << "\"";
    }
  }
  EXPECT_TRUE(dms.Devices().empty());
  EXPECT_TRUE(dms.Capabilities().empty());
  EXPECT_EQ(dms.ChannelRequests(), 0);

  for (const auto& route : routes) {
    EXPECT_EQ(send(route.method, route.path, "Bearer right-token").status_code, route.accepted) << route.path;
  }
  // send puts the same body on the GET too, so a single entry here and in Capabilities shows that
  // the channels request adds to neither list.
  EXPECT_EQ(dms.Devices(), std::vector<std::string>{"{\"n\":1}"});
  EXPECT_EQ(dms.Capabilities(), std::vector<std::string>{"{\"n\":1}"});
  EXPECT_EQ(dms.ChannelRequests(), 1);
}

}  // namespace
}  // namespace vexo::fakes
