/*
 * Runs a real CameraDouble on loopback and talks to it through the HTTP client, playing the
 * camera's client in the Digest exchange. A typical test probes for a 401, parses the challenge,
 * has Authorization compute an answer from it, and sends the request again. The hashes are
 * computed here and not with the double's own helper, so a mistake in its formula shows up as a
 * refused login. The order of requests matters within a test, because the double remembers the
 * highest count accepted on each nonce.
 */
#include "tests/fakes/camera_double.h"

#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/platform/http/client.h"

namespace vexo::fakes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string MD5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, so the byte 0x0a becomes "0a" and each hash has 32 digits.
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

// Expects a value that starts with "Digest "; one shorter than seven characters makes substr
// throw.
std::map<std::string, std::string> ParseChallenge(const std::string& v) {
  std::map<std::string, std::string> out;
  std::string s = v.substr(7);  // after "Digest "
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    size_t eq = s.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = s.substr(i, eq - i);
    i = eq + 1;
    std::string val;
    // Quoted values are taken up to the next quote without undoing escapes, which is enough for
    // the realms and hex strings used in these tests.
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      val = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = s.find(',', i);
      if (end == std::string::npos) end = s.size();
      val = s.substr(i, end - i);
      i = end;
    }
    out[key] = val;
  }
  return out;
}

// The defaults form a valid first answer for the user that StartWith adds; a test changes single
// fields to spoil it.
struct DigestAnswer {
  std::string user = "root";
  std::string password = "secret";
  std::string uri;            // defaults to the request's
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";
  bool sess = false;
};

// Builds the header from the challenge and the answer's fields. It hashes the uri parameter and
// ignores a.uri, so a caller wanting another uri has to pass it in. The method is hashed but not
// sent in the header, which lets a test sign for POST and send GET.
std::string Authorization(const std::map<std::string, std::string>& ch, const std::string& method,
                          const std::string& uri, const DigestAnswer& a) {
  std::string ha1 = MD5(a.user + ":" + ch.at("realm") + ":" + a.password);
  if (a.sess) ha1 = MD5(ha1 + ":" + ch.at("nonce") + ":" + a.cnonce);
  std::string ha2 = MD5(method + ":" + uri);
  // A challenge with qop takes the longer hash with count and cnonce; without it only the nonce
  // joins the two hashes.
  bool qop = ch.count("qop") != 0;
  std::string resp = qop ? MD5(ha1 + ":" + ch.at("nonce") + ":" + a.nc + ":" + a.cnonce + ":auth:" + ha2)
                         : MD5(ha1 + ":" + ch.at("nonce") + ":" + ha2);
  std::string v = "Digest username=\"" + a.user + "\", realm=\"" + ch.at("realm") + "\", nonce=\"" + ch.at("nonce") +
                  "\", uri=\"" + uri + "\"";
  // Algorithm and opaque are echoed only if the challenge had them, since the double compares them
  // with what it offered.
  if (ch.count("algorithm")) v += ", algorithm=" + ch.at("algorithm");
  if (qop) v += ", cnonce=\"" + a.cnonce + "\"";
  if (ch.count("opaque")) v += ", opaque=\"" + ch.at("opaque") + "\"";
  // These two go out unquoted while most others are quoted, so the double's parser has to handle
  // both forms.
  if (qop) v += ", qop=auth, nc=" + a.nc;
  v += ", response=\"" + resp + "\"";
  return v;
}

class CameraDoubleTest : public ::testing::Test {
 protected:
  // Replaces any camera already running, with the same users and routes. Port 0 in the default
  // address lets the system choose a free port, so the old and the new camera do not compete for
  // one.
  void StartWith(CameraDouble::Options o) {
    cam_ = std::make_unique<CameraDouble>(o);
    cam_->AddDigestUser("root", "secret");
    cam_->AddBasicUser("svc", "svcpass");
    cam_->On("GET", "axis-cgi/param.cgi", Answer::Text("root.Brand.Brand=AXIS\n"));
    cam_->On("POST", "axis-cgi/basicdeviceinfo.cgi", Answer::Json("{\"apiVersion\":\"1.0\"}"),
             CameraDouble::Access::Open);
    ASSERT_TRUE(cam_->Start());
  }
  void SetUp() override { StartWith({}); }

  // Returns the answer whatever its status. A transport failure is reported as a test failure and
  // yields an empty Response, so the caller carries on instead of reading a missing result.
  http::Response Send(const std::string& method, const std::string& target, const std::string& auth = "",
                      const std::string& body = "") {
    auto req = http::NewRequest(Context::Background(), method, cam_->URL() + target, body);
    if (!auth.empty()) req->header.Set("Authorization", auth);
    auto r = http::Client().Do(*req);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : http::Response{};
  }

  // The probe: a bodiless request answered 401 with a fresh challenge.
  std::map<std::string, std::string> Probe(const std::string& method, const std::string& target) {
    // Sent without credentials, so the target must be a route that demands them.
    auto r = Send(method, target);
    EXPECT_EQ(r.status_code, 401);
    std::string ch = r.header.Get("WWW-Authenticate");
    EXPECT_THAT(ch, StartsWith("Digest "));
    return ParseChallenge(ch);
  }

  std::unique_ptr<CameraDouble> cam_;
};

// One accepted login comes first, because the replay case and the higher count at the end both
// build on its nonce.
TEST_F(CameraDoubleTest, DigestAcceptsCorrectAndRejectsWrongAnswers) {
  const std::string target = "/axis-cgi/param.cgi?action=list&group=root.Brand";
  auto ch = Probe("GET", target);
  EXPECT_EQ(ch["realm"], "AXIS_B8A44F000000");
  EXPECT_EQ(ch["algorithm"], "MD5");
  EXPECT_EQ(ch["qop"], "auth");
  EXPECT_FALSE(ch["opaque"].empty());

  // Uses up count 1 on this nonce.
  auto ok = Send("GET", target, Authorization(ch, "GET", target, {}));
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.body, "root.Brand.Brand=AXIS\n");

  // Here method is the one that gets hashed; the request itself is always a GET.
  struct Case {
    std::string name;
    std::function<void(DigestAnswer&)> change;
    std::string method = "GET";
  } wrong[] = {
      {"wrong password", [](DigestAnswer& a) { a.password = "nope"; }},
      {"unknown user", [](DigestAnswer& a) { a.user = "admin"; }},
      {"other uri", [](DigestAnswer& a) { a.uri = "/axis-cgi/param.cgi"; }},
      {"replayed nonce count", [](DigestAnswer&) {}},
      {"method differs from the hashed one", [](DigestAnswer&) {}, "POST"},
  };
  for (const auto& c : wrong) {
    DigestAnswer a;
    c.change(a);
    // An empty uri means the case leaves it alone, so the real target is signed.
    std::string uri = a.uri.empty() ? target : a.uri;
    // Each case but the replay gets a fresh nonce; the replay reuses the used one.
    auto use = c.name == "replayed nonce count" ? ch : Probe("GET", target);
    // The replay signs correctly but repeats count 1, and 1 is not above the stored 1. The other
    // cases start from count 0, so the count is not what refuses them.
    auto r = Send("GET", target, Authorization(use, c.method, uri, a));
    EXPECT_EQ(r.status_code, 401) << c.name;
    EXPECT_THAT(r.header.Get("WWW-Authenticate"), StartsWith("Digest ")) << c.name;
  }
  // A higher count on the same nonce is fine.
  DigestAnswer next;
  // The refused replay left the stored count at 1, so 2 is accepted.
  next.nc = "00000002";
  EXPECT_EQ(Send("GET", target, Authorization(ch, "GET", target, next)).status_code, 200);

  // A nonce the camera never issued.
  auto forged = ch;
  // The response is computed correctly for this nonce, so only the lookup among issued nonces can
  // refuse it.
  forged["nonce"] = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(Send("GET", target, Authorization(forged, "GET", target, {})).status_code, 401);
}

TEST_F(CameraDoubleTest, BasicUsersAndOpenRoutes) {
  // This request is never sent; it only serves to encode the Basic header.
  http::Request r;
  r.SetBasicAuth("svc", "svcpass");
  EXPECT_EQ(Send("GET", "/axis-cgi/param.cgi", r.header.Get("Authorization")).status_code, 200);
  r.SetBasicAuth("svc", "bad");
  EXPECT_EQ(Send("GET", "/axis-cgi/param.cgi", r.header.Get("Authorization")).status_code, 401);
  // Digest users cannot log in with Basic.
  r.SetBasicAuth("root", "secret");
  EXPECT_EQ(Send("GET", "/axis-cgi/param.cgi", r.header.Get("Authorization")).status_code, 401);
  EXPECT_EQ(Send("POST", "/axis-cgi/basicdeviceinfo.cgi", "", "{}").status_code, 200);
  // Neither this nor the next request carries credentials: with no matching route, the double
  // answers 404 or 405 before asking for any.
  EXPECT_EQ(Send("GET", "/axis-cgi/nothing.cgi").status_code, 404);
  EXPECT_EQ(Send("PUT", "/axis-cgi/param.cgi").status_code, 405);
}

TEST_F(CameraDoubleTest, LogsEveryRequestWithItsOutcome) {
  const std::string target = "/axis-cgi/param.cgi?action=update";
  // The probe is the first of the two log entries expected below.
  auto ch = Probe("GET", target);
  auto auth = Authorization(ch, "GET", target, {});
  Send("GET", target, auth, "multipart body in a GET");
  // The log is searched by path alone; the query is kept apart in raw_query.
  auto log = cam_->Log().Find("GET", "/axis-cgi/param.cgi");
  // Asserts rather than expects, because the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 401);
  EXPECT_EQ(log[0].user, "");
  EXPECT_EQ(log[1].status, 200);
  EXPECT_EQ(log[1].user, "root");
  EXPECT_EQ(log[1].auth_scheme, "digest");
  EXPECT_EQ(log[1].raw_query, "action=update");
  EXPECT_EQ(log[1].body, "multipart body in a GET");
  EXPECT_EQ(log[1].header.Get("Authorization"), auth);
}

TEST_F(CameraDoubleTest, HandlersAndLaterRegistrationsWin) {
  // The fixture's route for this path demands credentials. The new one is open, so an answer
  // without any shows that its access setting wins along with its body.
  cam_->On("GET", "/axis-cgi/param.cgi", Answer::Text("second"), CameraDouble::Access::Open);
  EXPECT_EQ(Send("GET", "/axis-cgi/param.cgi").body, "second");
  cam_->On(
      "GET", "config/rest/ssh/v1/users/{user}",
      [](http::ResponseWriter& w, http::Request& req) { (void)w.Write("user " + req.PathValue("user")); },
      CameraDouble::Access::Open);
  // The path variable reaches the handler because the double copies the match's variables into the
  // request first.
  EXPECT_EQ(Send("GET", "/config/rest/ssh/v1/users/alice").body, "user alice");
}

// Starts no camera in SetUp, since each case starts its own with different options.
class CameraDoubleVariantsTest : public CameraDoubleTest {
 protected:
  void SetUp() override {}
};

TEST_F(CameraDoubleVariantsTest, MD5SessAndChallengeWithoutQop) {
  struct Case {
    std::string algorithm, qop;
    // An empty algorithm is left out of the challenge and hashed as plain MD5.
    bool sess;
  } cases[] = {{"MD5-sess", "auth", true}, {"", "", false}, {"MD5", "", false}};
  for (const auto& c : cases) {
    CameraDouble::Options o;
    o.algorithm = c.algorithm;
    o.qop = c.qop;
    o.opaque = false;
    StartWith(o);
    auto ch = Probe("GET", "/axis-cgi/param.cgi");
    EXPECT_EQ(ch.count("qop"), c.qop.empty() ? 0u : 1u);
    EXPECT_EQ(ch.count("opaque"), 0u);
    DigestAnswer a;
    a.sess = c.sess;
    EXPECT_EQ(Send("GET", "/axis-cgi/param.cgi", Authorization(ch, "GET", "/axis-cgi/param.cgi", a)).status_code, 200)
        << c.algorithm << "/" << c.qop;
    // Hashing A1 the other way round fails.
    auto ch2 = Probe("GET", "/axis-cgi/param.cgi");
    // The algorithm named in the header stays right and the nonce is fresh, so only the hash can
    // cause the refusal.
    a.sess = !c.sess;
    EXPECT_EQ(Send("GET", "/axis-cgi/param.cgi", Authorization(ch2, "GET", "/axis-cgi/param.cgi", a)).status_code,
              401);
  }
}

}  // namespace
}  // namespace vexo::fakes
