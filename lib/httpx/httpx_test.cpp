/*
 * Checks the exact bytes, status and headers of the JSON answers against a recorder standing in
 * for the response writer. Bodies are compared as whole strings, so key order, HTML escaping and
 * the closing newline are all part of what the tests pin down.
 */
#include "lib/httpx/httpx.h"
#include "tests/support/response_recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vexo::httpx {
namespace {

using Recorder = support::ResponseRecorder;

TEST(RespondJSON, HeadersReplacedAndHtmlEscaped) {
  Recorder w;
  // Set beforehand so that the single-value check below fails if the header were appended to
  // instead of replaced.
  w.header.Set("Content-Type", "text/plain");
  // The keys are out of alphabetical order on purpose: a sorting JSON type would put "a" first.
  nlohmann::ordered_json v = {{"z", "<a&b>"}, {"a", 1}};
  RespondJSON(w, 202, v);
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.header.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");
}

TEST(RespondError, StatusAndTextFromTheError) {
  struct Case {
    errorsx::ContextErr err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {WrapError(500, errors::Error::New("job store closed"), "failed to fetch job info"), 500,
       "{\"code\":500,\"error\":\"failed to fetch job info: job store closed\"}\n"},
      // The status field is set after the caller's options, so it wins.
      {NewError(404, "no such job", {errorsx::WithFields({{"status_code", 418}, {"x", 1}})}), 404,
       "{\"code\":404,\"error\":\"no such job\"}\n"},
  };
  for (const auto& c : cases) {
    Recorder w;
    RespondError(w, c.err);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // One field is left even in the case whose options set two, so "x" was dropped along with the
    // 418.
    EXPECT_EQ(c.err.Fields.size(), 1u);
  }
}

TEST(RespondInternalServerError, KeepsStackOutOfTheAnswer) {
  errorsx::ContextErr e = NewError(500, "boom", {WithStack()});
  EXPECT_FALSE(e.Stack.empty());
  EXPECT_LE(e.Stack.size(), 1024u);
  Recorder w;
  RespondInternalServerError(w, "boom", {WithStack()});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"code\":500,\"error\":\"boom\"}\n");
}

}  // namespace
}  // namespace vexo::httpx
