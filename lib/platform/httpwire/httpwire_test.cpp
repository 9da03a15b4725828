/*
 * Feeds whole HTTP messages held in strings to the parsers and serializers and compares the
 * outcome with literal text. For responses the expected bytes come from a reference writer built
 * on Beast, given the same status, header and body. Many failures are compared by their text too,
 * so rewording an error can break a case. The allocation test, built only with VEXO_ASAN_BUILD,
 * shares two atomics with a hook that runs inside the allocator.
 */
#include "lib/platform/httpwire/httpwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <vector>

#if defined(VEXO_ASAN_BUILD)
// The sanitizer runtime's allocation hooks (its header comes with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

namespace vexo::httpwire {
namespace {

// Empty input is a plain "EOF"; a message that starts and then stops, in its header, sized body or
// chunk, is an "unexpected EOF". The body limit is inclusive: declaring exactly 16777216 bytes
// gets as far as the missing data, one more is refused for its size.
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
      // A length at the limit that the input does not hold, and one past the limit.
      {"POST / HTTP/1.1\r\nContent-Length: 16777216\r\nA: 1\r\na: 2\r\n\r\nab", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\nab", "body limit exceeded"},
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

#if defined(VEXO_ASAN_BUILD)
std::atomic<size_t> largest_allocation{0};
std::atomic<bool> watching_allocations{false};
// Runs inside the allocator, on whichever thread allocates, so it must not allocate itself and
// touches nothing but atomics.
void NoteAllocation(const volatile void*, size_t size) {
  if (!watching_allocations) return;
  // Raises the maximum without a lock. A failed exchange reloads `seen`: with size 300 and seen
  // 100, another thread storing 500 first ends the loop and 500 stays.
  for (size_t seen = largest_allocation; size > seen && !largest_allocation.compare_exchange_weak(seen, size);) {
  }
}
void NoteFree(const volatile void*) {}

// A message of a few bytes that declares a body of 16 MiB is refused without a
// buffer of that size.
TEST(ParseMessage, ShortInputDeclaringAHugeBodyAllocatesLittle) {
  // Static, so repeating the test in one process does not install the hooks again. Nothing removes
  // them, which is why the watching flag has to gate them.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
  ASSERT_TRUE(hooked);
  for (const std::string in : {"POST / HTTP/1.1\r\nContent-Length: 16777216\r\nA: 1\r\na: 2\r\n\r\nab",
                               "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\nab"}) {
    largest_allocation = 0;
    watching_allocations = true;
    const bool request = in.starts_with("POST");
    const std::string error = request ? ParseRequest(in).error().What() : ParseResponse(in).error().What();
    watching_allocations = false;
    EXPECT_EQ(error, "unexpected EOF") << in;
    // The bound is 1048576 bytes, a sixteenth of the declared length: ordinary small buffers pass,
    // one sized from the header does not.
    EXPECT_LT(largest_allocation.load(), size_t{1} << 20) << in;
  }
}
#endif

// The path is compared decoded, the query as written, and request_uri exactly as sent. The method
// is OPTIONS because HTTP defines the "*" target for it.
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
  // No length header is set, so the body survives the round trip only if the serializer frames it
  // itself. Both X-A values must return in the order added.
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

// The answer's bytes are written by hand; Beast's own serializer is the reference
// they must match, byte for byte, on the cases where the two could part.
std::string BeastResponse(int status, const http::Header& header, std::string_view body) {
  namespace bhttp = boost::beast::http;
  // Beast throws when a name or value is too long for its field storage. The catch turns that into
  // the text the test builds for a failed result, so errors compare like bytes.
  try {
    bhttp::response<bhttp::span_body<const char>> m;
    m.version(11);
    m.result(static_cast<unsigned>(status));
    std::string_view reason = http::StatusText(status);
    m.reason(reason.empty() ? "status code " + std::to_string(status) : std::string(reason));
    // Statuses 1xx, 204 and 304 carry no body, so theirs is dropped and no length line is written.
    const bool allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    if (!allowed) body = {};
    // The length's place depends on the body: "abc" gets its 3 ahead of the sorted lines, while an
    // empty body gets its 0 after them.
    if (!body.empty()) m.insert(bhttp::field::content_length, std::to_string(body.size()));
    std::vector<const std::pair<std::string, std::string>*> lines;
    for (const auto& e : header.Entries()) {
      // Framing follows from the body alone, so the caller's lines about it are skipped: a
      // Content-Length of 7 with "abc" goes out as 3.
      if (e.first == "Content-Length" || e.first == "Transfer-Encoding" || e.first == "Trailer") continue;
      lines.push_back(&e);
    }
    // Must be stable, so that repeats keep their order: X-B: 2, X-A: 1, X-B: 3, Accept: a becomes
    // Accept: a, X-A: 1, X-B: 2, X-B: 3.
    std::stable_sort(lines.begin(), lines.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (auto* e : lines) {
      std::string v = e->second;
      for (char& c : v) {
        // Unsigned, or bytes from 0x80 up could compare as negative and be blanked as well.
        // Blanking line breaks keeps a value from starting a header line of its own.
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) c = ' ';
      }
      // insert places a field after those whose name matches regardless of case. Sorted by bytes
      // the names come as X-B{, X-C, X-b{, x-b{, but the last two join the first, so X-C is
      // written last.
      m.insert(e->first, v);
    }
    if (body.empty() && allowed) m.insert(bhttp::field::content_length, "0");
    m.body() = boost::beast::span<const char>(body.data(), body.size());
    std::ostringstream out;
    out << m;
    return out.str();
  } catch (const std::exception& e) {
    return std::string("error: header field too large: ") + e.what();
  }
}

TEST(Serialize, ResponseBytesAreBeastsOwn) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    int status;
    Lines lines;
    std::string body;
  };
  // One byte either side of the limit: 65533 is the longest value accepted, and 65534 is refused
  // both as a value and as a name.
  const std::string near(65533, 'v'), over(65534, 'v');
  const Case cases[] = {
      {"plain", 200, {{"Content-Type", "application/json"}, {"Date", "d"}}, "{}"},
      {"unsorted and repeated", 200, {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}, {"Accept", "a"}}, "body"},
      // A name already written in another case (names that are not tokens keep
      // theirs) joins its last line, not its sorted place.
      {"same name in two cases", 200, {{"x-b{", "low"}, {"X-C", "c"}, {"X-B{", "up"}, {"X-b{", "mixed"}}, ""},
      {"length in lower case", 200, {{"content-length", "99"}, {"Content-Length", "7"}}, "abc"},
      {"blanks and controls", 200, {{"X-Pad", "  a b\t "}, {"X-Ctl", "\x01x\ny\x7f"}, {"X-Empty", ""}, {"X-Tab", "\t"}}, ""},
      {"no body allowed", 204, {{"X-A", "1"}}, "dropped"},
      {"informational", 101, {{"Upgrade", "websocket"}}, ""},
      {"not modified", 304, {}, ""},
      {"unknown status", 599, {{"Transfer-Encoding", "chunked"}, {"Trailer", "X"}}, "x"},
      {"longest value", 200, {{"X-Long", near}}, ""},
      {"value too long", 200, {{"X-A", "1"}, {"X-Long", over}}, ""},
      {"name too long", 200, {{over, "1"}}, ""},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.lines) h.Add(k, v);
    auto got = SerializeResponse(c.status, h, c.body);
    // Result and error share one string, so a case that fails must fail with the reference's text.
    const std::string text = got ? *got : "error: " + got.error().What();
    EXPECT_EQ(text, BeastResponse(c.status, h, c.body)) << c.name;

    // Appended after what a frame already holds, or not at all when it fails.
    std::string frame = "prefix";
    auto appended = AppendResponse(frame, c.status, h, c.body);
    EXPECT_EQ(frame, got ? "prefix" + *got : "prefix") << c.name;
    EXPECT_EQ(static_cast<bool>(appended), static_cast<bool>(got)) << c.name;
  }
}

// Requests as the cloud writes them and the ones next to them (repeated names,
// folded lines, checked fields, escapes, bodies) read as Beast's parser reads them.
TEST(ParseRequest, PlainAndUnusualRequestsReadAlike) {
  // Flattens a result for comparison. raw_path is shown as well because the decoded path cannot
  // tell "/a%2Fb" from "/a/b".
  auto show = [](const Result<http::Request>& r) {
    if (!r) return "error: " + r.error().What();
    std::string s = r->method + " " + r->proto + " path=" + r->url.path + " raw_path=" + r->url.raw_path +
                    " query=" + r->url.raw_query + " host=" + r->host + " body=" + r->body +
                    " length=" + std::to_string(r->content_length) + " [";
    for (const auto& [k, v] : r->header.Entries()) s += k + "=" + v + ";";
    return s + "]";
  };
  struct Case {
    std::string in, want;
  };
  // Host leaves the header list for its own member. Bytes past the declared length are ignored:
  // length 3 takes "abc" from "abcdef", and "01" counts as 1. A folded line is joined to the one
  // before with a single space.
  const std::vector<Case> cases = {
      {"GET /a/b?x=1 HTTP/1.1\r\nhost: dev\r\nx-multi: a\r\nX-Other:  v w \t\r\n\r\n",
       "GET HTTP/1.1 path=/a/b raw_path= query=x=1 host=dev body= length=0 [X-Multi=a;X-Other=v w;]"},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3\r\n\r\n",
       "GET HTTP/1.1 path=/ raw_path= query= host= body= length=0 [A=1;A=3;B=2;]"},
      {"POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef",
       "POST HTTP/1.0 path=/p raw_path= query= host= body=abc length=3 [Content-Length=3;]"},
      {"GET / HTTP/1.1\r\nContent-Length: 01\r\n\r\nab",
       "GET HTTP/1.1 path=/ raw_path= query= host= body=a length=1 [Content-Length=01;]"},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "GET HTTP/1.1 path=/ raw_path= query= host= body= length=0 [X=a b;]"},
      {"GET /a%2Fb HTTP/1.1\r\n\r\n", "GET HTTP/1.1 path=/a/b raw_path=/a%2Fb query= host= body= length=0 []"},
      {"GET / HTTP/1.1\r\nConnection: bad value!\r\n\r\n", "error: bad value"},
      {"GET / HTTP/1.1\nHost: x\n\n", "error: bad version"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(ParseRequest(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace vexo::httpwire
