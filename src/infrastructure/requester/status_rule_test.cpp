#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/httplib/network/json_decode.h"
#include "src/infrastructure/requester/requester.h"
#include "src/interface/httperror/httperror.h"
#include "tests/fakes/camera_double.h"

namespace vexo::requester {
namespace status_rule {

using Access = fakes::CameraDouble::Access;

// How the requester judged one answer.
enum class Verdict { Success, UnexpectedStatus, HTTPError, DecodeError };

struct Case {
  const char* name;
  fakes::Answer answer;
  // The target under test, over the body and the decoded value of the case.
  std::function<Target(std::string* body, nlohmann::json* value)> target;
  Verdict verdict;
  std::string body;  // what a Raw target holds afterwards
};

Target RawOnly200(std::string* body, nlohmann::json*) { return Target::Raw(body).OnlyStatus(200); }
Target JSONOnly200(std::string*, nlohmann::json* value) { return Target::JSON(value).OnlyStatus(200); }
Target NothingOnly200(std::string*, nlohmann::json*) { return Target().OnlyStatus(200); }
Target JSONOnly202(std::string*, nlohmann::json* value) { return Target::JSON(value).OnlyStatus(202); }
Target JSONAnySuccess(std::string*, nlohmann::json* value) { return Target::JSON(value); }

// The one success rule of the camera requester: 200 to 399, narrowed to one status
// by a target that names it; a Raw target takes every answer's body either way.
TEST(RequesterStatusRule, TargetThatNamesAStatusAcceptsItAlone) {
  const Case cases[] = {
      {"raw 200", fakes::Answer::Text("a=1"), RawOnly200, Verdict::Success, "a=1"},
      {"raw 206", fakes::Answer::Text("part", 206), RawOnly200, Verdict::UnexpectedStatus, "part"},
      {"raw 302", fakes::Answer::Text("moved", 302), RawOnly200, Verdict::UnexpectedStatus, "moved"},
      // Outside 200-399 too, a Raw target's failure is the status, with the body kept.
      {"raw 404", fakes::Answer::Text("# Error: none", 404), RawOnly200, Verdict::UnexpectedStatus, "# Error: none"},
      {"json 200", fakes::Answer::Json("{\"v\":1}"), JSONOnly200, Verdict::Success, ""},
      {"json 202", fakes::Answer::Json("{\"v\":1}", 202), JSONOnly200, Verdict::UnexpectedStatus, ""},
      // Outside 200-399 the requester's own rule answers first.
      {"json 404", fakes::Answer::Json("{\"v\":1}", 404), JSONOnly200, Verdict::HTTPError, ""},
      // An answer that cannot be decoded fails as such, whatever its status.
      {"json 206 undecodable", fakes::Answer::Json("{", 206), JSONOnly200, Verdict::DecodeError, ""},
      {"nothing 200", fakes::Answer::Text("x"), NothingOnly200, Verdict::Success, ""},
      {"nothing 202", fakes::Answer::Text("x", 202), NothingOnly200, Verdict::UnexpectedStatus, ""},
      {"named 202, answered 200", fakes::Answer::Json("{\"v\":1}"), JSONOnly202, Verdict::UnexpectedStatus, ""},
      {"named 202, answered 202", fakes::Answer::Json("{\"v\":1}", 202), JSONOnly202, Verdict::Success, ""},
      {"any success 206", fakes::Answer::Json("{\"v\":1}", 206), JSONAnySuccess, Verdict::Success, ""},
  };
  fakes::CameraDouble cam;
  ASSERT_TRUE(cam.Start());
  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(cam.URL());
  cfg.Timeout = std::chrono::seconds(20);
  auto made = NewRequester(std::move(cfg));
  ASSERT_TRUE(made) << made.error().What();
  Requester& r = **made;
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "axis-cgi/case" + std::to_string(n++) + ".cgi";
    cam.On("GET", path, c.answer, Access::Open);
    std::string body;
    nlohmann::json value;
    Reply reply = r.Request(Context::Background(), "GET", r.URL({path}), std::nullopt, c.target(&body, &value));
    EXPECT_EQ(reply.Status, c.answer.status) << c.name;
    EXPECT_TRUE(reply.Answered) << c.name;
    EXPECT_EQ(devicerequester::UnexpectedStatus(reply), c.verdict == Verdict::UnexpectedStatus) << c.name;
    switch (c.verdict) {
      case Verdict::Success:
        EXPECT_FALSE(reply.Err) << c.name << ": " << reply.Err.What();
        break;
      case Verdict::UnexpectedStatus:
        EXPECT_EQ(reply.Err.What(), "unexpected status code " + std::to_string(c.answer.status)) << c.name;
        EXPECT_EQ(reply.Cause().What(), reply.Err.What()) << c.name;
        break;
      case Verdict::HTTPError:
        EXPECT_NE(reply.Err.As<httperror::Error>(), nullptr) << c.name << ": " << reply.Err.What();
        break;
      case Verdict::DecodeError:
        EXPECT_EQ(reply.Err.What().rfind("decoding json response payload failed: ", 0), 0u)
            << c.name << ": " << reply.Err.What();
        break;
    }
    EXPECT_EQ(body, c.body) << c.name;
  }
}

}  // namespace status_rule
}  // namespace vexo::requester
