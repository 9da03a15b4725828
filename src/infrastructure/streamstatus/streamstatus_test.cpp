/*
 * Runs GetAllStreams against the fake camera of the rig. One test checks how the JSON fields map
 * to Stream and which request body is sent; the other goes through a table of answers, good and
 * bad, and compares the stream count or the error text.
 */
#include "src/infrastructure/streamstatus/streamstatus.h"

#include <gtest/gtest.h>

#include "tests/support/rigs/camera_rig.h"

namespace vexo::streamstatus {
namespace {

using Rig = rigs::CameraRig;

TEST_F(Rig, StreamsAreListed) {
  // The first stream sets every field of Stream plus an unknown one, which must be ignored. The
  // second sets just two, to show that missing fields are accepted.
  analytics_.SetStreams(nlohmann::json::parse(R"([
    {"destination_address":"10.0.0.2","destination_port":5000,"direction":"outgoing","encrypted":true,"id":3,
     "media":"video","mime":"video/h264","multicast":false,"path":"/axis-media/media.amp","source_address":"10.0.0.1",
     "source_port":554,"state":"playing","stream_protocol":"rtsp","transport_protocol":"tcp","user_agent":"vlc",
     "extra":"ignored"},
    {"direction":"outgoing","media":"audio"}])"));
  auto s = GetAllStreams(Context::Background(), *req_);
  ASSERT_TRUE(s) << s.error().What();
  ASSERT_EQ(s->size(), 2u);
  // The values are matched to the fields by position, so they must follow the order in which
  // Stream declares them.
  EXPECT_EQ((*s)[0], (Stream{"10.0.0.2", 5000, "outgoing", true, 3, "video", "video/h264", false,
                             "/axis-media/media.amp", "10.0.0.1", 554, "playing", "rtsp", "tcp", "vlc"}));
  EXPECT_EQ((*s)[1].Media, "audio");
  auto log = cam_.Log().Find("POST", "/axis-cgi/streamstatus.cgi");
  ASSERT_FALSE(log.empty());
  // Compared byte for byte, so the key order and the closing newline are part of what is checked.
  EXPECT_EQ(log.back().body, "{\"apiVersion\":\"1.0\",\"method\":\"getAllStreams\"}\n");
}

TEST_F(Rig, StreamStatusAnswers) {
  struct Case {
    std::string name;
    std::optional<fakes::Answer> answer;  // none: the API is missing (404)
    std::string error;                    // empty: success
    size_t streams = 0;
  };
  // A null error counts as no error, a missing data object as an empty list, and a null stream as
  // a record with default values. A value of the wrong kind fails the whole answer, even when the
  // other fields of that stream are fine.
  const std::vector<Case> cases = {
      {"missing API", std::nullopt, "streamstatus getAllStreams request failed: 404 : Not Found\n"},
      {"error object", fakes::Answer::Json(R"({"error":{"code":4,"message":"no"}})"), "streamstatus API error 4: no"},
      {"error null", fakes::Answer::Json(R"({"error":null,"data":{"streams":[{"id":1}]}})"), "", 1},
      {"no data", fakes::Answer::Json(R"({"apiVersion":"1.0"})"), "", 0},
      {"garbage", fakes::Answer::Json("[1,"), "streamstatus getAllStreams request failed: decoding json response payload failed: "},
      {"null stream", fakes::Answer::Json(R"({"data":{"streams":[null,{"id":2,"encrypted":true}]}})"), "", 2},
      {"stream of the wrong kind", fakes::Answer::Json(R"({"data":{"streams":["rtsp"]}})"),
       "streamstatus getAllStreams request failed: decoding json response payload failed: json: cannot unmarshal "
       "string into Go struct field getAllStreamsResponse.data.streams of type streamstatus.Stream"},
      {"port of the wrong kind", fakes::Answer::Json(R"({"data":{"streams":[{"id":1,"source_port":"554"}]}})"),
       "streamstatus getAllStreams request failed: decoding json response payload failed: json: cannot unmarshal "
       "string into Go struct field getAllStreamsResponse.data.streams.source_port of type int"},
      {"error code of the wrong kind", fakes::Answer::Json(R"({"error":{"code":"4"}})"),
       "streamstatus getAllStreams request failed: decoding json response payload failed: json: cannot unmarshal "
       "string into Go struct field getAllStreamsResponse.error.code of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake camera is shared by all cases, so availability and the forced answer are set anew
    // for each one; otherwise an answer from the case before would carry over.
    analytics_.SetStreamStatusAvailable(c.answer.has_value());
    analytics_.ClearFailure(fakes::CameraAnalytics::kStreams);
    if (c.answer) analytics_.FailWith(fakes::CameraAnalytics::kStreams, *c.answer);
    auto s = GetAllStreams(Context::Background(), *req_);
    if (c.error.empty()) {
      // A failed ASSERT leaves the test function, so the cases after it do not run; the trace
      // above names the case that stopped it.
      ASSERT_TRUE(s) << s.error().What();
      EXPECT_EQ(s->size(), c.streams);
    } else {
      ASSERT_FALSE(s);
      // Only the start is compared, so the "garbage" case does not depend on the JSON parser's own
      // wording after the prefix.
      EXPECT_EQ(s.error().What().substr(0, c.error.size()), c.error);
    }
    if (!c.answer) {
      EXPECT_EQ(s.error().HttpStatus(), 404) << "the HTTP error stays the cause";
    }
  }
}

}  // namespace
}  // namespace vexo::streamstatus
