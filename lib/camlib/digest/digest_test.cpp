/*
 * Checks the Digest client from its hashes up to whole exchanges, without a network. The
 * Credentials tests compare Build and Response with fixed text or with hashes assembled by hand
 * from MD5Hex; the parsing tests pin accepted values and exact error texts. The Transport tests
 * put a Script underneath, queue one answer per expected request, and then inspect what it
 * recorded. A request beyond the queue gets an error, so an extra exchange shows up. Where the
 * client nonce is random, the expected response is recomputed with the nonce read from the sent
 * header.
 */
#include "lib/camlib/digest/digest.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace vexo::digest {
namespace {

// Offers both qop values, so it also serves the test that "auth" is picked from a list.
const char kRfcChallenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

TEST(Credentials, MatchesTheRfc2617WorkedExample) {
  auto challenge = NewChallenge(kRfcChallenge);
  ASSERT_TRUE(challenge) << challenge.error().What();
  Credentials c;
  c.Username = "Mufasa";
  c.Password = "Circle Of Life";
  c.Realm = challenge->Realm;
  c.Nonce = challenge->Nonce;
  c.Opaque = challenge->Opaque;
  c.DigestURI = "/dir/index.html";
  c.MessageQOP = "auth";
  // Presetting the client nonce keeps Prepare from drawing a random one and from raising the
  // count, so the whole header can be compared as fixed text.
  c.CNonce = "0a4f113b";
  c.NonceCount = 1;
  // Pins the order and the quoting of the parameters too: algorithm, qop and nc stand bare.
  // Algorithm was never set here, so algorithm=MD5 comes from the default in Prepare.
  EXPECT_EQ(c.Build("GET"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", algorithm=MD5, "
            "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, "
            "response=\"6629fae49393a05397450978507c4ef1\"");
}

// Each block copies base, because Build changes the object it is called on: a client nonce left
// from one block would otherwise reach the next.
TEST(Credentials, ResponseForms) {
  Credentials base;
  base.Username = "root";
  base.Password = "pass";
  base.Realm = "cam";
  base.Nonce = "n1";
  base.DigestURI = "/axis-cgi/param.cgi?action=list";
  base.Algorithm = "MD5";

  // Without qop: no cnonce, qop or nc, and the short response form.
  Credentials plain = base;
  // MessageQOP is empty, so Prepare leaves the client nonce empty and the count at 0, and Build
  // drops all three parameters.
  std::string header = plain.Build("GET");
  EXPECT_EQ(header.find("cnonce"), std::string::npos);
  EXPECT_EQ(header.find("qop="), std::string::npos);
  EXPECT_EQ(header.find("nc="), std::string::npos);
  // The two halves are built by hand from literal text, so a mistake in A1 or A2 cannot cancel
  // itself out. The later blocks reuse them where their inputs are the same.
  std::string ha1 = MD5Hex("root:cam:pass");
  std::string ha2 = MD5Hex("GET:/axis-cgi/param.cgi?action=list");
  EXPECT_NE(header.find("response=\"" + MD5Hex(ha1 + ":n1:" + ha2) + "\""), std::string::npos) << header;

  // qop auth: a fresh 32-character client nonce and nc 1.
  Credentials with_qop = base;
  with_qop.MessageQOP = "auth";
  header = with_qop.Build("GET");
  // The value is random, so its length is checked instead: 16 MD5 bytes give 32 hexadecimal
  // characters.
  ASSERT_EQ(with_qop.CNonce.size(), 32u);
  EXPECT_EQ(with_qop.NonceCount, 1);
  EXPECT_NE(header.find(", qop=auth, nc=00000001, response="), std::string::npos) << header;

  // MD5-sess hashes A1 once more with both nonces.
  Credentials sess = base;
  sess.Algorithm = "MD5-sess";
  sess.MessageQOP = "auth";
  sess.CNonce = "c0ffee";
  sess.NonceCount = 1;
  std::string sess_ha1 = MD5Hex(MD5Hex("root:cam:pass") + ":n1:c0ffee");
  // Response is called directly, without Prepare, which is why the nonce and count were set by
  // hand above. Only the A1 half differs from plain MD5.
  EXPECT_EQ(sess.Response("GET", ""), MD5Hex(sess_ha1 + ":n1:00000001:c0ffee:auth:" + ha2));

  // auth-int hashes the body into A2.
  Credentials integrity = base;
  integrity.MessageQOP = "auth-int";
  integrity.CNonce = "c";
  integrity.NonceCount = 1;
  // The body hash is appended to A2 after another colon. The qop name inside the response changes
  // to auth-int as well, while ha1 stays as it was.
  std::string ha2_int = MD5Hex("POST:/axis-cgi/param.cgi?action=list:" + MD5Hex("a=b"));
  EXPECT_EQ(integrity.Response("POST", "a=b"), MD5Hex(ha1 + ":n1:00000001:c:auth-int:" + ha2_int));
}

TEST(Challenge, Parsing) {
  auto c = NewChallenge("Digest realm=\"a, b\", nonce=\"xyz\", stale=TRUE, algorithm=MD5-sess, qop=\"auth\"");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Realm, "a, b");  // a quoted comma stays in the value
  EXPECT_EQ(c->Nonce, "xyz");
  EXPECT_FALSE(c->Stale);  // only lower-case "true" counts
  EXPECT_EQ(c->Algorithm, "MD5-sess");
  EXPECT_EQ(c->QOP, "auth");
  // Unquoted values are accepted as well, and the lower-case spelling does set the flag.
  EXPECT_TRUE(NewChallenge("Digest realm=r, nonce=n, stale=true")->Stale);

  struct Bad {
    const char* header;
    const char* text;
  };
  // Each row pairs a header with its full error text. In the row with a quote inside the realm,
  // that realm stands last on purpose: its odd number of quotes leaves the quoted state open, so a
  // nonce behind it would be swallowed and reported as missing instead.
  const Bad bad[] = {
      {"Basic realm=\"cam\"", "invalid WWW-Authenticate header format"},
      {"digest realm=\"cam\", nonce=\"n\"", "invalid WWW-Authenticate header format"},
      {"Digest nonce=\"n\"", "failed to parse digest challenge: missing realm"},
      {"Digest realm=\"\", nonce=\"n\"", "failed to parse digest challenge: missing realm"},
      {"Digest realm=\"cam\"", "failed to parse digest challenge: missing nonce"},
      {"Digest realm=\"cam\", nonce=\"n\", algorithm=SHA-256",
       "failed to parse digest challenge: unsupported algorithm \"SHA-256\""},
      {"Digest realm=\"cam\", nonce=\"n\", algorithm=md5",
       "failed to parse digest challenge: unsupported algorithm \"md5\""},
      // Values that would break out of their quotes or the header line.
      {"Digest nonce=\"n\", realm=\"ca\"m\"", "failed to parse digest challenge: realm contains a forbidden character"},
      {"Digest realm=\"cam\", nonce=\"n\r\nX-Evil: 1\"",
       "failed to parse digest challenge: nonce contains a forbidden character"},
      {"Digest realm=\"cam\", nonce=\"n\", opaque=\"o\ncontinued\"",
       "failed to parse digest challenge: opaque contains a forbidden character"},
  };
  for (const auto& b : bad) {
    auto r = NewChallenge(b.header);
    // Stops at the first header that is wrongly accepted, since error() is read on the next line.
    ASSERT_FALSE(r) << b.header;
    EXPECT_EQ(r.error().What(), b.text) << b.header;
  }
}

TEST(ParsePairs, KeysLowerCasedLaterWinsPiecesWithoutEqualsSkipped) {
  // Realm is stored as x under "realm", junk has no "=" and is dropped, y replaces x, and all four
  // quotes around n are stripped. Two keys remain.
  auto pairs = ParsePairs(" Realm=\"x\" , junk, realm=y,nonce=\"\"n\"\" ");
  EXPECT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs["realm"], "y");
  EXPECT_EQ(pairs["nonce"], "n");
}

// A scripted inner transport: records every request and answers from a queue.
struct Script : http::RoundTripper {
  // Holds copies of the requests, taken when they arrive, so later changes to the caller's request
  // do not alter the record.
  std::vector<http::Request> seen;
  std::vector<std::string> bodies;  // what was sent of each request's body
  // Each answer is a function of the request and is used once, in order.
  std::deque<std::function<errors::Result<http::Response>(const http::Request&)>> answers;

  // Records before it answers, so a request that the script did not expect is still counted in
  // seen.
  errors::Result<http::Response> RoundTrip(http::Request& req) override {
    std::string body = req.body;
    if (req.body_source) {
      // The small buffer makes a body longer than four bytes take several reads. A source that
      // arrives here is used up, as it would be by really sending it.
      char buf[4];
      while (true) {
        auto n = req.body_source(buf, sizeof buf);
        if (!n) return errors::Fail(n.error());
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    seen.push_back(req);
    bodies.push_back(body);
    // Running out of answers is an error and not a crash, so a surplus request reaches the test as
    // a failed result.
    if (answers.empty()) return errors::Fail(errors::Error::New("unexpected request"));
    auto next = std::move(answers.front());
    answers.pop_front();
    return next(req);
  }
};

http::Response Status(int code) {
  http::Response r;
  r.status_code = code;
  return r;
}

http::Response Challenge401(std::string challenge) {
  http::Response r = Status(401);
  r.header.Add("WWW-Authenticate", std::move(challenge));
  r.body = "unauthorized";
  return r;
}

// The URL carries a query, which lets the tests confirm that the digest uri includes it. Tests
// that need a bodiless GET change the method afterwards.
http::Request Post(std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = *http::URL::Parse("http://127.0.0.1/axis-cgi/pwdgrp.cgi?action=get");
  req.body = std::move(body);
  return req;
}

TEST(Transport, ProbesWithoutBodyThenSendsTheAnsweredRequest) {
  auto inner = std::make_shared<Script>();
  // The first answer goes to the probe and the second to the request with credentials; swapping
  // them would end the exchange at the probe or return the 401.
  inner->answers.push_back([](const http::Request&) {
    return Challenge401("Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\", opaque=\"op\"");
  });
  inner->answers.push_back([](const http::Request&) { return Status(200); });
  Transport t("root", "secret", inner);
  http::Request req = Post("user=x");
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status_code, 200);
  ASSERT_EQ(inner->seen.size(), 2u);
  // The body must not travel with the probe; it appears first in the second request.
  EXPECT_EQ(inner->bodies[0], "");
  EXPECT_FALSE(inner->seen[0].header.Has("Authorization"));
  EXPECT_EQ(inner->bodies[1], "user=x");

  auto header = inner->seen[1].header.Get("Authorization");
  // Recompute the response from what the header says.
  auto pairs = ParsePairs(header.substr(7));
  EXPECT_EQ(pairs["uri"], "/axis-cgi/pwdgrp.cgi?action=get");
  EXPECT_EQ(pairs["opaque"], "op");
  // One RoundTrip uses one server nonce once, so the count is 1.
  EXPECT_EQ(pairs["nc"], "00000001");
  Credentials c;
  c.Username = "root";
  c.Password = "secret";
  c.Realm = "cam";
  c.Nonce = "abc";
  c.DigestURI = pairs["uri"];
  c.Algorithm = "MD5";
  c.MessageQOP = "auth";
  // The client nonce differs on every run, so it is taken from the sent header. The other inputs
  // are known here, and equality shows that the sent response was computed from them.
  c.CNonce = pairs["cnonce"];
  c.NonceCount = 1;
  EXPECT_EQ(pairs["response"], c.Response("POST", ""));
  // The password may enter the hash but must not appear in the header as text.
  EXPECT_EQ(header.find("secret"), std::string::npos);
}

TEST(Transport, QopListPicksAuth) {
  auto inner = std::make_shared<Script>();
  // The challenge lists "auth,auth-int"; the header must name a single choice.
  inner->answers.push_back([](const http::Request&) { return Challenge401(kRfcChallenge); });
  inner->answers.push_back([](const http::Request&) { return Status(200); });
  Transport t("Mufasa", "Circle Of Life", inner);
  http::Request req = Post("");
  req.method = "GET";
  ASSERT_TRUE(t.RoundTrip(req));
  auto pairs = ParsePairs(inner->seen[1].header.Get("Authorization").substr(7));
  EXPECT_EQ(pairs["qop"], "auth");
}

TEST(Transport, AuthIntHashesAStreamedBodyAndSendsTheSameBytes) {
  auto inner = std::make_shared<Script>();
  // With auth-int as the sole offer, Transport must know the whole body before it can build the
  // header, which forces the collecting path.
  inner->answers.push_back([](const http::Request&) {
    return Challenge401("Digest realm=\"cam\", nonce=\"abc\", qop=\"auth-int\"");
  });
  inner->answers.push_back([](const http::Request&) { return Status(200); });
  Transport t("root", "pw", inner);
  http::Request req = Post("");
  std::string data = "streamed-body-bytes";
  size_t offset = 0;
  // Hands out up to len bytes per call and returns 0 once offset reaches the end, which is how the
  // reader learns that the body is complete. The 19 bytes fit into the first read of Transport's
  // buffer.
  req.body_source = [&](char* buf, size_t len) -> errors::Result<size_t> {
    size_t n = std::min(len, data.size() - offset);
    std::copy_n(data.data() + offset, n, buf);
    offset += n;
    return n;
  };
  ASSERT_TRUE(t.RoundTrip(req));
  ASSERT_EQ(inner->bodies.size(), 2u);
  // The source can be read just once, so this holds only if the bytes collected for hashing are
  // the ones passed on.
  EXPECT_EQ(inner->bodies[1], data);
  auto pairs = ParsePairs(inner->seen[1].header.Get("Authorization").substr(7));
  Credentials c;
  c.Username = "root";
  c.Password = "pw";
  c.Realm = "cam";
  c.Nonce = "abc";
  c.DigestURI = "/axis-cgi/pwdgrp.cgi?action=get";
  c.Algorithm = "MD5";
  c.MessageQOP = "auth-int";
  c.CNonce = pairs["cnonce"];
  c.NonceCount = 1;
  // The same data goes into the recomputed A2, so a hash over an empty or partial body would fail
  // here.
  EXPECT_EQ(pairs["response"], c.Response("POST", data));
}

TEST(Transport, ProbeNotAnswered401) {
  // A bodiless request takes the probe's answer: one exchange.
  {
    auto inner = std::make_shared<Script>();
    // A single answer is queued: sending the request again would fail with "unexpected request".
    inner->answers.push_back([](const http::Request&) { return Status(200); });
    Transport t("root", "pw", inner);
    http::Request req = Post("");
    req.method = "GET";
    auto resp = t.RoundTrip(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(inner->seen.size(), 1u);
  }
  // A request with a body is still delivered, and its own answer is the result.
  {
    auto inner = std::make_shared<Script>();
    inner->answers.push_back([](const http::Request&) { return Status(200); });
    // The status differs from the probe's 200, so the check below can tell which of the two
    // answers was returned.
    inner->answers.push_back([](const http::Request&) { return Status(201); });
    Transport t("root", "pw", inner);
    http::Request req = Post("payload");
    auto resp = t.RoundTrip(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 201);
    ASSERT_EQ(inner->bodies.size(), 2u);
    EXPECT_EQ(inner->bodies[1], "payload");
    // Nothing was challenged, so the request goes out without credentials.
    EXPECT_FALSE(inner->seen[1].header.Has("Authorization"));
  }
}

// Each case fails at a different step: the probe itself, a missing header, another scheme, and a
// qop that ChooseQOP does not know. The texts show how each layer puts its prefix before the
// cause.
TEST(Transport, Failures) {
  struct Case {
    std::function<errors::Result<http::Response>(const http::Request&)> probe;
    std::string text;
  };
  const Case cases[] = {
      {[](const http::Request&) -> errors::Result<http::Response> {
         return errors::Fail(errors::Error::New("connection refused"));
       },
       "failed to make initial auth request: connection refused"},
      {[](const http::Request&) { return Status(401); }, "failed to answer challenge: no WWW-Authenticate header"},
      {[](const http::Request&) { return Challenge401("Basic realm=\"cam\""); },
       "failed to answer challenge: failed to parse challenge: invalid WWW-Authenticate header format"},
      {[](const http::Request&) { return Challenge401("Digest realm=\"cam\", nonce=\"n\", qop=\"token\""); },
       "failed to answer challenge: failed to parse challenge: unsupported qop \"token\""},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<Script>();
    inner->answers.push_back(c.probe);
    Transport t("root", "pw", inner);
    // The body matters: it shows that a pending payload is held back when the challenge cannot be
    // answered.
    http::Request req = Post("x");
    auto resp = t.RoundTrip(req);
    ASSERT_FALSE(resp) << c.text;
    EXPECT_EQ(resp.error().What(), c.text);
    EXPECT_EQ(inner->seen.size(), 1u) << "nothing is sent after a failed challenge";
  }
}

// The second 401 brings a new nonce, yet it is returned as a normal response. A third attempt
// would find the queue empty and make the result an error.
TEST(Transport, SecondUnauthorizedIsTheAnswer) {
  auto inner = std::make_shared<Script>();
  inner->answers.push_back([](const http::Request&) { return Challenge401("Digest realm=\"cam\", nonce=\"n\""); });
  inner->answers.push_back([](const http::Request&) { return Challenge401("Digest realm=\"cam\", nonce=\"m\""); });
  Transport t("root", "wrong", inner);
  http::Request req = Post("");
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 401);
}

}  // namespace
}  // namespace vexo::digest
