// The NTP and name-server clients against the camera double's settings APIs.
#include "src/infrastructure/ntp/ntp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/camera_network.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::ntp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test its own camera double with the network settings API attached, and a requester
// pointed at it.
class NTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null req_.
    ASSERT_TRUE(cam_.Start());
    req_ = rigs::CameraRequester(cam_.URL());
  }
  fakes::CameraDouble cam_;
  // Declared after cam_ because it is built from it; members are destroyed in reverse order, so
  // net_ goes first.
  fakes::CameraNetwork net_{cam_, fakes::CameraDouble::Access::Open};
  std::shared_ptr<requester::Requester> req_;
};

// Writes two servers and reads them back through the double, then compares the raw request bodies.
TEST_F(NTPTest, SetThenReadBack) {
  auto set = SetNTPServers(Context::Background(), *req_, std::vector<std::string>{"ntp1.example", "ntp2.example"});
  ASSERT_TRUE(set) << set.error().What();
  auto got = GetNTPServersAndSync(Context::Background(), *req_);
  ASSERT_TRUE(got) << got.error().What();
  // ElementsAre also checks the order, so the servers must come back as they were given.
  EXPECT_THAT(got->first, ElementsAre("ntp1.example", "ntp2.example"));
  EXPECT_TRUE(got->second);
  // Looks into the double's own state: the read above would return the static list for any source
  // but DHCP.
  EXPECT_EQ(net_.State().serversSource, "static");

  // The bodies as sent: only the read carries "context".
  auto sent = cam_.Log().Find("POST", "/axis-cgi/ntp.cgi");
  // Index 0 is the set call and index 1 the read, in the order they were made.
  ASSERT_EQ(sent.size(), 2u);
  // The comparison is byte for byte, so member order and the closing newline count. Reordering the
  // assignments in SetNTPServers breaks it.
  EXPECT_EQ(sent[0].body,
            R"({"apiVersion":"1.0","method":"setNTPClientConfiguration","params":{"enabled":true,)"
            R"("serversSource":"static","staticServers":["ntp1.example","ntp2.example"]}})"
            "\n");
  EXPECT_EQ(sent[1].body, "{\"apiVersion\":\"1.0\",\"context\":\"\",\"method\":\"getNTPInfo\"}\n");
  EXPECT_EQ(sent[1].header.Get("Content-Type"), "application/json");
}

// Both lists are filled with different names, so the result shows which one was chosen: "DHCP"
// must give dhcp.example, and an empty source static.example.
TEST_F(NTPTest, ServersBySource) {
  struct Case {
    std::string source;
    std::vector<std::string> advertised;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"DHCP", {"dhcp.example"}, {"dhcp.example"}},
      {"dhcp", {}, {}},  // no advertised servers: an empty list, no error
      {"static", {"dhcp.example"}, {"static.example"}},
      {"", {"dhcp.example"}, {"static.example"}},
  };
  for (const auto& c : cases) {
    fakes::NetworkState s;
    s.serversSource = c.source;
    s.staticServers = {"static.example"};
    s.advertisedServers = c.advertised;
    // The clock is reported as unsynchronised here, the opposite of what SetThenReadBack expects,
    // so both values of the flag are covered.
    s.synced = false;
    // The whole state is replaced on each pass, so no case sees the servers of the one before.
    net_.SetState(s);
    auto got = GetNTPServersAndSync(Context::Background(), *req_);
    ASSERT_TRUE(got) << c.source << ": " << got.error().What();
    EXPECT_EQ(got->first, c.want) << c.source;
    EXPECT_FALSE(got->second);
  }
}

// Plants one canned answer per case and checks the wording of the resulting error. The cases cover
// bad status codes, bodies that are not JSON, members of the wrong type, and errors the camera
// reports inside a well-formed answer.
TEST_F(NTPTest, CameraFailuresGiveTheirErrors) {
  struct Case {
    const char* name;
    std::string method;
    fakes::Answer answer;
    // Must agree with method above: an answer planted for one method does not serve the other
    // call.
    bool read;  // getNTPInfo, else the set call
    std::string want;
  };
  // Json takes an optional status; the cases that leave it out are answered with 200, as the
  // "[Code=200]" texts show.
  const Case cases[] = {
      {"read 500", "getNTPInfo", fakes::Answer::Json("{}", 500), true,
       "failed to get NTP info via Vapix API [Code=500]: 500 : {}"},
      {"read not json", "getNTPInfo", fakes::Answer::Json("<html>"), true,
       "failed to get NTP info via Vapix API [Code=200]: decoding json response payload failed"},
      {"read wrong type", "getNTPInfo",
       fakes::Answer::Json(R"({"data":{"client":{"staticServers":"ntp.example"}}})"), true,
       "failed to get NTP info via Vapix API [Code=200]: decoding json response payload failed: json: cannot unmarshal "
       "string into Go struct field NTPInfoResponse.data.client.staticServers of type []string"},
      {"read wrong level", "getNTPInfo", fakes::Answer::Json(R"({"data":{"client":[]}})"), true,
       "decoding json response payload failed: json: cannot unmarshal array into Go struct field "
       "NTPInfoResponse.data.client of type ntp.NTPClientInfo"},
      {"set wrong code", "setNTPClientConfiguration", fakes::Answer::Json(R"({"error":{"code":"2003"}})"), false,
       "failed to set ntp server configuration decoding json response payload failed: json: cannot unmarshal string "
       "into Go struct field Response.error.code of type int"},
      {"read 202", "getNTPInfo", fakes::Answer::Json("{}", 202), true,
       "failed to get NTP info via Vapix API [Code=202]: unexpected status code 202"},
      {"set error member", "setNTPClientConfiguration",
       fakes::Answer::Json(R"({"error":{"code":2003,"message":"Invalid parameter"}})"), false,
       "server error setting ntp server: 2003 - Invalid parameter"},
      {"set message only", "setNTPClientConfiguration", fakes::Answer::Json(R"({"error":{"code":0,"message":"x"}})"),
       false, "server error setting ntp server: 0 - x"},
      {"set 503", "setNTPClientConfiguration", fakes::Answer::Json("busy", 503), false,
       "failed to set ntp server configuration 503 : busy"},
  };
  for (const auto& c : cases) {
    net_.SetAnswer(c.method, c.answer);
    errors::Error err;
    if (c.read) {
      err = errors::ErrOf(GetNTPServersAndSync(Context::Background(), *req_));
    } else {
      // The server name is arbitrary, since the planted answer decides the outcome.
      err = errors::ErrOf(SetNTPServers(Context::Background(), *req_, std::vector<std::string>{"a"}));
    }
    // A set error converts to true, so this stops the test if the call succeeded.
    ASSERT_TRUE(err) << c.name;
    // A substring is enough because some cases give only part of the message: "read wrong level"
    // leaves out the leading "failed to get NTP info" text.
    EXPECT_THAT(err.What(), HasSubstr(c.want)) << c.name;
    // Withdraws the planted answer so that it cannot carry over into a later case.
    net_.SetAnswer(c.method, std::nullopt);
  }
  // A set answer with code 0 and no message is a success.
  net_.SetAnswer("setNTPClientConfiguration", fakes::Answer::Json(R"({"error":{"code":0,"message":""}})"));
  // An error member that is present but holds 0 and an empty text must not count as a failure,
  // which is why SetNTPServers tests the values and not the member's presence.
  EXPECT_TRUE(SetNTPServers(Context::Background(), *req_, std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace vexo::ntp
