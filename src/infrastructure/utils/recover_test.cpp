/*
 * Runs both guards with bodies that throw and bodies that do not, and checks the answer and the
 * captured log. An exception that escaped a guard would fail its test.
 */
#include "src/infrastructure/utils/recover.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logger/logger.h"
#include "tests/support/response_recorder.h"

namespace vexo::utils {
namespace {

using ::testing::HasSubstr;

using Recorder = support::ResponseRecorder;

TEST(Recover, HandlerThatThrowsAnswers500AndTheProcessGoesOn) {
  logger::Capture cap(logger::Level::Debug);
  auto guarded = RecoverHttpMiddleware([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  Recorder w;
  http::Request req;
  guarded(w, req);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal Server Error");
  EXPECT_FALSE(w.header.Has("Content-Type"));
  EXPECT_THAT(cap.Text(), HasSubstr("recovered from panic"));
  EXPECT_THAT(cap.Text(), HasSubstr("\"error\": \"boom\""));
  EXPECT_THAT(cap.Text(), HasSubstr("\"stack\": "));

  Recorder ok;
  // A handler that does not throw must have its own answer passed through unchanged.
  RecoverHttpMiddleware([](http::ResponseWriter& w, http::Request&) { (void)w.Write("fine"); })(ok, req);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
}

TEST(Recover, TaskThatThrowsEndsNormally) {
  logger::Capture cap(logger::Level::Debug);
  bool after = false;
  // An int is neither a std::exception nor a string, so it must be logged with the fallback text.
  RecoverAndLog("relay 9000", [] { throw 42; });
  after = true;
  EXPECT_TRUE(after);
  EXPECT_THAT(cap.Text(), HasSubstr("\"context\": \"relay 9000\""));
  EXPECT_THAT(cap.Text(), HasSubstr("\"error\": \"unknown panic\""));
  RecoverAndLog("quiet", [] {});
  // The count is still one, from the throwing task: the quiet one logs nothing.
  EXPECT_EQ(cap.Lines().size(), 1u);
}

}  // namespace
}  // namespace vexo::utils
