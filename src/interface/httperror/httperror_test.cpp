/*
 * Checks that an HTTP error keeps its text, body and status when wrapped, and that an ordinary
 * error has neither payload nor status.
 */
#include "src/interface/httperror/httperror.h"

#include <gtest/gtest.h>

#include "lib/platform/format/format.h"

namespace vexo::httperror {
namespace {

TEST(HTTPError, TextMessageAndStatusSurviveWrapping) {
  struct Case {
    int status;
    errors::Result<std::string> body;
    std::string text;
    std::string message;
  };
  // An empty body, a JSON body and a failed read; the last has its cause in the text while
  // Message() stays empty.
  const Case cases[] = {
      {404, std::string(""), "404 : ", ""},
      {409, std::string("{\"error\":\"conflict\"}"), "409 : {\"error\":\"conflict\"}", "{\"error\":\"conflict\"}"},
      {500, errors::Fail(errors::Error::New("connection reset")),
       "500 error reading response body: connection reset: ", ""},
  };
  for (const auto& c : cases) {
    errors::Error err = NewHTTPError(c.status, c.body);
    EXPECT_EQ(err.What(), c.text);
    errors::Error wrapped = Errorf("registration failed: %w", err);
    const Error* found = wrapped.As<Error>();
    ASSERT_NE(found, nullptr) << c.text;
    EXPECT_EQ(found->Status(), c.status);
    EXPECT_EQ(found->Message(), c.message);
    EXPECT_EQ(wrapped.HttpStatus(), c.status);
  }
}

// The text equals that of a real 404 with an empty body, so a match by wording would show here.
TEST(HTTPError, UnrelatedErrorHasNoPayload) {
  const errors::Error unrelated = errors::Error::New("404 : ");
  EXPECT_EQ(unrelated.As<Error>(), nullptr);
  EXPECT_EQ(unrelated.HttpStatus(), 0);
}

}  // namespace
}  // namespace vexo::httperror
