/*
 * Checks the text rules of the HTTP vocabulary by feeding literal input to it and comparing exact
 * output, error messages included. Most tests run a table of cases through one loop and then add
 * single checks for failing or unusual input. No server or connection is involved, and each test
 * builds its own objects, so the tests share no state and can run in any order. Where a later line
 * dereferences a result or indexes a list, an ASSERT guards it, so a failure ends that test
 * instead of reading a missing value.
 */
#include "lib/platform/http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/response_recorder.h"

namespace vexo::http {
namespace {

TEST(HttpHeaderTest, CanonicalKeysAndCaseInsensitiveLookup) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"x-velmora-service", "X-Velmora-Service"},
      {"a", "A"},
      {"bad key", "bad key"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;

  Header h;
  // Both spellings fold to one key, so these two lines are two values of X-One, and Get returns
  // the earlier one.
  h.Add("x-one", "1");
  h.Add("X-ONE", "2");
  h.Add("Other", "o");
  EXPECT_EQ(h.Get("X-One"), "1");
  EXPECT_EQ(h.Values("x-one"), (std::vector<std::string>{"1", "2"}));
  // Three lines become two: X-One 1, X-One 2, Other o turns into X-One 3, Other o.
  h.Set("x-one", "3");
  EXPECT_EQ(h.Values("X-One"), (std::vector<std::string>{"3"}));
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0].first, "X-One");  // Set keeps the first position
  h.Del("X-ONE");
  EXPECT_FALSE(h.Has("x-one"));
  // A missing key reads as an empty string, so only Has can tell it from a key stored with an
  // empty value.
  EXPECT_EQ(h.Get("missing"), "");
}

// A header that already holds an Authorization, in any spelling and any
// number, leaves with exactly the bearer one, where the first one was, and every
// other line as it was.
TEST(HttpHeaderTest, SetBearerReplacesEveryAuthorization) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::pair<std::string, std::string>> after;
  };
  const Case cases[] = {
      {"none", {{"Accept", "*/*"}}, {{"Accept", "*/*"}, {"Authorization", "Bearer tok"}}},
      {"a basic one", {{"Authorization", "Basic cm9vdDpw"}, {"Accept", "*/*"}},
       {{"Authorization", "Bearer tok"}, {"Accept", "*/*"}}},
      {"an older bearer in lower case", {{"Accept", "*/*"}, {"authorization", "Bearer old"}},
       {{"Accept", "*/*"}, {"Authorization", "Bearer tok"}}},
      {"two of them", {{"Authorization", "Bearer a"}, {"X-Other", "o"}, {"AUTHORIZATION", "Bearer b"}},
       {{"Authorization", "Bearer tok"}, {"X-Other", "o"}}},
  };
  for (const auto& c : cases) {
    Header h;
    // Add rather than Set, because Set would merge the repeated Authorization lines and the "two
    // of them" case would start with one.
    for (const auto& [k, v] : c.before) h.Add(k, v);
    SetBearer(h, "tok");
    // Comparing the whole list also checks line order, which a lookup by key would not show.
    EXPECT_EQ(h.Entries(), c.after) << c.name;
    EXPECT_EQ(h.Values("authorization"), std::vector<std::string>{"Bearer tok"}) << c.name;
  }
}

TEST(HttpEscapeTest, QueryAndPathEscapingRoundTrip) {
  // The "x=1&y" row is where the two escapes part: = and & separate pairs in a query and must be
  // escaped there, but are plain characters in a path.
  struct Case {
    std::string raw, query, path;
  } cases[] = {
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"x=1&y", "x%3D1%26y", "x=1&y"},
      {"~-._", "~-._", "~-._"},
      {"ä", "%C3%A4", "%C3%A4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.raw), c.query) << c.raw;
    EXPECT_EQ(PathEscape(c.raw), c.path) << c.raw;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.raw);
    EXPECT_EQ(PathUnescape(c.path).value(), c.raw);
  }
  // A plus sign means a space only in a query; a path keeps it literally.
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  // The message quotes the escape from its percent sign, three characters at most: "%zz" without
  // the c that follows, and just "%4" when the text ends early.
  auto bad = QueryUnescape("ab%zzc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(PathUnescape("ab%4").error().What(), "invalid URL escape \"%4\"");
}

TEST(HttpValuesTest, EncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  v.Add("name", "3");
  v.Add("key", "2");
  v.Add("id", "1");
  v.Add("key", "a b");
  EXPECT_EQ(v.Encode(), "id=1&key=2&key=a+b&name=3");
  // A key without an equals sign is kept with an empty value, so "c" prints as "c=". A semicolon
  // or a broken escape fails the whole parse.
  auto parsed = Values::Parse("b=2&a=1&a=x+y&c");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Encode(), "a=1&a=x+y&b=2&c=");
  EXPECT_FALSE(Values::Parse("a=1;b=2"));
  EXPECT_FALSE(Values::Parse("a=%zz"));
}

TEST(HttpURLTest, ParseAndPrint) {
  // The path column is decoded while request_uri and string stay escaped. For "/a%20b/c%2Fd" the
  // decoded path is "/a b/c/d"; escaping that again would give "/a%20b/c/d" and turn the escaped
  // slash into a separator, so the written form has to survive. An empty path prints as nothing in
  // the URL but as "/" in the request target. The scheme is lowercased, the host is not.
  struct Case {
    std::string in;
    std::string scheme, host, path, query, hostname, port, request_uri, string;
  } cases[] = {
      {"https://example.com:8443/api/v1?a=1&b=2", "https", "example.com:8443", "/api/v1", "a=1&b=2", "example.com",
       "8443", "/api/v1?a=1&b=2", "https://example.com:8443/api/v1?a=1&b=2"},
      {"http://127.0.0.1", "http", "127.0.0.1", "", "", "127.0.0.1", "", "/", "http://127.0.0.1"},
      {"http://[::1]:80/x", "http", "[::1]:80", "/x", "", "::1", "80", "/x", "http://[::1]:80/x"},
      {"http://h/a%20b/c%2Fd", "http", "h", "/a b/c/d", "", "h", "", "/a%20b/c%2Fd", "http://h/a%20b/c%2Fd"},
      {"/local/path?q", "", "", "/local/path", "q", "", "", "/local/path?q", "/local/path?q"},
      {"HTTP://H/x y", "http", "H", "/x y", "", "H", "", "/x%20y", "http://H/x%20y"},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().What();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
  }
  auto bad = URL::Parse("http://x/\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "parse \"http://x/\\n\": net/url: invalid control character in URL");
  EXPECT_FALSE(URL::Parse("http://host:port/"));
  auto port = URL::Parse("http://127.0.0.1:abc");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().What(), "parse \"http://127.0.0.1:abc\": invalid port \":abc\" after host");
}

TEST(HttpURLTest, JoinPathCleansAndKeepsTrailingSlash) {
  auto base = URL::Parse("https://cam/base/?x=1").value();
  EXPECT_EQ(base.JoinPath({"axis-cgi", "param.cgi"}).String(), "https://cam/base/axis-cgi/param.cgi?x=1");
  // "/base/" plus "a//b" plus "../c" is "/base/a/b/../c" once slashes are merged, and the ".."
  // then removes b.
  EXPECT_EQ(base.JoinPath({"a//b", "../c"}).path, "/base/a/c");
  EXPECT_EQ(base.JoinPath({"dir/"}).path, "/base/dir/");
  // A question mark inside an element is escaped, so it cannot start a query ahead of the base's
  // own x=1.
  EXPECT_EQ(base.JoinPath({"a?b"}).String(), "https://cam/base/a%3Fb?x=1");
}

TEST(HttpPathCleanTest, Table) {
  // A rooted path cannot climb above its root, so "/../a" is "/a", while the relative "a/../.."
  // keeps the ".." left over. A trailing slash is dropped except for the root itself, unlike in
  // JoinPath.
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},
               {"a/../..", ".."}, {"a/b/", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << c.in;
}

TEST(HttpBasicAuthTest, RoundTrip) {
  Request r;
  // The colon in the password checks that decoding splits "root:p:ss" at the first colon;
  // splitting at the last would give the user "root:p".
  r.SetBasicAuth("root", "p:ss");
  EXPECT_EQ(r.header.Get("Authorization"), "Basic cm9vdDpwOnNz");
  auto got = r.BasicAuth();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "root");
  EXPECT_EQ(got->second, "p:ss");
  r.header.Set("Authorization", "Digest x");
  EXPECT_FALSE(r.BasicAuth());
}

TEST(HttpErrorTest, PlainTextAnswer) {
  support::ResponseRecorder w;
  // A length set for some other body must not outlive the switch to the error text, which is 10
  // bytes here with its line feed, not 99.
  w.header.Set("Content-Length", "99");
  Error(w, "not found", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "not found\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header.Has("Content-Length"));
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(799), "");
}

}  // namespace
}  // namespace vexo::http
