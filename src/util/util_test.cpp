/*
 * Checks what WriteMessage sends, and which failures it and CloseOrLog log. Recorders take the
 * place of the response writer: the plain one keeps status, headers and body apart, while
 * FullRecorder also offers FullWrite and so leads WriteMessage down its other branch. A Capture
 * made before the calls collects the log text that the checks then search.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/logger/logger.h"
#include "src/util/close.h"
#include "src/util/write_message.h"
#include "tests/support/response_recorder.h"

namespace vexo::util {
namespace {

using Recorder = support::ResponseRecorder;

// A tunnel-like writer: whole answers only.
struct FullRecorder : Recorder, http::FullWriter {
  std::vector<std::pair<int, std::string>> frames;
  bool fail_full = false;
  errors::Result<size_t> FullWrite(int status, std::string_view b) override {
    if (fail_full) return errors::Fail(errors::Error::New("tunnel closed"));
    frames.emplace_back(status, std::string(b));
    // WriteMessage looks only at success or failure, so the count returned here does not affect
    // these tests.
    return b.size() + 10;
  }
};

TEST(WriteMessage, BodyForm) {
  struct Case {
    int status;
    std::string message;
    std::string body;
  };
  // The last message holds quotes, a backslash, a newline and angle brackets. The first three
  // kinds must come out escaped, while the brackets stay as they are because HTML escaping is off.
  const Case cases[] = {
      {200, "{\"ok\":true}", "{\"ok\":true}"},
      {429, "", "{\"message\": \"\"}"},
      {400, "bad \"name\"\\\n<x>", "{\"message\": \"bad \\\"name\\\"\\\\\\n<x>\"}"},
  };
  for (const auto& c : cases) {
    Recorder w;
    WriteMessage(w, c.status, c.message);
    EXPECT_EQ(w.statuses, std::vector<int>{c.status});
    EXPECT_EQ(w.body, c.body);
    // A 200 body is the bare message and need not be JSON. The wrapped ones are parsed back to
    // show that escaping loses nothing.
    if (c.status != 200) {
      auto parsed = nlohmann::json::parse(w.body);
      EXPECT_EQ(parsed.at("message"), c.message);
    }
    EXPECT_FALSE(w.header.Has("Content-Type"));
  }
}

TEST(WriteMessage, FullWriterGetsOneCallWithoutHeaders) {
  HeaderMap headers{{"x-trace", {"a", "b"}}};
  FullRecorder tunnel;
  WriteMessage(tunnel, 404, &headers, "no such channel");
  ASSERT_EQ(tunnel.frames.size(), 1u);
  EXPECT_EQ(tunnel.frames[0].first, 404);
  EXPECT_EQ(tunnel.frames[0].second, "{\"message\": \"no such channel\"}");
  // Nothing recorded here shows that the plain path did not run as well after the frame was sent.
  EXPECT_TRUE(tunnel.statuses.empty());
  EXPECT_TRUE(tunnel.body.empty());
  EXPECT_FALSE(tunnel.header.Has("X-Trace"));

  Recorder plain;
  WriteMessage(plain, 200, &headers, "ok");
  // Of the two values given, only the first is sent.
  EXPECT_EQ(plain.header.Values("X-Trace"), std::vector<std::string>{"a"});
  EXPECT_EQ(plain.body, "ok");
}

TEST(WriteMessage, FailuresAreLogged) {
  logger::Capture capture;
  FullRecorder tunnel;
  // Each writer fails in its own way, so both error branches of WriteMessage are reached.
  tunnel.fail_full = true;
  WriteMessage(tunnel, 200, "x");
  Recorder plain;
  plain.fail_write = errors::Error::New("broken pipe");
  WriteMessage(plain, 200, "x");
  std::string text = capture.Text();
  EXPECT_NE(text.find("failed to write WebSocket response"), std::string::npos) << text;
  EXPECT_NE(text.find("tunnel closed"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to write HTTP response"), std::string::npos) << text;
  EXPECT_NE(text.find("broken pipe"), std::string::npos) << text;
}

TEST(CloseOrLog, LogsOnlyFailures) {
  struct Closer {
    errors::Result<void> result;
    int calls = 0;
    errors::Result<void> Close() {
      ++calls;
      return result;
    }
  };
  logger::Capture capture;
  Closer good{errors::Ok()};
  CloseOrLog(good, "Good.close");
  Closer bad{errors::Fail(errors::Error::New("fsync failed"))};
  CloseOrLog(bad, "Requester.request");
  EXPECT_EQ(good.calls, 1);
  EXPECT_EQ(bad.calls, 1);
  auto lines = capture.Lines();
  // Two closes but one line: the successful close must stay silent.
  ASSERT_EQ(lines.size(), 1u) << capture.Text();
  EXPECT_NE(lines[0].find("error while closing resource"), std::string::npos);
  EXPECT_NE(lines[0].find("Requester.request"), std::string::npos);
  EXPECT_NE(lines[0].find("fsync failed"), std::string::npos);
}

}  // namespace
}  // namespace vexo::util
