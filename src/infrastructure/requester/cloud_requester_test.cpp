/*
 * Runs the cloud requester against a local HTTPS double and checks both what a caller sees of each
 * call and what the double received. Issue turns a Call row into one request and flattens the
 * reply into a Seen, which ExpectSeen compares field by field; Wire flattens the double's log in
 * the same way. The fixture shares one double, key handler and device id among the rows of a test,
 * so rows run in a fixed order wherever the log is compared by position. SSL_CERT_FILE names the
 * double's own CA file, so the double has to be started before the variable is set.
 */
#include "src/infrastructure/requester/cloud_requester.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/retry_after.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/interface/httperror/httperror.h"
#include "tests/fakes/cloud_double.h"
#include "tests/support/rigs/cloud_requester.h"
#include "tests/support/rigs/subject_keys.h"

namespace vexo::requester {
namespace cloud_rule {

namespace opt = interface_options;
using devicerequester::Body;
using devicerequester::Reply;
using devicerequester::RequestOptions;
using devicerequester::Target;

// What a caller sees of one call.
struct Seen {
  // Stays 0 when no answer came, as for a refused connection or a body that cannot be made.
  int status = 0;
  std::string err;
  // Together with unbuilt this tells three outcomes apart: answered alone is a judged answer,
  // unbuilt alone a request that could not be made, and neither a request that was made but got no
  // answer.
  bool answered = false;
  bool unbuilt = false;
  // Set for a status outside 200 to 399, such as the 409 and 404 rows; a 200 that fails to decode
  // leaves it false.
  bool http_error = false;
  // Set when the answer is a success but not the one status the target names, such as 202 where
  // 200 is wanted.
  bool unexpected_status = false;
  std::string value{};  // the decoded JSON or the raw body
};

// Selects the target that Issue builds. JSONOnly200 still decodes the body but accepts one status,
// and Raw takes the body undecoded whatever the status.
enum class Into { Nothing, JSON, JSONOnly200, Raw };

// One row of a table, filled by position, so reordering the fields changes what the rows mean. The
// body and the options are functions, called when the row is issued; nullptr stands for none.
struct Call {
  const char* name;
  std::string method;
  std::string path;
  std::function<std::optional<Body>()> body;
  Into into;
  std::function<RequestOptions()> opts;
  // "{base}" in want.err stands for the base address; a text that ends in ": "
  // is the beginning of the error (a cause worded by a library follows).
  Seen want;
};

// Sends one row and gathers the reply. The target writes through the addresses of value and raw,
// so both must stay alive until Request has returned.
Seen Issue(devicerequester::Requester& r, const Context& ctx, const Call& c) {
  nlohmann::json value;
  std::string raw;
  Target target;
  switch (c.into) {
    case Into::Nothing:
      break;
    case Into::JSON:
      target = Target::JSON(&value);
      break;
    case Into::JSONOnly200:
      target = Target::JSON(&value).OnlyStatus(200);
      break;
    case Into::Raw:
      target = Target::Raw(&raw);
      break;
  }
  // The row's path has no leading slash; URL joins it onto the base. An empty std::function throws
  // when called, hence the tests of c.body and c.opts first.
  Reply reply = r.Request(ctx, c.method, r.URL({c.path}), c.body ? c.body() : std::nullopt, target,
                          c.opts ? c.opts() : RequestOptions{});
  Seen s;
  s.status = reply.Status;
  s.err = reply.Err ? reply.Err.What() : "";
  s.answered = reply.Answered;
  s.unbuilt = reply.Unbuilt;
  // Looks for the error's type and not its text, so a changed wording does not affect this flag.
  s.http_error = reply.Err.As<httperror::Error>() != nullptr;
  s.unexpected_status = devicerequester::UnexpectedStatus(reply);
  // A JSON value that was never filled gives "" and not "null", so rows without a decoded value
  // can leave the field out.
  s.value = c.into == Into::Raw ? raw : (value.is_null() ? "" : value.dump());
  return s;
}

// Compares every field without stopping at the first difference; the label names the row in each
// failure.
void ExpectSeen(const Seen& got, const Seen& want, const std::string& base, const std::string& label) {
  std::string err = want.err;
  // Replaces the first "{base}" only; 6 is the length of that marker. The double's address is
  // known only at run time, so the rows cannot spell it out.
  if (auto at = err.find("{base}"); at != std::string::npos) err.replace(at, 6, base);
  EXPECT_EQ(got.status, want.status) << label;
  if (err.ends_with(": ")) {
    // rfind with position 0 can match only at the start, which makes this a prefix check: 0 means
    // that the error begins with the wanted text.
    EXPECT_EQ(got.err.rfind(err, 0), 0u) << label << ": " << got.err;
  } else {
    EXPECT_EQ(got.err, err) << label;
  }
  EXPECT_EQ(got.answered, want.answered) << label;
  EXPECT_EQ(got.unbuilt, want.unbuilt) << label;
  EXPECT_EQ(got.http_error, want.http_error) << label;
  EXPECT_EQ(got.unexpected_status, want.unexpected_status) << label;
  EXPECT_EQ(got.value, want.value) << label;
}

// What the peer got of the requests, in order: every header line as sent.
std::vector<std::string> Wire(const std::vector<fakes::RecordedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) {
    // The "?" is written even without a query, so a plain request reads "GET /t/config?".
    std::string line = r.method + " " + r.path + "?" + r.raw_query + "\n";
    // Headers keep the order in which Entries gives them, so a comparison of these strings also
    // fixes the header order.
    for (const auto& [k, v] : r.header.Entries()) line += k + ": " + v + "\n";
    out.push_back(line + "\n" + r.body);
  }
  return out;
}

// The requesters take the fixture's key handler by shared pointer and read the device id through a
// lambda, so a test can change either one after the requester is made.
class CloudRequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends the set-up when the double cannot start, since its address and CA file are needed from
    // here on.
    ASSERT_TRUE(cloud_.Start());
    ::setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
  }
  // The variable belongs to the whole process; left in place, it would point later tests at this
  // double's CA.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  fakes::CloudDouble cloud_;
  std::shared_ptr<rigs::SubjectKeys> keys_ = std::make_shared<rigs::SubjectKeys>();
  std::string device_id_ = "dev-1";
};

// The answers judged by the requesters' rule (200 to 399, decoded by content
// type, any other status an httperror), and the requests as the peers got them
// when the camera requester carried these calls: the token, the caller's options
// after it, the body and its type, header by header.
TEST_F(CloudRequesterTest, CallsComeOutAsTheCameraRequestersDid) {
  // Serves as the answer and as the expected value. It must stay in the compact form that dump()
  // writes, or the comparison fails on spaces alone.
  const std::string config = "{\"gateway_api\":\"gw.example\"}";
  cloud_.On("GET", "/t/config", fakes::Answer::Json(config));
  cloud_.On("POST", "/t/conflict", fakes::Answer::Json("{\"error\":\"conflict\"}", 409));
  cloud_.On("GET", "/t/choices", fakes::Answer::Json("{\"v\":300}", 300));
  // The Location is a path without a host, so the client has to resolve it against the address it
  // called. This one call leaves two entries in the log.
  fakes::Answer moved = fakes::Answer::Json("", 307);
  moved.header.Set("Location", "/t/config");
  cloud_.On("GET", "/t/moved", moved);
  cloud_.On("GET", "/t/portal", fakes::Answer::Text("<login>"));
  cloud_.On("GET", "/t/accepted", fakes::Answer::Json("{\"v\":202}", 202));
  // The JSON is cut off after the colon, so the status passes and the decoding fails.
  cloud_.On("GET", "/t/broken", fakes::Answer::Json("{\"v\":", 200));
  cloud_.On("GET", "/t/down", fakes::Answer::Text("down", 503));
  cloud_.On("POST", "/t/form", fakes::Answer::Json("{}", 201));

  const auto json_body = [] { return std::optional<Body>(opt::JSON(nlohmann::json{{"encryption_passphrase", "p"}})); };
  const auto form_body = [] { return std::optional<Body>(opt::WWWFormURLEncoded("a=1&b=2")); };
  // The file does not exist, so the failure comes while the body is built, before anything is
  // sent.
  const auto no_file = [] { return std::optional<Body>(opt::FormDataFromFile("/nonexistent/pack.eap")); };
  const auto header = [] { return RequestOptions{opt::Header("x-request-id", "7")}; };
  const auto query = [] { return RequestOptions{opt::Query("user", "root")}; };
  // Sets the same header as the requester's own token; the caller's value has to win.
  const auto claim_token = [] { return RequestOptions{opt::Authorization("claim-token")}; };
  // clang-format off
  const std::vector<Call> calls = {
      {"json 200 with a header option", "GET", "t/config", nullptr, Into::JSON, header,
       {200, "", true, false, false, false, config}},
      {"query option", "GET", "t/config", nullptr, Into::Nothing, query, {200, "", true}},
      {"token replaced by the caller's", "GET", "t/config", nullptr, Into::Nothing, claim_token, {200, "", true}},
      {"json body, 409", "POST", "t/conflict", json_body, Into::Nothing, nullptr,
       {409, "409 : {\"error\":\"conflict\"}", true, false, true}},
      {"300 is a success", "GET", "t/choices", nullptr, Into::JSON, nullptr,
       {300, "", true, false, false, false, "{\"v\":300}"}},
      {"redirect followed", "GET", "t/moved", nullptr, Into::JSON, nullptr,
       {200, "", true, false, false, false, config}},
      {"text where JSON was expected", "GET", "t/portal", nullptr, Into::JSON, nullptr,
       {200, "unexpected text/plain answer of 7 bytes where JSON or XML was expected", true}},
      {"one status named", "GET", "t/accepted", nullptr, Into::JSONOnly200, nullptr,
       {202, "unexpected status code 202", true, false, false, true, "{\"v\":202}"}},
      {"undecodable", "GET", "t/broken", nullptr, Into::JSON, nullptr,
       {200, "decoding json response payload failed: ", true}},
      {"raw takes any status", "GET", "t/down", nullptr, Into::Raw, nullptr,
       {503, "", true, false, false, false, "down"}},
      {"unscripted", "GET", "t/none", nullptr, Into::JSON, nullptr,
       {404, "404 : {\"error\":\"not found\"}", true, false, true}},
      {"form body", "POST", "t/form", form_body, Into::JSON, nullptr, {201, "", true, false, false, false, "{}"}},
      {"body that cannot be made", "POST", "t/form", no_file, Into::Nothing, nullptr,
       {0, "unable to create request: failed to open file for form data: open /nonexistent/pack.eap: no such file or "
           "directory", false, true}},
  };
  // What the camera requester sent for these calls, in order (the redirect is
  // followed with the token; the body that cannot be made sends nothing).
  const std::string token = "Authorization: Bearer token-for-dev-1\n";
  // Thirteen calls give thirteen requests: the redirect counts twice and the body that cannot be
  // made not at all. Content-Length 30 is the 29 bytes of the JSON text plus the newline that ends
  // it.
  const std::vector<std::string> wire = {
      "GET /t/config?\n" + token + "X-Request-Id: 7\n\n",
      "GET /t/config?user=root\n" + token + "\n",
      "GET /t/config?\nAuthorization: Bearer claim-token\n\n",
      "POST /t/conflict?\nContent-Type: application/json\n" + token +
          "Content-Length: 30\n\n{\"encryption_passphrase\":\"p\"}\n",
      "GET /t/choices?\n" + token + "\n",
      "GET /t/moved?\n" + token + "\n",
      "GET /t/config?\n" + token + "\n",
      "GET /t/portal?\n" + token + "\n",
      "GET /t/accepted?\n" + token + "\n",
      "GET /t/broken?\n" + token + "\n",
      "GET /t/down?\n" + token + "\n",
      "GET /t/none?\n" + token + "\n",
      "POST /t/form?\nContent-Type: application/x-www-form-urlencoded\n" + token + "Content-Length: 7\n\na=1&b=2",
  };
  // clang-format on
  auto r = rigs::CloudRequester(cloud_.URL(), keys_, [this] { return device_id_; }, std::chrono::seconds(60));
  // The rows share one requester and run in table order, which the log indexes and the wire list
  // below depend on. A new row needs its request added at the same place in the list.
  for (const auto& c : calls) ExpectSeen(Issue(*r, Context::Background(), c), c.want, cloud_.URL(), c.name);
  auto log = cloud_.Log().All();
  ASSERT_FALSE(log.empty());
  // These single checks show which header or body differs; the comparison of the whole wire at the
  // end covers every request.
  EXPECT_EQ(log[0].header.Get("Authorization"), "Bearer token-for-dev-1");
  EXPECT_EQ(log[0].header.Get("X-Request-Id"), "7");
  EXPECT_EQ(log[1].raw_query, "user=root");
  // Values returns the full list, so a device token left beside the caller's would fail here,
  // where Get might not show it.
  EXPECT_EQ(log[2].header.Values("Authorization"), std::vector<std::string>{"Bearer claim-token"});
  EXPECT_EQ(log[3].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(log[3].body, "{\"encryption_passphrase\":\"p\"}\n");
  EXPECT_EQ(Wire(log), wire);
}

// The failures without an answer keep the camera requester's texts, in full; the
// answer limit is the options' (the device proxy's certificate limit); the token
// follows the device id of the moment.
TEST_F(CloudRequesterTest, FailuresWithoutAnAnswerAndTheTokensSubject) {
  cloud_.On("GET", "/t/config", fakes::Answer::Json("{}"));
  // The two quotes around the filler put the body 2 bytes over the JSON limit.
  cloud_.On("GET", "/t/big", fakes::Answer::Json("\"" + std::string(cloudvalue::kMaxJSONAnswerBytes, 'x') + "\""));
  // 64 characters and two quotes make 66 bytes, over the limit of 64 given to the small requester
  // but far below what the test above calls big.
  cloud_.On("GET", "/t/cert", fakes::Answer::Json("\"" + std::string(64, 'x') + "\""));
  const auto device_id = [this] { return device_id_; };
  auto r = rigs::CloudRequester(cloud_.URL(), keys_, device_id, std::chrono::seconds(60));
  // Stands for a peer that refuses the connection; the row below expects exactly that error for
  // port 1.
  auto closed = rigs::CloudRequester("https://127.0.0.1:1", keys_, device_id, std::chrono::seconds(60));
  CloudRequesterOptions small_opts;
  small_opts.url = *http::URL::Parse(cloud_.URL());
  small_opts.keys = keys_;
  small_opts.max_answer_bytes = 64;
  auto small = std::make_shared<CloudRequester>(std::move(small_opts));
  // Cancelled before any request is issued, so the row tests a context that has already ended and
  // not one that ends during the exchange.
  auto [cancelled, cancel] = context::WithCancel(Context::Background());
  cancel();

  // The expectation is left empty in these calls because each Case carries its own error text, and
  // one call serves several cases.
  const Call config{"config", "GET", "t/config", nullptr, Into::JSON, nullptr, {}};
  const Call big{"big", "GET", "t/big", nullptr, Into::JSON, nullptr, {}};
  const Call cert{"cert", "GET", "t/cert", nullptr, Into::JSON, nullptr, {}};
  struct Case {
    const char* name;
    devicerequester::Requester* requester;
    const Call* call;
    Context ctx;
    // Makes the shared key handler refuse to sign for this row.
    bool key_fails;
    std::string err;  // as in Call::want
    bool unbuilt;
  };
  const Case cases[] = {
      {"token cannot be made", r.get(), &config, Context::Background(), true,
       "unable to create request: private key has not been loaded from disk", true},
      {"nothing listens", closed.get(), &config, Context::Background(), false,
       "request failed: Get \"https://127.0.0.1:1/t/config\": dial tcp 127.0.0.1:1: connect: connection refused", false},
      {"context ended", r.get(), &config, cancelled, false, "request failed: context canceled", false},
      {"answer over the limit", r.get(), &big, Context::Background(), false,
       "request failed: Get \"{base}/t/big\": http: response body too large", false},
      {"answer over the options' limit", small.get(), &cert, Context::Background(), false,
       "request failed: Get \"{base}/t/cert\": http: response body too large", false},
  };
  for (const auto& c : cases) {
    // Assigned for each row, so the failure of the first does not carry over to those after it.
    keys_->fail = c.key_fails;
    // By position: status 0, the error, not answered, and unbuilt as the row says; the other
    // fields keep their defaults.
    ExpectSeen(Issue(*c.requester, c.ctx, *c.call), {0, c.err, false, c.unbuilt}, cloud_.URL(), c.name);
  }
  keys_->fail = false;
  // Two rows aim this path at the double, the one whose token fails and the one whose context has
  // ended; the refused one goes to another port. A count above 0 means that one of the two was
  // sent.
  EXPECT_EQ(cloud_.Log().Count("GET", "/t/config"), 0u) << "nothing goes without its token or after the context";

  // The requester made earlier is used again, which shows that the subject is read per request and
  // not kept from construction.
  device_id_ = "dev-42";
  EXPECT_EQ(Issue(*r, Context::Background(), config).err, "");
  auto log = cloud_.Log().Find("GET", "/t/config");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header.Get("Authorization"), "Bearer token-for-dev-42");
}

// The camera transport's rule: with HTTPS support on, a loopback peer's
// certificate is not checked; otherwise it is, against the trusted CAs.
TEST(NewCloudRequester, RefusesSettingsWithoutAnAddress) {
  // The key handler is set and the address is not, so the error names the missing URL. It comes
  // back as a result, and no requester is made.
  config::BackendConfig cfg;
  cfg.KeyHandler = std::make_shared<rigs::SubjectKeys>();
  auto made = NewCloudRequester(std::move(cfg));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().What(), "invalid configuration: no URL provided");
}

TEST_F(CloudRequesterTest, LoopbackCertificatesAsTheCameraTransportTakesThem) {
  // The route would answer 200, so once SSL_CERT_FILE is unset the outcome of each round depends
  // on the certificate check.
  cloud_.On("GET", "/t/config", fakes::Answer::Json("{}"));
  ::unsetenv("SSL_CERT_FILE");
  const Call config{"config", "GET", "t/config", nullptr, Into::Nothing, nullptr, {}};
  // Each round makes a requester of its own, because the setting is given at construction.
  for (bool https_support : {true, false}) {
    CloudRequesterOptions ro;
    ro.url = *http::URL::Parse(cloud_.URL());
    ro.keys = keys_;
    ro.enable_https_support = https_support;
    CloudRequester registry(std::move(ro));
    Seen got = Issue(registry, Context::Background(), config);
    if (https_support) {
      EXPECT_EQ(got.status, 200) << got.err;
    } else {
      // Status 0 shows that the refusal came before any answer; the text is matched on one word
      // only.
      EXPECT_EQ(got.status, 0);
      EXPECT_NE(got.err.find("certificate"), std::string::npos) << got.err;
    }
  }
}

// Follows one requester through a change of device id and then a failing key, with a double of its
// own in place of the fixture's.
TEST(CloudRequester, BearerTokenForTheCurrentDeviceID) {
  fakes::CloudDouble cloud;
  ASSERT_TRUE(cloud.Start());
  setenv("SSL_CERT_FILE", cloud.CAFile().c_str(), 1);
  cloud.On("GET", "/v1/device/config", fakes::Answer::Json("{\"api_gateway\":\"gw.example\"}"));
  // The braces mark a variable path segment, so the path built for "dev-42" finds this route.
  cloud.On("POST", "/v1/device/global/{device_id}/passphrase", fakes::Answer::Json("{}", 409));

  auto keys = std::make_shared<rigs::SubjectKeys>();
  std::string deviceID = "first";
  // The lambda refers to the local deviceID, which must therefore outlive the requester.
  auto r = rigs::CloudRequester(cloud.URL(), keys, [&deviceID] { return deviceID; });

  nlohmann::json out;
  Reply reply = r->Request(Context::Background(), "GET", r->URL({std::string(endpoints::kCloudConfig)}), std::nullopt,
                           Target::JSON(&out), {opt::Header("x-request-id", "7")});
  ASSERT_FALSE(reply.Err) << reply.Err.What();
  EXPECT_EQ(out["api_gateway"], "gw.example");

  // The identity's device id changed (a claim): the next token names it.
  deviceID = "dev-42";
  reply = r->Request(Context::Background(), "POST", r->URL({endpoints::PassphraseBackup("dev-42")}),
                     opt::JSON(nlohmann::json{{"passphrase", "x"}}), Target::JSON(&out));
  // 409 lies outside 200 to 399, so the call fails with a typed error but still reports its
  // status.
  EXPECT_EQ(reply.Status, 409);
  ASSERT_NE(reply.Err.As<httperror::Error>(), nullptr);

  // Read before the key is made to fail, so exactly the two answered requests are expected.
  auto log = cloud.Log().All();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header.Get("Authorization"), "Bearer token-for-first");
  EXPECT_EQ(log[0].header.Get("X-Request-Id"), "7");
  EXPECT_EQ(log[1].header.Get("Authorization"), "Bearer token-for-dev-42");
  EXPECT_EQ(log[1].header.Get("Content-Type"), "application/json");

  // The requester shares this handler, so the next request fails at its token and has no status.
  keys->fail = true;
  reply = r->Request(Context::Background(), "GET", r->URL({"v1/device/config"}), std::nullopt, Target());
  EXPECT_EQ(reply.Status, 0);
  EXPECT_EQ(reply.Err.What(), "unable to create request: private key has not been loaded from disk");
  unsetenv("SSL_CERT_FILE");
}

// A busy registry's or device proxy's Retry-After stays on the judged error (its
// text unchanged), so the onboarding loop can wait for it; other failures carry none.
TEST_F(CloudRequesterTest, ABusyAnswersRetryAfterStaysOnTheError) {
  // An empty retryAfter sends no such header, and an absent want means that the error carries no
  // waiting time.
  struct Case {
    int status;
    std::string retryAfter;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {503, "20", std::chrono::seconds(20)},
      {429, "7", std::chrono::seconds(7)},
      {503, "", std::nullopt},
      {500, "20", std::nullopt},  // not a busy answer
  };
  auto r = rigs::CloudRequester(cloud_.URL(), keys_, [this] { return device_id_; }, std::chrono::seconds(60));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter);
    auto answer = fakes::Answer::Json("{\"error\":\"busy\"}", c.status);
    if (!c.retryAfter.empty()) answer.header.Set("Retry-After", c.retryAfter);
    // Every row scripts the same route again, so the test relies on the latest answer replacing
    // the one before.
    cloud_.On("GET", "/t/busy", answer);
    nlohmann::json out;
    Reply reply = r->Request(Context::Background(), "GET", r->URL({"t/busy"}), std::nullopt, Target::JSON(&out));
    ASSERT_TRUE(reply.Err);
    EXPECT_NE(reply.Err.As<httperror::Error>(), nullptr) << "still the requesters' error";
    // The last row sends the header with a 500 and still expects nothing, so the header alone is
    // not enough: the status must also mean busy.
    EXPECT_EQ(network::RetryAfterOf(reply.Err), c.want);
  }
}

}  // namespace cloud_rule
}  // namespace vexo::requester
