/*
 * Runs requesters against a camera double and checks three things: the reply, what the target
 * received, and the camera's own log of the requests that arrived. The fixture starts a default
 * camera before each of its tests, and a test then registers routes on it, builds a requester from
 * the camera's URL, sends, and compares. Routes ask for credentials unless registered with open
 * access, so the requester with credentials goes through a challenge round where the one without
 * goes straight to open routes. A logger capture must exist before the request whose log lines it
 * is to see. The URL joining test needs no camera at all.
 */
#include "src/infrastructure/requester/requester.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "src/interface/httperror/httperror.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/temp_dir.h"

namespace vexo::requester {
namespace {

namespace opt = interface_options;

const char kUser[] = "root";
// NoCredentialInAnyLogLine searches the whole log for this text, so it must stay something that no
// ordinary message contains.
const char kPassword[] = "Sup3r-Secret-Pa55";

config::BackendConfig Backend(const std::string& url) {
  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(url);
  // Far above the 100 and 150 millisecond limits used in ContextEndsTheRequest, so there the
  // context ends the request and not this timeout.
  cfg.Timeout = std::chrono::seconds(20);
  return cfg;
}

// Turns a failed construction into an exception, which googletest reports as a failure of the
// test, so callers can use the result unchecked. A test that expects construction to fail calls
// NewRequester itself.
std::shared_ptr<Requester> Make(config::BackendConfig cfg) {
  auto r = NewRequester(std::move(cfg));
  if (!r) throw std::runtime_error(r.error().What());
  return *r;
}

class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override { StartCamera({}); }

  // Replaces the running camera: routes, users, log and URL all start anew. Requesters built
  // earlier still point at the old URL, so build them and register routes after this call. A
  // failed ASSERT_TRUE leaves only this function, not the calling test.
  void StartCamera(fakes::CameraDouble::Options opts) {
    cam_ = std::make_unique<fakes::CameraDouble>(opts);
    ASSERT_TRUE(cam_->Start());
    cam_->AddDigestUser(kUser, kPassword);
  }

  // The device requester with the device users' credentials.
  std::shared_ptr<Requester> Device(std::string password = kPassword) {
    auto cfg = Backend(cam_->URL());
    // The password is captured by value because the requester calls this later, when Device has
    // returned and its parameter is gone.
    cfg.SecretFunc = [password](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{kUser, password};
    };
    // Captures the fixture, so the requester must not outlive it; the tests keep theirs in local
    // variables, which go first.
    cfg.SecretInvalidatorFunc = [this](const Context&) { invalidations_++; };
    return Make(std::move(cfg));
  }
  std::shared_ptr<Requester> NoAuth() { return Make(Backend(cam_->URL())); }

  std::unique_ptr<fakes::CameraDouble> cam_;
  // Counts over the whole test and is never reset, so a second expectation in one test is a
  // running total. Atomic, so a call from another thread would be counted correctly too.
  std::atomic<int> invalidations_{0};
};

TEST_F(CameraTest, DigestExchangeForEachChallengeForm) {
  struct Form {
    std::string algorithm;
    std::string qop;
    bool opaque;
  };
  // The rows vary algorithm, qop and the opaque flag together; the expectations below are the same
  // for all three.
  const Form forms[] = {{"MD5", "auth", true}, {"MD5-sess", "auth", false}, {"", "", false}};
  for (const auto& f : forms) {
    fakes::CameraDouble::Options o;
    o.algorithm = f.algorithm;
    o.qop = f.qop;
    o.opaque = f.opaque;
    // A fresh camera per form keeps the log to this form's requests, which is what makes the count
    // of exactly two below hold on every round.
    StartCamera(o);
    cam_->On("POST", "axis-cgi/basicdeviceinfo.cgi", fakes::Answer::Json("{\"data\":{\"serial\":\"B8A44F\"}}"));
    auto r = Device();
    nlohmann::json out;
    const auto& op = vapix::kBasicDeviceInfo;
    Reply reply = r->Request(Context::Background(), op.Method, r->URL({std::string(op.Path)}),
                             opt::JSON(nlohmann::json{{"method", "getAllProperties"}}), Target::JSON(&out));
    ASSERT_FALSE(reply.Err) << f.algorithm << "/" << f.qop << ": " << reply.Err.What();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(out["data"]["serial"], "B8A44F");

    // The exchange takes two requests. The first carries neither credentials nor body and collects
    // the 401 challenge; the second answers the challenge and is the only one to deliver the body.
    auto log = cam_->Log().Find("POST", "/axis-cgi/basicdeviceinfo.cgi");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].header.Has("Authorization"));
    EXPECT_EQ(log[0].body, "");
    EXPECT_EQ(log[0].status, 401);
    EXPECT_EQ(log[1].auth_scheme, "digest");
    EXPECT_EQ(log[1].user, kUser);
    // The newline belongs to the body the requester sends, so the comparison is exact and includes
    // it.
    EXPECT_EQ(log[1].body, "{\"method\":\"getAllProperties\"}\n");
    // The 401 that opens a digest exchange is part of the protocol and must not count as rejected
    // credentials.
    EXPECT_EQ(invalidations_, 0);
  }
}

TEST_F(CameraTest, UnauthorizedAndForbiddenInvalidateTheCredentials) {
  cam_->On("GET", "axis-cgi/param.cgi", fakes::Answer::Text("ok"));
  cam_->On("GET", "axis-cgi/forbidden.cgi", fakes::Answer::Text("not for you", 403));

  auto wrong = Device("not-the-password");
  Reply reply = wrong->Request(Context::Background(), "GET", wrong->URL({"axis-cgi/param.cgi"}), std::nullopt,
                               Target());
  EXPECT_EQ(reply.Status, 401);
  ASSERT_NE(reply.Err.As<httperror::Error>(), nullptr) << reply.Err.What();
  EXPECT_EQ(reply.Err.As<httperror::Error>()->Status(), 401);
  // One for the whole request: the opening challenge adds nothing, only the final refusal does.
  EXPECT_EQ(invalidations_, 1);

  auto right = Device();
  reply = right->Request(Context::Background(), "GET", right->URL({"axis-cgi/forbidden.cgi"}), std::nullopt,
                         Target());
  EXPECT_EQ(reply.Status, 403);
  ASSERT_NE(reply.Err.As<httperror::Error>(), nullptr);
  EXPECT_EQ(reply.Err.As<httperror::Error>()->Message(), "not for you");
  // One from the wrong password and one from this 403. A forbidden answer drops the credentials
  // too, even though the camera accepted the login.
  EXPECT_EQ(invalidations_, 2);
}

TEST_F(CameraTest, ServiceAccountSendsBasicCredentials) {
  cam_->AddBasicUser("svc-user", kPassword);
  cam_->On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml("<root/>"));
  auto cfg = Backend(cam_->URL());
  // This flag makes the requester send basic credentials with the first request instead of waiting
  // for a challenge, hence the single log entry below.
  cfg.IsDynamicCreds = true;
  cfg.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
    return secrets::UserIdentitySecrets{"svc-user", kPassword};
  };
  auto r = Make(std::move(cfg));
  EXPECT_TRUE(r->IsDynamicCreds());
  Reply reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/disks/list.cgi"}), std::nullopt, Target());
  ASSERT_FALSE(reply.Err) << reply.Err.What();
  auto log = cam_->Log().All();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].auth_scheme, "basic");

  PeekedCredentials peek = r->PeekCredentials(Context::Background());
  EXPECT_FALSE(peek.Err);
  EXPECT_EQ(peek.User, "svc-user");
  EXPECT_TRUE(peek.IsDynamic);
}

// Returns an empty string when n is zero or negative.
std::string Repeat(const std::string& part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

TEST_F(CameraTest, DecodingByContentType) {
  struct Case {
    std::string content_type;
    std::string body;
    enum { kJSON, kXML, kText } target;
    std::string want;   // what the target got ("" when untouched)
    std::string error;  // "" for none
  };
  // Points worth knowing in the table: an answer without a type is read as JSON and only its first
  // value counts, so "second" never shows up. Plain text is an error for a JSON target (Root=true
  // is the 9 bytes in the message), while an unknown type is no error: the target stays untouched
  // and only a log line tells. In the dense document, 100000 items plus the enclosing list element
  // pass the limit of 100000 nodes.
  const Case cases[] = {
      {"", "{\"v\":\"no type\"} {\"v\":\"second\"}", Case::kJSON, "no type", ""},
      {"application/json; charset=utf-8", "{\"v\":\"json\"}", Case::kJSON, "json", ""},
      {"application/json", "{\"v\":", Case::kJSON, "", "decoding json response payload failed: "},
      {"text/xml", "<list><item v=\"xml\"/></list>", Case::kXML, "xml", ""},
      {"application/soap+xml", "<list><item", Case::kXML, "", "decoding xml response payload failed: "},
      // Denser than any camera answer: refused before a tree is built, and the
      // target never sees it.
      {"text/xml", "<list>" + Repeat("<item v=\"xml\"/>", 100000) + "</list>", Case::kXML, "",
       "decoding xml response payload failed: camera document too dense: more than 100000 nodes"},
      {"text/plain", "Root=true", Case::kText, "Root=true", ""},
      {"text/html; charset=utf-8", "<p>hi</p>", Case::kText, "<p>hi</p>", ""},
      {"text/plain", "Root=true", Case::kJSON, "", "unexpected text/plain answer of 9 bytes where JSON or XML was expected"},
      {"application/octet-stream", "\x01\x02", Case::kJSON, "", ""},
  };
  auto r = NoAuth();
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own path, case0 onwards, so a handler from an earlier round never answers
    // for a later one.
    std::string path = "axis-cgi/case" + std::to_string(i++) + ".cgi";
    // The server would sniff a type for an answer without one; an empty value
    // reads the same as none on the client side.
    std::string type = c.content_type;
    std::string body = c.body;
    cam_->On(
        "GET", path,
        [type, body](http::ResponseWriter& w, http::Request&) {
          // Headers have to be set before WriteHeader sends them.
          w.Headers().Set("Content-Type", type);
          w.WriteHeader(200);
          (void)w.Write(body);
        },
        fakes::CameraDouble::Access::Open);

    // All three kinds of target end up in this one string, so a single comparison serves every
    // case; it stays empty when the target was not touched.
    std::string got;
    nlohmann::json json_out;
    Target target;
    switch (c.target) {
      case Case::kJSON:
        target = Target::JSON(&json_out);
        break;
      case Case::kXML:
        target = Target::XML([&got](const pugi::xml_node& root) -> errors::Result<void> {
          // The callback is handed the list element itself, so item is a direct child. pugixml
          // yields an empty string for a missing child or attribute, so no null check is needed.
          got = root.child("item").attribute("v").value();
          return errors::Ok();
        });
        break;
      case Case::kText:
        target = Target::Text([&got](std::string_view body) { got = std::string(body); });
        break;
    }
    // Created anew for each case, so a line logged for one content type cannot satisfy the check
    // of another.
    logger::Capture capture;
    Reply reply = r->Request(Context::Background(), "GET", r->URL({path}), std::nullopt, target);
    // contains is false on a null value, so a JSON target that was never filled leaves got empty.
    if (c.target == Case::kJSON && json_out.contains("v")) got = json_out["v"];
    EXPECT_EQ(reply.Status, 200) << c.content_type;
    EXPECT_EQ(got, c.want) << c.content_type;
    if (c.error.empty()) {
      EXPECT_FALSE(reply.Err) << c.content_type << ": " << reply.Err.What();
    } else {
      ASSERT_TRUE(reply.Err) << c.content_type;
      // Only the beginning is compared, because the parser's own wording may follow the prefix.
      EXPECT_EQ(reply.Err.What().substr(0, c.error.size()), c.error) << reply.Err.What();
    }
    bool logged = capture.Text().find("unknown response format") != std::string::npos;
    // Checked both ways: the unknown type must be logged, and no other case may produce that line.
    EXPECT_EQ(logged, c.content_type == "application/octet-stream") << capture.Text();
    if (logged) {
      EXPECT_NE(capture.Text().find("application/octet-stream"), std::string::npos);
    }
  }
}

TEST_F(CameraTest, OtherStatusesBecomeHTTPErrors) {
  cam_->On("GET", "axis-cgi/empty.cgi", fakes::Answer{404, "", "", {}}, fakes::CameraDouble::Access::Open);
  cam_->On("GET", "axis-cgi/busy.cgi", fakes::Answer::Json("{\"error\":\"busy\"}", 503),
           fakes::CameraDouble::Access::Open);
  auto r = NoAuth();
  nlohmann::json out;
  Reply reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/empty.cgi"}), std::nullopt,
                           Target::JSON(&out));
  EXPECT_EQ(reply.Status, 404);
  // The status and separator are there even when the camera sent no body.
  EXPECT_EQ(reply.Err.What(), "404 : ");
  reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/busy.cgi"}), std::nullopt, Target::JSON(&out));
  EXPECT_EQ(reply.Status, 503);
  EXPECT_EQ(reply.Err.What(), "503 : {\"error\":\"busy\"}");
  // The 503 body is valid JSON, yet it goes into the error text only; a caller's value is not
  // overwritten by an error answer.
  EXPECT_TRUE(out.is_null());
}

TEST_F(CameraTest, RawTargetTakesEveryAnswerWhole) {
  cam_->On("GET", "axis-cgi/empty.cgi", fakes::Answer{404, "", "nothing here", {}}, fakes::CameraDouble::Access::Open);
  cam_->On("GET", "axis-cgi/moved.cgi", fakes::Answer{202, "application/octet-stream", "\x01\x02", {}},
           fakes::CameraDouble::Access::Open);
  cam_->On("GET", "axis-cgi/list.cgi", fakes::Answer::Json("{\"v\":1}", 200), fakes::CameraDouble::Access::Open);
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  // The statuses and types are chosen to differ from what a decoding target accepts: a 404 is no
  // error here, and the caller has to look at Status itself.
  const Case cases[] = {{"axis-cgi/empty.cgi", 404, "nothing here"},
                        {"axis-cgi/moved.cgi", 202, "\x01\x02"},
                        {"axis-cgi/list.cgi", 200, "{\"v\":1}"}};
  auto r = NoAuth();
  for (const auto& c : cases) {
    std::string body;
    logger::Capture capture;
    Reply reply = r->Request(Context::Background(), "GET", r->URL({c.path}), std::nullopt, Target::Raw(&body));
    EXPECT_FALSE(reply.Err) << c.path << ": " << reply.Err.What();
    EXPECT_EQ(reply.Status, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
    // The binary answer would log an unknown format with a JSON target; a raw target does not look
    // at the type, so nothing is logged.
    EXPECT_EQ(capture.Text(), "") << c.path;
  }
}

TEST_F(CameraTest, ReplyTellsABuildFailureFromASendFailure) {
  auto r = NoAuth();
  std::string body;
  // The bracket in the host is never closed, so the URL cannot be parsed and no request comes into
  // being.
  Reply unbuilt = r->Request(Context::Background(), "GET", "http://[::1", std::nullopt, Target::Raw(&body));
  EXPECT_TRUE(unbuilt.Unbuilt);
  ASSERT_TRUE(unbuilt.Err);
  EXPECT_EQ(unbuilt.Err.What(), "unable to create request: " + unbuilt.Cause().What());

  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing: the request can be built
  // but is not sent to an answer, and Status stays 0.
  cancel();
  Reply unsent = r->Request(ctx, "GET", r->URL({"axis-cgi/param.cgi"}), std::nullopt, Target::Raw(&body));
  EXPECT_FALSE(unsent.Unbuilt);
  EXPECT_EQ(unsent.Status, 0);
  EXPECT_EQ(unsent.Err.What(), "request failed: context canceled");
  // Cause is the error without the prefix that Err puts in front of it.
  EXPECT_EQ(unsent.Cause().What(), "context canceled");
}

TEST_F(CameraTest, ContextEndsTheRequest) {
  // The camera holds the answer until the client goes away (bounded).
  cam_->On(
      "GET", "axis-cgi/slow.cgi",
      [](http::ResponseWriter& w, http::Request& req) {
        // Returns as soon as the request's context ends, and after 10 seconds at the latest, so a
        // client that fails to hang up cannot block the camera for good.
        req.ctx.WaitFor(std::chrono::seconds(10));
        w.WriteHeader(200);
      },
      fakes::CameraDouble::Access::Open);
  auto r = NoAuth();

  auto [cancel_ctx, cancel] = context::WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of cancel, which is a structured binding here.
  // The 100 millisecond pause lets the request get under way first, so this covers cancelling
  // during the wait, unlike the test above.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Reply reply = r->Request(cancel_ctx, "GET", r->URL({"axis-cgi/slow.cgi"}), std::nullopt, Target());
  // Joined before any expectation is evaluated; destroying a std::thread that is still joinable
  // would end the process.
  canceller.join();
  EXPECT_EQ(reply.Status, 0);
  EXPECT_TRUE(reply.Err.Is(context::Canceled())) << reply.Err.What();
  EXPECT_EQ(reply.Err.What(), "request failed: context canceled");

  auto [deadline_ctx, release] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  // Same route, ended by the deadline instead. The two endings must stay distinguishable through
  // Is, as DeadlineExceeded and Canceled.
  reply = r->Request(deadline_ctx, "GET", r->URL({"axis-cgi/slow.cgi"}), std::nullopt, Target());
  release();
  EXPECT_EQ(reply.Status, 0);
  EXPECT_TRUE(reply.Err.Is(context::DeadlineExceeded())) << reply.Err.What();
}

TEST_F(CameraTest, QueryParametersInKeyOrder) {
  cam_->On("GET", "axis-cgi/applications/control.cgi", fakes::Answer::Text("OK"), fakes::CameraDouble::Access::Open);
  auto r = NoAuth();
  std::string url = r->URL({"axis-cgi/applications/control.cgi"}) + "?name=3";
  // One parameter is already in the URL and two come as options, given as package, then action.
  // They are merged and sorted into action, name, package, and the space in "my app" is encoded as
  // a plus.
  Reply reply = r->Request(Context::Background(), "GET", url, std::nullopt, Target(),
                           {opt::Query("package", "my app"), opt::Query("action", "remove")});
  ASSERT_FALSE(reply.Err) << reply.Err.What();
  auto log = cam_->Log().All();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "action=remove&name=3&package=my+app");
}

using support::TempDir;

TEST_F(CameraTest, PackageUploadThroughDigest) {
  TempDir dir;
  std::string pkg = dir.path() + "/app_1_0.eap";
  std::string content(300 * 1024, 'p');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the upload below reads it in full.
  std::ofstream(pkg, std::ios::binary) << content;
  cam_->On("GET", "axis-cgi/admin/applications/upload.cgi", fakes::Answer::Text("OK"));
  auto r = Device();

  Reply reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/admin/applications/upload.cgi"}),
                           opt::FormDataFromFile(pkg), Target());
  ASSERT_FALSE(reply.Err) << reply.Err.What();
  auto log = cam_->Log().Find("GET", "/axis-cgi/admin/applications/upload.cgi");
  ASSERT_EQ(log.size(), 2u);
  // As with JSON bodies, the 300 KiB package is not sent along with the request that only collects
  // the challenge.
  EXPECT_EQ(log[0].body, "");
  EXPECT_NE(log[1].body.find("filename=\"app_1_0.eap\""), std::string::npos);
  EXPECT_NE(log[1].body.find(content), std::string::npos);
  // A multipart body ends with its boundary followed by two dashes and a line break, so this
  // ending shows that the form was finished and not cut off.
  EXPECT_EQ(log[1].body.substr(log[1].body.size() - 4), "--\r\n");

  // A package that cannot be read fails the upload instead of sending a short one.
  cam_->Log().Clear();
  // The path is a directory: it exists, but its content cannot be read as a file.
  reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/admin/applications/upload.cgi"}),
                     opt::FormDataFromFile(dir.path()), Target());
  EXPECT_TRUE(reply.Err);
  EXPECT_EQ(reply.Status, 0);
  // The bodiless challenge request may still have reached the camera and be logged with a 401, so
  // the check is that nothing was accepted, not that the log is empty.
  for (const auto& rec : cam_->Log().All()) EXPECT_NE(rec.status, 200) << "a broken upload was accepted";
}

TEST_F(CameraTest, SecretsFailureSendsNothing) {
  auto cfg = Backend(cam_->URL());
  cfg.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
    return errors::Fail(errors::Error::New("keeper locked"));
  };
  auto r = Make(std::move(cfg));
  Reply reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/param.cgi"}), std::nullopt, Target());
  EXPECT_EQ(reply.Status, 0);
  EXPECT_EQ(reply.Err.What(), "request failed: failed to get device username and password keeper locked");
  // Credentials are fetched before anything goes out, so a failure there costs the camera not even
  // a challenge round.
  EXPECT_EQ(cam_->Log().Size(), 0u);

  PeekedCredentials peek = r->PeekCredentials(Context::Background());
  // The wording differs from the request's error above: no "request failed" prefix, and a colon
  // before the cause. Both texts are compared exactly.
  EXPECT_EQ(peek.Err.What(), "failed to get device username and password: keeper locked");
  EXPECT_FALSE(peek.IsDynamic);
}

TEST_F(CameraTest, NoCredentialInAnyLogLine) {
  // Opened before the requesters are built, so anything logged during their construction is
  // searched too.
  logger::Capture capture;
  // The unknown type makes a successful request write a log line, so the search below has
  // requester output to look through.
  cam_->On("GET", "axis-cgi/param.cgi", fakes::Answer{200, "application/x-unknown", "x", {}});
  cam_->AddBasicUser("svc", kPassword);
  auto digest = Device();
  // Contains the real password as its beginning, so a leak of this wrong one is found by the same
  // search.
  auto wrong = Device(std::string(kPassword) + "-old");
  auto basic_cfg = Backend(cam_->URL());
  basic_cfg.IsDynamicCreds = true;
  basic_cfg.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
    return secrets::UserIdentitySecrets{"svc", kPassword};
  };
  auto basic = Make(std::move(basic_cfg));
  auto refused_cfg = Backend("http://127.0.0.1:1");
  refused_cfg.SecretFunc = basic_cfg.SecretFunc;
  refused_cfg.IsDynamicCreds = true;
  auto refused = Make(std::move(refused_cfg));

  std::vector<errors::Error> errs;
  nlohmann::json out;
  for (auto* r : {digest.get(), wrong.get(), basic.get(), refused.get()}) {
    Reply reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/param.cgi"}), std::nullopt,
                             Target::JSON(&out));
    if (reply.Err) {
      errs.push_back(reply.Err);
      // Puts the error through the logger as a caller would, so its logged form is covered as well
      // as its text.
      logger::Error("request failed", {logger::Err(reply.Err)});
    }
  }
  // With fewer failures the loop over the error texts at the end would prove little or nothing.
  ASSERT_GE(errs.size(), 2u);
  std::string text = capture.Text();
  // Shows that the capture really received the requester's lines; without it, the searches for
  // secrets would also pass on an empty log.
  EXPECT_NE(text.find("unknown response format"), std::string::npos);
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  // Basic credentials are base64 of "svc:<password>".
  EXPECT_EQ(text.find("c3ZjOlN1cDNy"), std::string::npos) << text;
  for (const auto& e : errs) EXPECT_EQ(e.What().find(kPassword), std::string::npos) << e.What();
}

TEST(RequesterURL, JoinsAndCleansOntoTheBasePath) {
  struct Case {
    std::string base;
    std::vector<std::string> parts;
    std::string want;
  };
  // The rules the rows pin down: parts are appended below the base path even when they start with
  // a slash, double and trailing slashes go, and dot segments are resolved, so b/../c and ./d
  // under /a give /a/c/d. The base's query stays at the end, and a question mark inside a part
  // becomes %3F so that it cannot start a query.
  const Case cases[] = {
      {"http://127.0.0.1", {"axis-cgi", "param.cgi"}, "http://127.0.0.1/axis-cgi/param.cgi"},
      {"https://reg.example:8443/api/?x=1", {"/v1//device/", "config/"}, "https://reg.example:8443/api/v1/device/config?x=1"},
      {"http://127.0.0.1/a", {"b/../c", "./d"}, "http://127.0.0.1/a/c/d"},
      {"http://127.0.0.1", {"status", "a?b"}, "http://127.0.0.1/status/a%3Fb"},
      {"http://127.0.0.1/base", {}, "http://127.0.0.1/base"},
  };
  for (const auto& c : cases) EXPECT_EQ(Make(Backend(c.base))->URL(c.parts), c.want) << c.base;

  // Goes around Make, which would throw here.
  auto bad = NewRequester(config::BackendConfig{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid configuration: no URL provided");
}

}  // namespace
}  // namespace vexo::requester

namespace vexo::requester {
namespace {

TEST_F(CameraTest, BodyReachesARouteThatAsksNoCredentials) {
  // The camera answers the bodiless probe at once; the request with its body must
  // still be delivered, and its own answer is the result.
  int calls = 0;
  cam_->On(
      "POST", "axis-cgi/featureflag.cgi",
      [&calls](http::ResponseWriter& w, http::Request& req) {
        ++calls;
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(req.body.empty() ? "{\"got\":\"nothing\"}" : "{\"got\":\"body\"}");
      },
      fakes::CameraDouble::Access::Open);
  auto r = Device();
  nlohmann::json out;
  Reply reply = r->Request(Context::Background(), "POST", r->URL({"axis-cgi/featureflag.cgi"}),
                           opt::JSON(nlohmann::json{{"method", "set"}}), Target::JSON(&out));
  ASSERT_FALSE(reply.Err) << reply.Err.What();
  EXPECT_EQ(out["got"], "body");
  // The probe and the real request both run the handler, so a route without credentials sees such
  // a call twice, first with an empty body.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vexo::requester

namespace vexo::requester {
namespace {

// Success is 200 to 399, nothing else: a refusal such as 400 is an error with
// the status and the body, whatever target the caller gave; 204 and the 3xx
// answers without a redirect target are successes.
TEST_F(CameraTest, OnlyStatusesFrom200To399AreSuccesses) {
  struct Case {
    int status;
    std::string body;
    bool success;
  };
  // The rows sit on both sides of the border: 399 still succeeds, 400 no longer does.
  const Case cases[] = {{200, "{}", true},
                        {204, "", true},
                        {300, "{}", true},
                        {304, "", true},
                        {399, "{}", true},
                        {400, "Error: bad parameter", false},
                        {409, "conflict", false},
                        {422, "", false},
                        {499, "closed", false},
                        {500, "oops", false}};
  auto r = NoAuth();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "axis-cgi/status" + std::to_string(c.status) + ".cgi";
    cam_->On("GET", path, fakes::Answer{c.status, c.body.empty() ? "" : "application/json", c.body, {}},
             fakes::CameraDouble::Access::Open);
    for (bool withTarget : {false, true}) {
      SCOPED_TRACE(withTarget ? "JSON target" : "no target");
      nlohmann::json out;
      // 204 and 304 answers have no body to decode, so those two rows run without a target on both
      // rounds.
      Reply reply = r->Request(Context::Background(), "GET", r->URL({path}), std::nullopt,
                               withTarget && c.status != 204 && c.status != 304 ? Target::JSON(&out) : Target());
      EXPECT_EQ(reply.Status, c.status);
      if (c.success) {
        EXPECT_FALSE(reply.Err) << reply.Err.What();
        continue;
      }
      ASSERT_TRUE(reply.Err);
      // The body is quoted as it came, although it is labelled JSON and most of these are not; for
      // 422 with no body the text is "422 : ".
      EXPECT_EQ(reply.Err.What(), std::to_string(c.status) + " : " + c.body);
      // An error answer leaves the caller's value as it was, with or without a target.
      EXPECT_TRUE(out.is_null());
    }
  }
}

}  // namespace
}  // namespace vexo::requester
