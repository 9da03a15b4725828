/*
 * Drives Discover and Once against a scripted camera and checks the list they give, the request
 * they send and the error text on failure. The tests on the fixture script the answer through
 * config_, then make the call with req_, then look at the request log of cam_. A scripted answer
 * stays in force until it is replaced or cleared, so the order of these steps matters within a
 * test. The last test works without the fixture, on a bare socket, because it needs a peer that
 * never answers.
 */
#include "src/infrastructure/apidiscovery/apidiscovery.h"

#include <future>

#include <gtest/gtest.h>

#include "tests/support/rigs/camera_rig.h"
#include "src/logger/logger.h"
#include "tests/support/loopback.h"

namespace vexo::apidiscovery {
namespace {

using DiscoverTest = rigs::CameraRig;

TEST_F(DiscoverTest, ListKeepsOrderAndDuplicatesLaterEntryWins) {
  // Three entries under two ids: the list must keep all three, while a lookup of "optics-control"
  // has to choose between versions 1.0 and 2.1.
  config_.SetAPIs({{"param-cgi", "1.0", "Parameter", "https://doc/param"},
                   {"optics-control", "1.0", "Optics", "https://doc/optics-1"},
                   {"optics-control", "2.1", "Optics", "https://doc/optics-2"}});
  auto d = Discover(Context::Background(), *req_);
  ASSERT_TRUE(d) << d.error().What();
  const auto& all = (*d)->AllAPIs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (DiscoveredAPI{"param-cgi", "1.0", "Parameter", "https://doc/param"}));
  EXPECT_EQ(all[1].Version, "1.0");
  EXPECT_EQ(all[2].Version, "2.1");
  EXPECT_TRUE((*d)->HasAPI("optics-control"));
  EXPECT_FALSE((*d)->HasAPI("Optics-Control"));
  auto api = (*d)->GetAPI("optics-control");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Version, "2.1");
  // Writing to the returned copy must not reach the shared list, so the next lookup still gives
  // 2.1.
  api->Version = "changed";
  EXPECT_EQ((*d)->GetAPI("optics-control")->Version, "2.1");
  EXPECT_FALSE((*d)->GetAPI("ptz").has_value());

  // One call can leave more than one POST in the log, since requests answered with 401 are logged
  // too. The last one is the request to examine.
  auto log = cam_.Log().Find("POST", "/axis-cgi/apidiscovery.cgi");
  ASSERT_FALSE(log.empty());
  // The body is compared byte for byte, with the newline at its end.
  EXPECT_EQ(log.back().body, "{\"apiVersion\":\"1.0\",\"method\":\"getApiList\"}\n");
  EXPECT_EQ(log.back().header.Get("Content-Type"), "application/json");
}

TEST_F(DiscoverTest, FailuresAndEmptyLists) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string error;  // empty: success with an empty registry
  };
  const std::vector<Case> cases = {
      {"error member despite 200", [&] { config_.SetDiscoveryError(std::pair{7, "bad method"}); },
       "api discovery error 7: bad method"},
      {"empty list", [&] { config_.SetAPIs({}); }, ""},
      {"no list member",
       [&] { config_.FailWith(fakes::CameraConfig::kDiscovery, fakes::Answer::Json(R"({"apiVersion":"1.0","data":{}})")); },
       ""},
      {"server error",
       [&] { config_.FailWith(fakes::CameraConfig::kDiscovery, fakes::Answer::Text("broken", 500)); },
       "api discovery request failed: 500 : broken"},
      {"garbage", [&] { config_.FailWith(fakes::CameraConfig::kDiscovery, fakes::Answer::Json("{not json")); },
       "api discovery request failed: decoding json response payload failed:"},
      // A list the camera got wrong yields no registry rather than one with empty ids.
      {"entry that is no object",
       [&] { config_.FailWith(fakes::CameraConfig::kDiscovery, fakes::Answer::Json(R"({"data":{"apiList":["param-cgi"]}})")); },
       "api discovery request failed: decoding json response payload failed: json: cannot unmarshal string into Go "
       "struct field getApiListResponse.data.apiList of type apidiscovery.apiEntry"},
      {"id of another type",
       [&] {
         // The first entry is well formed and the second has a number as its id. One bad entry
         // fails the whole call; the good one is not kept.
         config_.FailWith(fakes::CameraConfig::kDiscovery,
                          fakes::Answer::Json(R"({"data":{"apiList":[{"id":"param-cgi"},{"id":7,"version":"1.0"}]}})"));
       },
       "api discovery request failed: decoding json response payload failed: json: cannot unmarshal number into Go "
       "struct field getApiListResponse.data.apiList.id of type string"},
      {"version of another type",
       [&] {
         // The version 1.0 is a JSON number here, and it is refused instead of being turned into
         // text.
         config_.FailWith(fakes::CameraConfig::kDiscovery,
                          fakes::Answer::Json(R"({"data":{"apiList":[{"id":"param-cgi","version":1.0}]}})"));
       },
       "api discovery request failed: decoding json response payload failed: json: cannot unmarshal number into Go "
       "struct field getApiListResponse.data.apiList.version of type string"},
      {"list that is no list",
       [&] { config_.FailWith(fakes::CameraConfig::kDiscovery, fakes::Answer::Json(R"({"data":{"apiList":{}}})")); },
       "api discovery request failed: decoding json response payload failed: json: cannot unmarshal object into Go "
       "struct field getApiListResponse.data.apiList of type []apidiscovery.apiEntry"},
      {"error code of another type",
       [&] {
         // The code is the string "7", so decoding fails before the error object can be reported.
         // The message therefore begins with "api discovery request failed" and not with "api
         // discovery error 7".
         config_.FailWith(fakes::CameraConfig::kDiscovery,
                          fakes::Answer::Json(R"({"error":{"code":"7","message":"bad method"}})"));
       },
       "api discovery request failed: decoding json response payload failed: json: cannot unmarshal string into Go "
       "struct field getApiListResponse.error.code of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both kinds of scripted failure are cleared before the case installs its own; otherwise the
    // answer of the case before would carry over, for instance into a case that expects success.
    config_.SetDiscoveryError(std::nullopt);
    config_.ClearFailure(fakes::CameraConfig::kDiscovery);
    c.script();
    auto d = Discover(Context::Background(), *req_);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().What();
      // An empty or absent list is a success: the registry exists and has no entries, which
      // differs from the failures below, where there is no registry.
      EXPECT_TRUE((*d)->AllAPIs().empty());
      EXPECT_FALSE((*d)->HasAPI("param-cgi"));
    } else {
      ASSERT_FALSE(d);
      // The expected text is compared as a prefix, so a case may stop where the parser's own
      // wording starts, as "garbage" does. A message shorter than the expected text still fails,
      // because substr then gives all of it.
      EXPECT_EQ(d.error().What().substr(0, c.error.size()), c.error);
    }
  }
}

// Start-up's shared list: asked once; a failure is logged and stays absent.
TEST_F(DiscoverTest, OnceAsksTheCameraOnce) {
  config_.SetAPIs({{"param-cgi", "1.0", "Parameter", ""}});
  Once shared;
  auto first = shared.Get(Context::Background(), *req_);
  ASSERT_TRUE(first);
  // Comparing the pointers shows that both calls give the same object, not just two lists with
  // equal contents.
  EXPECT_EQ(shared.Get(Context::Background(), *req_), first);
  EXPECT_TRUE(first->HasAPI("param-cgi"));

  // The camera changes its answer only now. A new Once is needed to see it, because the first has
  // already made its one call.
  config_.SetDiscoveryError(std::pair{3, "busy"});
  logger::Capture cap;
  Once failing;
  EXPECT_FALSE(failing.Get(Context::Background(), *req_));
  EXPECT_FALSE(failing.Get(Context::Background(), *req_));
  EXPECT_NE(cap.Text().find("api discovery failed"), std::string::npos);
  // Requests answered with 401 are left out, as they are refused attempts and not discoveries.
  // Four calls of Get have been made by now, two on each Once, so the expected 2 is one request
  // per object.
  size_t asked = 0;
  for (const auto& r : cam_.Log().Find("POST", "/axis-cgi/apidiscovery.cgi")) asked += r.status != 401;
  EXPECT_EQ(asked, 2u);

  // A list with an entry of the wrong shape is no list: the users get none and
  // take their rule for a missing registry.
  config_.SetDiscoveryError(std::nullopt);
  // The first entry is valid and the second is an array. The log capture from above is still
  // active and collects this failure too.
  config_.FailWith(fakes::CameraConfig::kDiscovery,
                   fakes::Answer::Json(R"({"data":{"apiList":[{"id":"param-cgi"},[]]}})"));
  Once malformed;
  EXPECT_FALSE(malformed.Get(Context::Background(), *req_));
  EXPECT_NE(cap.Text().find("cannot unmarshal array into Go struct field getApiListResponse.data.apiList"),
            std::string::npos)
      << cap.Text();
}

// A camera that accepts the connection and never answers: the discovery's own
// bound ends the call although the requester would wait longer.
TEST(Discover, SilentCameraEndsAtTheBound) {
  support::HeldSocket silent(true);
  ASSERT_TRUE(silent.ok());
  // The requester alone would wait two minutes.
  auto req = rigs::CameraRequester("http://" + silent.HostPort(), {.timeout = std::chrono::seconds(120), .user = rigs::kRigUser, .password = rigs::kRigPassword});
  // The call runs on its own thread so that the test can stop waiting after 20 s. The bound of 200
  // ms lies far below that, and the requester's 120 s far above.
  auto pending = std::async(std::launch::async,
                            [&] { return Discover(Context::Background(), *req, std::chrono::milliseconds(200)); });
  // The result of the wait is taken before the socket is closed, because closing it would also end
  // the call and hide a bound that did not work.
  const bool ended = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  silent.Close();  // resets the waiting connection, so a call still running ends too
  auto d = pending.get();
  // Checked after Close and get: a future from std::async blocks in its destructor, so leaving the
  // test earlier could wait for the requester's two minutes.
  ASSERT_TRUE(ended) << "discovery did not end by its bound";
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Contains("api discovery request failed: ")) << d.error().What();
  // This text shows that the deadline ended the call, and not the reset of the connection.
  EXPECT_TRUE(d.error().Contains("context deadline exceeded")) << d.error().What();
}

}  // namespace
}  // namespace vexo::apidiscovery
