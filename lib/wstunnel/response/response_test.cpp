/*
 * Exercises the answer frames as the tunnel would receive them. The writer tests build a
 * WSSResponseWriter over a Sink, whose callback keeps the frames handed over or refuses them, then
 * split the kept frames back into JSON header and payload for comparison. LogLines catches what
 * the writer logs, the only trace of a WriteHeader failure. The remaining tests cover Convert, the
 * program name and the JSON header that WireFormat writes by hand.
 */
#include "lib/wstunnel/response/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "lib/platform/gojson/gojson.h"
#include "lib/platform/httpwire/httpwire.h"
#include "tests/fakes/tunnel/tunnel_double.h"

namespace vexo::response {
namespace {

using ::testing::HasSubstr;

struct LogLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  logging::LoggerPtr log;
  LogLines() {
    log = logging::NewLineLogger(logging::Level::Debug, [l = lines](std::string_view s) { l->emplace_back(s); });
  }
  std::string Text() const {
    std::string t;
    for (auto& l : *lines) t += l;
    return t;
  }
};

// Collects the frames a writer hands over.
struct Sink {
  std::vector<std::string> frames;
  Error fail;
  ReplyCallback Callback() {
    // The callback points at this Sink, so the Sink must outlive the writer and stay where it is.
    // With fail set it returns that error and stores nothing.
    return [this](const Context&, std::string f) -> Result<void> {
      if (fail) return errors::Fail(fail);
      frames.push_back(std::move(f));
      return errors::Ok();
    };
  }
  tunnel::Frame At(size_t i) { return *tunnel::SplitFrame(frames.at(i)); }
};

request::Header Data(int64_t id) { return request::Header{id, "data", "", ""}; }

TEST(WSSResponseWriter, EachCallIsOneCompleteFrame) {
  Sink sink;
  LogLines logs;
  WSSResponseWriter w(Data(42), sink.Callback(), Context::Background(), logs.log);
  w.Headers().Set("Content-Type", "text/plain");
  auto n = w.Write("hello");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  ASSERT_EQ(sink.frames.size(), 1u);
  const std::string& raw = sink.frames[0];
  // The JSON header is 22 bytes, below 256, so the whole length sits in the second byte and the
  // first is 0.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), std::string(R"({"id":42,"msg":"data"})").size());
  auto f = sink.At(0);
  EXPECT_EQ(f.header, R"({"id":42,"msg":"data"})");
  // WireFormat adds the date to the writer's own headers, so it can be read back here and the
  // whole payload compared without knowing the clock.
  std::string date = w.Headers().Get("Date");
  EXPECT_THAT(date, ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC"))
      << date;
  EXPECT_EQ(f.payload, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\nContent-Type: text/plain\r\n"
                       "Date: " + date + "\r\nServer: vexo\r\n\r\nhello");

  // A status first and then a body: two frames with the same id, and the
  // headers added by the first frame stay the same in the second.
  Sink two;
  WSSResponseWriter w2(Data(7), two.Callback(), Context::Background(), logs.log);
  w2.WriteHeader(404);
  // Write does not take over the 404: its frame goes out with status 200, as checked below.
  ASSERT_TRUE(w2.Write("not here"));
  ASSERT_EQ(two.frames.size(), 2u);
  auto a = httpwire::ParseResponse(two.At(0).payload);
  auto b = httpwire::ParseResponse(two.At(1).payload);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(two.At(0).header, R"({"id":7,"msg":"data"})");
  EXPECT_EQ(two.At(1).header, R"({"id":7,"msg":"data"})");
  EXPECT_EQ(a->status, "404 Not Found");
  EXPECT_EQ(a->header.Get("Content-Length"), "0");
  EXPECT_EQ(a->body, "");
  EXPECT_EQ(b->status_code, 200);
  EXPECT_EQ(b->body, "not here");
  // The first frame put Date into the writer's headers and the second found it there, so the two
  // agree even when the clock moves on in between.
  EXPECT_EQ(a->header.Get("Date"), b->header.Get("Date"));
}

TEST(WSSResponseWriter, LengthAndRequiredHeaders) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> set;
    std::string want;  // payload with DATE for the generated date
  };
  // Content-Length follows the body: a false 99 for "abc" goes out as 3, an empty 200 gets 0, and
  // an empty 204 or 304 gets none. In the X-Evil value the carriage return and the line feed each
  // become a blank, so the text stays on one header line. 299 has no known reason phrase and gets
  // one made from the number.
  const Case cases[] = {
      {"empty 204 has no length", 204, "", {}, "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\nDate: DATE\r\nServer: vexo\r\n\r\n"},
      {"empty 200 says 0", 200, "", {}, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nDate: DATE\r\nServer: vexo\r\nContent-Length: 0\r\n\r\n"},
      {"304 has no length", 304, "", {}, "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\nDate: DATE\r\nServer: vexo\r\n\r\n"},
      {"own values are kept, false length and framing dropped",
       201,
       "abc",
       {{"Date", "yesterday"}, {"Server", "me"}, {"Connection", "close"}, {"Content-Length", "99"},
        {"Transfer-Encoding", "chunked"}, {"Trailer", "X"}},
       "HTTP/1.1 201 Created\r\nContent-Length: 3\r\nConnection: close\r\nDate: yesterday\r\nServer: me\r\n\r\nabc"},
      {"line breaks cannot start new header lines", 200, "", {{"X-Evil", "a\r\nInjected: 1"}},
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nDate: DATE\r\nServer: vexo\r\nX-Evil: a  Injected: 1\r\nContent-Length: 0\r\n\r\n"},
      {"unknown status", 299, "x", {}, "HTTP/1.1 299 status code 299\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\nDate: DATE\r\nServer: vexo\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    Sink sink;
    WSSResponseWriter w(Data(1), sink.Callback(), Context::Background(), nullptr);
    for (const auto& [k, v] : c.set) w.Headers().Set(k, v);
    auto n = w.FullWrite(c.status, c.body);
    ASSERT_TRUE(n) << c.name;
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(*n, sink.frames[0].size()) << c.name;
    std::string want = c.want;
    // The date is known only once the frame is built. Each pass replaces one DATE and the inserted
    // text holds none, so the loop ends; the case with its own date has no DATE and skips it.
    for (size_t at; (at = want.find("DATE")) != std::string::npos;) want.replace(at, 4, w.Headers().Get("Date"));
    EXPECT_EQ(sink.At(0).payload, want) << c.name;
  }
}

TEST(WSSResponseWriter, LegacyFramesCarryTheLiveStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, R"({"live_status": 2001})"}, {201, R"({"live_status": 2001})"},
                        {404, R"({"live_status": 4000})"}, {500, R"({"live_status": 4000})"},
                        // Only 200 and 201 count as done; other success codes do not.
                        {202, R"({"live_status": 4000})"}, {204, R"({"live_status": 4000})"}};
  for (const auto& c : cases) {
    Sink sink;
    WSSResponseWriter w(request::Header{9, "live", "c1", "2"}, sink.Callback(), Context::Background(), nullptr);
    // Neither this header nor the body "whatever" may show up: the payload is picked by the status
    // alone.
    w.Headers().Set("X-Ignored", "1");
    ASSERT_TRUE(w.FullWrite(c.status, "whatever"));
    EXPECT_EQ(sink.At(0).header, R"({"id":9,"msg":"live"})");
    EXPECT_EQ(sink.At(0).payload, c.body) << c.status;
  }
  // A header without an id answers with id 0.
  Sink sink;
  // The empty type is not "data", so this frame takes the legacy path too.
  WSSResponseWriter w(request::Header{}, sink.Callback(), Context::Background(), nullptr);
  w.WriteHeader(200);
  EXPECT_EQ(sink.At(0).header, R"({"id":0,"msg":""})");
}

TEST(WSSResponseWriter, FailedHandOverIsReported) {
  Sink sink;
  sink.fail = Error::New("websocket has closed response cannot be forwarded");
  LogLines logs;
  WSSResponseWriter w(Data(3), sink.Callback(), Context::Background(), logs.log);
  auto n = w.Write("x");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().What(),
            "failed to send response to websocket writer routing websocket has closed response cannot be forwarded");
  // Matching text alone would not prove this: Is holds because %w keeps the callback's error as
  // the cause.
  EXPECT_TRUE(n.error().Is(sink.fail));
  auto m = w.FullWrite(200, "x");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(sink.fail));
  w.WriteHeader(500);
  EXPECT_THAT(logs.Text(), HasSubstr("failed to send wire format response"));

  // A status that cannot be written is a build failure: nothing is handed over.
  Sink ok;
  WSSResponseWriter bad(Data(3), ok.Callback(), Context::Background(), logs.log);
  // The HTTP serializer rejects 1000, so WireFormat fails before the callback is reached; 42 below
  // fails the same way, but ends up in the log.
  auto r = bad.FullWrite(1000, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to marshal response failed to write response body: invalid status code 1000");
  bad.WriteHeader(42);
  EXPECT_THAT(logs.Text(), HasSubstr("failed to create wire format response"));
  EXPECT_TRUE(ok.frames.empty());
}

struct PlainWriter : http::ResponseWriter {
  http::Header h;
  http::Header& Headers() override { return h; }
  void WriteHeader(int) override {}
  Result<size_t> Write(std::string_view d) override { return d.size(); }
};

TEST(Convert, FindsOnlyTheTunnelWriter) {
  Sink sink;
  WSSResponseWriter w(Data(1), sink.Callback(), Context::Background(), nullptr);
  http::ResponseWriter& as_plain = w;
  auto c = Convert(as_plain);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, &w);
  PlainWriter p;
  auto e = Convert(p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "not of WSSResponseWriter type");
}

TEST(ProgramName, IsTheBaseNameOfTheStartPath) {
  SetProgramName("/usr/local/packages/agent/vexo-next");
  EXPECT_EQ(ProgramName(), "vexo-next");
  // The trailing slash has to go first; otherwise nothing would be left after the last one.
  SetProgramName("./bin/");
  EXPECT_EQ(ProgramName(), "bin");
  // The name is shared by the process and other tests expect "Server: vexo", so the default has to
  // be put back.
  SetProgramName("vexo");
  EXPECT_EQ(ProgramName(), "vexo");
}

// The frame's JSON header is written by hand; gojson::Marshal's text of the same
// object is what it must be, for any id and any message type.
TEST(WireFormat, HeaderIsMarshalsText) {
  // The cases take both ways of quoting: "data", "a b.c_d-e" and the empty type are copied between
  // quotes, while types with quotes, backslashes, control characters, angle brackets or bytes
  // beyond ASCII go through gojson::QuoteString. INT64_MIN gives the longest id, 20 characters.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "data"},         {-5, "live"},       {INT64_MAX, "a b.c_d-e"}, {INT64_MIN, ""},
      {1, "<b>&amp;"},     {2, "quo\"te\\"},  {3, "\x01\t\n"},       {4, "\xc3\xbcn\xc3\xaf"},
      {5, "bad\xff utf8"}, {6, "\xe2\x80\xa8"},
  };
  for (const auto& [id, type] : cases) {
    http::Header h;
    auto f = WireFormat(request::Header{id, type, "", ""}, 200, h, "x");
    ASSERT_TRUE(f) << type;
    auto frame = tunnel::SplitFrame(*f);
    ASSERT_TRUE(frame) << type;
    // ordered_json keeps keys in the order they are set, so "id" stands before "msg" as in the
    // frame.
    nlohmann::ordered_json want;
    want["id"] = id;
    want["msg"] = type;
    EXPECT_EQ(frame->header, gojson::Marshal(want)) << type;
  }
}

}  // namespace
}  // namespace vexo::response
