/*
 * Checks that text, identity, payload and status survive wrapping and joining, with Errorf
 * building most of the chains.
 */
#include "lib/platform/errors/error.h"

#include <gtest/gtest.h>

#include "lib/platform/format/format.h"

using vexo::Error;
using vexo::Errorf;

namespace {
// A payload type of the test's own; lookups go by its exact type.
struct HttpFailure {
  int code;
};
}  // namespace

TEST(Error, WrappingKeepsTextAndCause) {
  Error base = Error::New("disk full");
  Error mid = Errorf("failed to save %s: %w", "claims.json", base);
  Error top = Errorf("[Store.Save] %w", mid);
  EXPECT_EQ(top.What(), "[Store.Save] failed to save claims.json: disk full");
  EXPECT_TRUE(top.Is(base));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_FALSE(top.Is(Error::New("disk full")));  // identity, not text
  EXPECT_TRUE(top.Contains("disk full"));
  // %v prints the text but does not wrap.
  EXPECT_FALSE(Errorf("x: %v", base).Is(base));
}

TEST(Error, JoinDropsNilAndPrintsOnePerLine) {
  Error a = Error::New("a"), b = Error::New("b");
  Error j = Error::Join({a, Error{}, b});
  EXPECT_EQ(j.What(), "a\nb");
  EXPECT_TRUE(j.Is(b));
  // All members are nil, so the result is nil and converts to false.
  EXPECT_FALSE(Error::Join({Error{}, Error{}}));
}

TEST(Error, PayloadAndStatusAreFoundAlongTheChain) {
  // The status is added to a copy of the node, so this also checks that the payload is carried
  // over.
  Error inner = Error::WithPayload("status 404", HttpFailure{404}).WithHttpStatus(404);
  Error outer = Errorf("request failed: %w", inner);
  ASSERT_NE(outer.As<HttpFailure>(), nullptr);
  EXPECT_EQ(outer.As<HttpFailure>()->code, 404);
  EXPECT_EQ(outer.HttpStatus(), 404);
  EXPECT_EQ(Error::New("x").As<HttpFailure>(), nullptr);
}

TEST(Error, SeveralWrappedCausesStayReachable) {
  Error a = Error::New("a"), b = Error::New("b");
  // Both causes must be reachable, though a node has only one cause pointer.
  Error e = Errorf("%w and %w", a, b);
  EXPECT_EQ(e.What(), "a and b");
  EXPECT_TRUE(e.Is(a));
  EXPECT_TRUE(e.Is(b));
}
