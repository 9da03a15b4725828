#include "lib/platform/httpwire/httpwire.h"

#include <gtest/gtest.h>

namespace vexo::httpwire {
namespace {

TEST(ParseRequest, Errors) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().What(), c.error) << c.in;
  }
  // Garbage is refused with the parser's own text.
  EXPECT_FALSE(ParseRequest("GET / NOTHTTP\r\n\r\n"));
  EXPECT_FALSE(ParseRequest("\x01\x02\r\n\r\n"));
}

TEST(ParseRequest, TargetsReadAsGoReadsThem) {
  struct Case {
    std::string target;
    std::string path, query, host;
  };
  const Case cases[] = {
      {"/a%20b/c?x=1&y", "/a b/c", "x=1&y", "line"},
      {"//double/slash", "//double/slash", "", "line"},  // a path, not an authority
      {"http://other:81/p?q", "/p", "q", "other:81"},    // absolute: its host wins
      {"*", "*", "", "line"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest("OPTIONS " + c.target + " HTTP/1.1\r\nHost: line\r\n\r\n");
    ASSERT_TRUE(r) << c.target << ": " << r.error().What();
    EXPECT_EQ(r->url.path, c.path) << c.target;
    EXPECT_EQ(r->url.raw_query, c.query) << c.target;
    EXPECT_EQ(r->host, c.host) << c.target;
    EXPECT_EQ(r->request_uri, c.target);
  }
  EXPECT_FALSE(ParseRequest("GET /bad%zz HTTP/1.1\r\n\r\n"));
}

TEST(ParseRequest, LargeHeadersAndBodiesFit) {
  std::string big(60 * 1024, 'v');
  std::string body(3 * 1024 * 1024, 'b');
  std::string in = "PUT /x HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
  auto r = ParseRequest(in);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->header.Get("X-Big"), big);
  EXPECT_EQ(r->body.size(), body.size());
  // One line beyond what the header store holds is an error, not a crash.
  std::string huge(70 * 1024, 'v');
  auto bad = ParseRequest("GET / HTTP/1.1\r\nX-Huge: " + huge + "\r\n\r\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("header field too large"), std::string::npos);
  http::Header h;
  h.Set("X-Huge", huge);
  EXPECT_FALSE(SerializeResponse(200, h, ""));
}

TEST(Serialize, RequestRoundTripsAndResponseReadsToEnd) {
  http::Request q;
  q.method = "POST";
  q.request_uri = "/a/b?c=d";
  q.host = "dev";
  q.header.Add("X-A", "1");
  q.header.Add("X-A", "2");
  q.body = "hello";
  auto back = ParseRequest(SerializeRequest(q));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->method, "POST");
  EXPECT_EQ(back->request_uri, "/a/b?c=d");
  EXPECT_EQ(back->host, "dev");
  EXPECT_EQ(back->header.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(back->body, "hello");

  // A response without a length: the body runs to the end of the bytes.
  auto r = ParseResponse("HTTP/1.1 200 OK\r\nX: y\r\n\r\nall of it");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->body, "all of it");
  EXPECT_EQ(r->status, "200 OK");
}

}  // namespace
}  // namespace vexo::httpwire
