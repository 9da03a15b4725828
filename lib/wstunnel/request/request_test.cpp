/*
 * Checks the parser and the header decoder from outside: raw frames go into Parser::Parse and JSON
 * texts into DecodeHeader, and the resulting fields or the exact error text are compared. Frames
 * come from tunnel::MakeFrame, or from Len plus hand-written bytes where a case spells out the
 * length itself, as it must when the length is meant to be wrong.
 */
#include "lib/wstunnel/request/request.h"

#include <gtest/gtest.h>

#include "tests/fakes/tunnel/tunnel_double.h"

namespace vexo::request {
namespace {

// Writes n as the two-byte length in front of a header, high byte first: 4095 is 0x0fff and gives
// the bytes 0x0f 0xff. Only the low 16 bits survive, so n must stay below 65536.
std::string Len(size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

// A header of exactly n bytes: the JSON object padded with blanks.
std::string PaddedHeader(const std::string& json, size_t n) {
  std::string padded = json;
  // resize cuts as well as pads, so n must be at least json.size() or the object loses its end.
  // Blanks after the object are legal JSON whitespace and leave the decoded header unchanged.
  padded.resize(n, ' ');
  return padded;
}

TEST(Parse, RejectedFramesAndTheirErrors) {
  const std::string legacy = R"({"msg":"get_live_status","channel_id":"c"})";
  struct Case {
    std::string name;
    std::string message;
    std::string error;
  };
  // The lengths are counted by hand: {"id":5,"msg":"data"} is 21 bytes and {"msg":"Data"} is 14,
  // so whatever follows them is payload. A missing rest is reported ahead of the size limit:
  // Len(4095) + "{}" breaks both rules, with 4 bytes against a promised 4097, and counts as too
  // short, while the same length with all its bytes present counts as too big.
  const Case cases[] = {
      {"one byte", std::string(1, '\0'), "failed to parse request message too short (1 bytes)"},
      {"length promises more", Len(16) + "{}", "failed to parse request message too short (4 bytes)"},
      {"header too big", Len(4095) + std::string(4095, ' '), "failed to parse request header too big (4097 bytes)"},
      {"too big and too short", Len(4095) + "{}", "failed to parse request message too short (4 bytes)"},
      {"header not JSON", Len(2) + "{x",
       "failed to parse request response header syntax error - invalid character 'x' looking for beginning of "
       "object key string"},
      {"header cut short", Len(6) + "{\"id\":",
       "failed to parse request response header syntax error - unexpected end of JSON input"},
      {"id of the wrong kind", tunnel::MakeFrame(R"({"id":"5"})", ""),
       "failed to parse request response header syntax error - json: cannot unmarshal string into Go struct field "
       "Header.id of type int64"},
      {"header is a bare word", tunnel::MakeFrame("{not json", ""),
       "failed to parse request response header syntax error - invalid character 'n' looking for beginning of "
       "object key string"},
      // Unsigned ids past the signed range fail like any other wrongly typed id.
      {"id one past the signed range", tunnel::MakeFrame(R"({"id":9223372036854775808,"msg":"data"})", ""),
       "failed to parse request response header syntax error - json: cannot unmarshal number 9223372036854775808 "
       "into Go struct field Header.id of type int64"},
      {"id at the unsigned maximum", tunnel::MakeFrame(R"({"id":18446744073709551615,"msg":"data"})", ""),
       "failed to parse request response header syntax error - json: cannot unmarshal number 18446744073709551615 "
       "into Go struct field Header.id of type int64"},
      {"number beyond any type", tunnel::MakeFrame(R"({"id":2e999})", ""),
       "failed to parse request response header syntax error - json: cannot unmarshal number 2e999 into Go value of "
       "type request.Header"},
      {"data without payload", Len(21) + R"({"id":5,"msg":"data"})",
       "failure to read http request from byte array EOF"},
      {"data with a cut request", Len(21) + R"({"id":5,"msg":"data"})" + "GET / HTTP/1.1\r\nHost: x\r\n",
       "failure to read http request from byte array unexpected EOF"},
      {"data with a cut body", Len(21) + R"({"id":5,"msg":"data"})" + "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab",
       "failure to read http request from byte array unexpected EOF"},
      {"type is case-sensitive", Len(14) + R"({"msg":"Data"})",
       "unable to convert from legacy request {ID:0 Type:Data ChannelID: Action:}"},
      {"unknown live action", Len(53) + R"({"id":7,"msg":"live","channel_id":"abc","action":"3"})",
       "unable to convert from legacy request {ID:7 Type:live ChannelID:abc Action:3}"},
  };
  Parser p;
  for (const auto& c : cases) {
    auto r = p.Parse(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What(), c.error) << c.name;
  }
  // The largest header that is allowed.
  auto ok = p.Parse(Len(4094) + PaddedHeader(legacy, 4094));
  // 4094 header bytes and the two length bytes make exactly kMaxHeaderBytes, 4096; one byte more
  // is the "header too big" case above. The type is get_live_status, so the frame needs no
  // payload.
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->request.url.path, "/api/v1/live/c/status");
}

// For live the action picks the method on one and the same path, "1" for POST and "2" for DELETE.
// For get_live_status the action plays no part: "x" still gives a GET on the status path.
TEST(Parse, LegacyFramesBecomeLiveRequests) {
  struct Case {
    std::string header;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {R"({"id":9,"msg":"live","channel_id":"c1","action":"1"})", "POST", "/api/v1/live/c1"},
      {R"({"id":9,"msg":"live","channel_id":"c1","action":"2"})", "DELETE", "/api/v1/live/c1"},
      {R"({"id":9,"msg":"get_live_status","channel_id":"c1","action":"x"})", "GET", "/api/v1/live/c1/status"},
  };
  for (const auto& c : cases) {
    // A payload on a legacy frame is ignored.
    auto r = Parser{}.Parse(tunnel::MakeFrame(c.header, "ignored"));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->header.ID, 9);
    EXPECT_EQ(r->header.ChannelID, "c1");
    EXPECT_EQ(r->request.method, c.method);
    EXPECT_EQ(r->request.url.path, c.path);
    // These three show that nothing of the payload reached the request: no length, no headers, no
    // body.
    EXPECT_EQ(r->request.content_length, 0);
    EXPECT_TRUE(r->request.header.Empty());
    EXPECT_TRUE(r->request.body.empty());
  }
}

TEST(Parse, DataFrameCarriesTheWholeRequest) {
  std::string payload =
      "POST /local/app/api?x=1&y=two HTTP/1.1\r\nHost: device\r\nContent-Type: application/json\r\n"
      "X-Multi: a\r\nX-Multi: b\r\nContent-Length: 7\r\n\r\n{\"a\":1}trailing";
  // The negative id is kept as it is, and the unknown key "extra" is skipped together with its
  // array.
  auto r = Parser{}.Parse(tunnel::MakeFrame(R"({"id":-3,"msg":"data","extra":[1,2]})", payload));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->header.ID, -3);
  EXPECT_EQ(r->header.Type, "data");
  const auto& q = r->request;
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.url.path, "/local/app/api");
  EXPECT_EQ(q.url.raw_query, "x=1&y=two");
  EXPECT_EQ(q.request_uri, "/local/app/api?x=1&y=two");
  EXPECT_EQ(q.host, "device");
  EXPECT_EQ(q.header.Get("content-type"), "application/json");
  EXPECT_EQ(q.header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  // Host does not stay among the headers; its value is in q.host.
  EXPECT_FALSE(q.header.Has("Host"));
  // Content-Length 7 covers {"a":1} exactly, so the bytes of "trailing" behind it are left out and
  // cause no error.
  EXPECT_EQ(q.body, "{\"a\":1}");
  EXPECT_EQ(q.content_length, 7);

  // The chunks of 3 and 2 bytes, closed by the zero chunk, join to the five bytes abcde; the size
  // lines and line breaks do not enter the body.
  std::string chunked = "PUT /c HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  r = Parser{}.Parse(tunnel::MakeFrame(R"({"id":1,"msg":"data"})", chunked));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->request.body, "abcde");
}

TEST(DecodeHeader, FollowsGoDecoding) {
  // "ID" and "Msg" match their fields without regard to case, the null leaves ChannelID empty, and
  // the nested value under "unknown" is skipped whole.
  auto h = DecodeHeader(R"({"ID":4,"Msg":"data","channel_id":null,"unknown":{"a":[1]},"action":"z"})");
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_EQ(*h, (Header{4, "data", "", "z"}));
  EXPECT_EQ(*DecodeHeader("null"), Header{});
  EXPECT_EQ(*DecodeHeader("{}"), Header{});
  EXPECT_EQ(DecodeHeader("[1]").error().What(), "json: cannot unmarshal array into Go value of type request.Header");
  EXPECT_EQ(DecodeHeader(R"({"id":1.5})").error().What(),
            "json: cannot unmarshal number 1.5 into Go struct field Header.id of type int64");
  EXPECT_EQ(DecodeHeader(R"({"msg":5})").error().What(),
            "json: cannot unmarshal number into Go struct field Header.msg of type string");
  EXPECT_EQ(DecodeHeader(R"({} x)").error().What(), "invalid character 'x' after top-level value");
  auto max = DecodeHeader(R"({"id":9223372036854775807})");
  ASSERT_TRUE(max) << max.error().What();
  EXPECT_EQ(max->ID, INT64_MAX);
}

// The byte named is where the bad token starts, not where reading it failed: "{ nul" reports 'n'
// and not the end of input. After a complete number the next byte counts as a new token, so
// {"id":1x} reports 'x' after a key:value pair.
TEST(DecodeHeader, SyntaxErrorsNameTheFirstByteOfTheOffendingToken) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{not json", "invalid character 'n' looking for beginning of object key string"},
      {"{ nul", "invalid character 'n' looking for beginning of object key string"},
      {"{5}", "invalid character '5' looking for beginning of object key string"},
      {R"({"id" "b"})", "invalid character '\"' after object key"},
      {R"({"id" true})", "invalid character 't' after object key"},
      {R"({"id" 12})", "invalid character '1' after object key"},
      {R"({"id":1 2})", "invalid character '2' after object key:value pair"},
      {R"({"id":1x})", "invalid character 'x' after object key:value pair"},
      {R"({"id":1,nope})", "invalid character 'n' looking for beginning of object key string"},
      {"{} null", "invalid character 'n' after top-level value"},
      {R"({"id":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto h = DecodeHeader(c.text);
    ASSERT_FALSE(h) << c.text;
    EXPECT_EQ(h.error().What(), c.error) << c.text;
  }
}

// Headers as the cloud writes them and the ones next to them (other spellings,
// escapes, duplicates, odd numbers) decode as the general decoder has them.
TEST(DecodeHeader, PlainAndUnusualHeadersDecodeAlike) {
  struct Case {
    std::string json, want;  // GoString, or the error
  };
  // {"id":2,"ID":1} keeps 2 because an exact key beats one that differs in case, even when the
  // other comes later, while a repeated exact key takes the last value. In 007 the first 0 is
  // already a whole number, so the second 0 is the unexpected byte.
  const std::vector<Case> cases = {
      {R"({"id":7,"msg":"data"})", "{ID:7 Type:data ChannelID: Action:}"},
      {" {\"id\" : 5 ,\n\"msg\":\"live\" } ", "{ID:5 Type:live ChannelID: Action:}"},
      {R"({"id":5,"other":-12,"x":"y"})", "{ID:5 Type: ChannelID: Action:}"},
      {R"({"id":-0,"msg":"data"})", "{ID:0 Type:data ChannelID: Action:}"},
      {R"({"ID":4,"Msg":"data"})", "{ID:4 Type:data ChannelID: Action:}"},
      {R"({"id":2,"ID":1})", "{ID:2 Type: ChannelID: Action:}"},
      {R"({"msg":"a","msg":"b"})", "{ID:0 Type:b ChannelID: Action:}"},
      {R"({"msg":"d\u0061ta"})", "{ID:0 Type:data ChannelID: Action:}"},
      {R"({"id":1234567890123456789})", "{ID:1234567890123456789 Type: ChannelID: Action:}"},
      {R"({"channel_id":"é"})", "{ID:0 Type: ChannelID:é Action:}"},
      {R"({"msg":"data","x":null})", "{ID:0 Type:data ChannelID: Action:}"},
      {R"({"id":007})", "invalid character '0' after object key:value pair"},
      {R"({"id":5,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id":1}x)", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    auto h = DecodeHeader(c.json);
    EXPECT_EQ(h ? h->GoString() : h.error().What(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace vexo::request
