// The name-server client against the camera double's network settings API.
#include "src/infrastructure/dns/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/camera_network.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own camera double and a requester aimed at it. cam_ must be declared before
// net_, because net_ is constructed from it and members are destroyed in reverse order.
class DNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double is started before its URL is taken; a failure here ends SetUp and the test body
    // is not run.
    ASSERT_TRUE(cam_.Start());
    req_ = rigs::CameraRequester(cam_.URL());
  }
  fakes::CameraDouble cam_;
  fakes::CameraNetwork net_{cam_, fakes::CameraDouble::Access::Open};
  std::shared_ptr<requester::Requester> req_;
};

// Writes two servers and reads them back through the double, then checks the exact bytes sent for
// both calls.
TEST_F(DNSTest, SetThenReadBack) {
  auto set = SetDNSServer(Context::Background(), *req_, std::vector<std::string>{"1.1.1.1", "9.9.9.9"});
  ASSERT_TRUE(set) << set.error().What();
  auto got = GetDNSServers(Context::Background(), *req_);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_THAT(*got, ElementsAre("1.1.1.1", "9.9.9.9"));
  EXPECT_FALSE(net_.State().useDhcpResolverInfo);
  auto sent = cam_.Log().Find("POST", "/axis-cgi/network_settings.cgi");
  // Two calls so far, so index 0 is the write and index 1 the read.
  ASSERT_EQ(sent.size(), 2u);
  // Compared as whole text, which pins the key order and the newline after the body as well as the
  // values.
  EXPECT_EQ(sent[0].body,
            R"({"apiVersion":"1.0","method":"setResolverConfiguration","params":{"useDhcpResolverInfo":false,)"
            R"("staticNameServers":["1.1.1.1","9.9.9.9"]}})"
            "\n");
  EXPECT_EQ(sent[1].body, "{\"apiVersion\":\"1.0\",\"method\":\"getNetworkInfo\"}\n");
  // An absent list is sent as null.
  ASSERT_TRUE(SetDNSServer(Context::Background(), *req_, std::nullopt));
  // The log still holds the two earlier requests, so the null write is the last entry.
  EXPECT_THAT(cam_.Log().Find("POST", "/axis-cgi/network_settings.cgi").back().body,
              HasSubstr(R"("staticNameServers":null)"));
}

TEST_F(DNSTest, CameraFailuresGiveTheirErrors) {
  // One planted answer and the error text expected from it: method names the API call that gets
  // the answer, read picks GetDNSServers over SetDNSServer, and want need only be part of the
  // error.
  struct Case {
    const char* name;
    std::string method;
    fakes::Answer answer;
    bool read;
    std::string want;
  };
  // The rows cover each check in turn. For "set error" the status is 200 and the body decodes, so
  // only the check of the answer's own error fails, giving "2003 - Invalid parameter". For "read
  // wrong type" the number 1 stands where a string is needed, so decoding fails and the error
  // names the full path down to staticNameServers.
  const Case cases[] = {
      {"set 202", "setResolverConfiguration", fakes::Answer::Json("{}", 202), false,
       "network_settings.cgi unexpected status code 202 "},
      {"read 202", "getNetworkInfo", fakes::Answer::Json("{}", 202), true, "[GetDNSServers] unexpected status code 202 "},
      {"set error", "setResolverConfiguration",
       fakes::Answer::Json(R"({"error":{"code":2003,"message":"Invalid parameter"}})"), false,
       "network_settings.cgi error setting up DNS server; 2003 - Invalid parameter"},
      {"read error", "getNetworkInfo", fakes::Answer::Json(R"({"error":{"code":1,"message":"busy"}})"), true,
       "[GetDNSServers] error setting up DNS server; 1 - busy"},
      {"set 500", "setResolverConfiguration", fakes::Answer::Json("{}", 500), false,
       "network_settings.cgi failed to set DNS server configuration 500 : {}"},
      {"read not json", "getNetworkInfo", fakes::Answer::Json("{"), true,
       "[GetDNSServers] failed to set DNS server configuration decoding json response payload failed"},
      {"read wrong type", "getNetworkInfo",
       fakes::Answer::Json(R"({"data":{"system":{"resolver":{"staticNameServers":[1]}}}})"), true,
       "[GetDNSServers] failed to set DNS server configuration decoding json response payload failed: json: cannot "
       "unmarshal number into Go struct field Response.data.system.resolver.staticNameServers of type string"},
      {"read wrong level", "getNetworkInfo", fakes::Answer::Json(R"({"data":{"system":"x"}})"), true,
       "decoding json response payload failed: json: cannot unmarshal string into Go struct field Response.data.system "
       "of type dns.SystemInfo"},
      {"read wrong error", "getNetworkInfo", fakes::Answer::Json(R"({"error":{"message":5}})"), true,
       "decoding json response payload failed: json: cannot unmarshal number into Go struct field Response.error.message "
       "of type string"},
  };
  for (const auto& c : cases) {
    net_.SetAnswer(c.method, c.answer);
    // Both calls are reduced to a plain error, so one set of checks serves results of different
    // types.
    errors::Error err = c.read ? errors::ErrOf(GetDNSServers(Context::Background(), *req_))
                               : errors::ErrOf(SetDNSServer(Context::Background(), *req_,
                                                            std::vector<std::string>{"1.1.1.1"}));
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.What(), HasSubstr(c.want)) << c.name;
    // Takes the planted answer away again, so it can't affect later calls of the same method.
    net_.SetAnswer(c.method, std::nullopt);
  }
  // No list in the answer: an empty one.
  net_.SetAnswer("getNetworkInfo", fakes::Answer::Json(R"({"data":{}})"));
  // The walk through the answer stops at the absent "system" level without an error, so the call
  // succeeds.
  auto got = GetDNSServers(Context::Background(), *req_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace vexo::dns
