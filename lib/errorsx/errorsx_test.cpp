/*
 * Follows one wrapped error through its options, its text and its conversion to errors::Error,
 * then checks the text of an error without a cause.
 */
#include "lib/errorsx/errorsx.h"

#include <gtest/gtest.h>

namespace vexo::errorsx {
namespace {

TEST(ContextErr, TextCauseAndOptionsInOrder) {
  errors::Error cause = errors::Error::New("disk gone");
  ContextErr e = Wrap(cause, "failed to read", {WithFields({{"a", 1}}), WithFields({{"b", 2}})});
  EXPECT_EQ(e.Text(), "failed to read: disk gone");
  // The later option replaces the whole map.
  EXPECT_EQ(e.Fields.count("a"), 0u);
  EXPECT_EQ(e.Fields.at("b"), 2);
  EXPECT_NE(e.Timestamp.time_since_epoch().count(), 0);

  errors::Error as_error = e.ToError();
  EXPECT_EQ(as_error.What(), "failed to read: disk gone");
  EXPECT_TRUE(as_error.Is(cause));
  // Must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(as_error.As<ContextErr>(), nullptr);
  EXPECT_EQ(as_error.As<ContextErr>()->Msg, "failed to read");

  // Without a cause no ": " is appended.
  EXPECT_EQ(New("plain").Text(), "plain");
}

}  // namespace
}  // namespace vexo::errorsx
