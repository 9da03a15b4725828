/*
 * Tests the DMS client against a local cloud double that answers over TLS, and the caching reader
 * against an in-process stub and real files in temporary directories. The DMS tests share a
 * fixture: a test scripts an answer, calls the client, then checks the logged requests, the exact
 * error text and what the error carries for its callers. A scripted answer stays in force until
 * another replaces it, so one script serves a whole retry series. The caching tests play a restart
 * by building a second reader on the same path.
 */
#include "src/infrastructure/dms/dms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/files/files.h"
#include "lib/platform/gojson/gojson.h"
#include "src/infrastructure/dms/cached_client.h"
#include "src/logger/logger.h"
#include "tests/support/temp_dir.h"
#include "tests/support/rigs/token_source.h"
#include "tests/fakes/cloud_dms.h"

namespace vexo::dms {
namespace {

using namespace std::chrono_literals;

// The one token the double accepts. The announcement test also searches the captured log for it.
constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0LWFjY2Vzcy10b2tlbg.c2ln";

// A claim record held in memory, which a test can edit directly or make unreadable with the fail
// flag.
class FakeClaims : public claims::Gatherer {
 public:
  errors::Result<void> DeleteLocal() override { return errors::Ok(); }
  errors::Result<claims::Claims> Fetch(const Context&, const std::string&, const std::string&) override {
    // The DMS client reads just the local record, so a call that landed here would surface as an
    // error.
    return errors::Fail(errors::Error::New("not used"));
  }
  errors::Result<claims::Claims> GetLocal() override {
    if (fail) return errors::Fail(errors::Error::New("open claims.json: no such file or directory"));
    return record;
  }
  std::string Path() override { return "claims.json"; }
  errors::Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }

  claims::Claims record;
  bool fail = false;
};

// The argument counts retries after the first attempt: Retry(0) makes one attempt and Retry(2)
// makes three. The 1 ms pause keeps a failing series short.
utils::RetryConfig Retry(int retries) { return {retries, 1ms, {"any"}, 5s}; }

class DMSTest : public ::testing::Test {
 protected:
  // The double has to be running before the client is built, since the client takes its URL and CA
  // file from it.
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    fakes::DMSDouble::Options o;
    o.authorize = [](const std::string& t) { return t == kToken; };
    dms_double_ = std::make_unique<fakes::DMSDouble>(cloud_, o);
    claims_->record.ID = "guid-1";
    claims_->record.Name = "Front <door> & gate";
    claims_->record.OrgID = "org-2";
    claims_->record.LocationID = "loc-3";
    claims_->record.MACAddress = "AC:CC:8E:00:11:22";
    // The half second checks that a fraction survives the trip through the record and back into
    // text.
    claims_->record.CreatedAt = format::ParseRFC3339("2026-03-04T05:06:07.5Z").value();
    DMSOptions opts;
    // Lets the client verify the certificate the double presents.
    opts.transport.tls.ca_file = cloud_.CAFile();
    client_ = NewDMS(cloud_.URL(), claims_, tokens_, opts);
  }

  // Declared ahead of the double built on it, so it is destroyed after that one.
  fakes::CloudDouble cloud_;
  std::unique_ptr<fakes::DMSDouble> dms_double_;
  std::shared_ptr<FakeClaims> claims_ = std::make_shared<FakeClaims>();
  // The second argument is the error text handed out while its fail flag is set.
  std::shared_ptr<rigs::TokenSource> tokens_ = std::make_shared<rigs::TokenSource>(kToken, "token provider down");
  std::shared_ptr<DMS> client_;
};

// Follows the announcement through success, conflict, server error, retries, no answer and an
// early end of the series.
TEST_F(DMSTest, DeviceAnnouncement) {
  // Capturing starts before the first request, so the token search at the end covers the log of
  // the whole test.
  logger::Capture capture;
  ASSERT_TRUE(client_->PostDevice(Context::Background()));
  auto req = cloud_.Log().Find("POST", "/v1/k3kdev/");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req[0].header.Get("Content-Type"), "application/json");
  // Compared as text, not as parsed JSON, so key order, escaping and the empty "user" are all
  // fixed by it.
  EXPECT_EQ(req[0].body,
            R"({"parent_id":"guid-1","name":"Front \u003cdoor\u003e \u0026 gate","org_id":"org-2","location_id":"loc-3",)"
            R"("user":"","mac_address":"AC:CC:8E:00:11:22","claimed_at":"2026-03-04T05:06:07.5Z"})");

  // The DMS knows the device already: done, with a warning.
  dms_double_->ScriptDevice(fakes::Answer::Json(R"({"error":"device exists"})", 409));
  ASSERT_TRUE(client_->PostDevice(Context::Background()));
  EXPECT_NE(capture.Text().find("conflict received when posting to DMS\t{\"error\": \"device exists\"}"),
            std::string::npos)
      << capture.Text();

  // This 500 also answers the three attempts of the retry series below.
  dms_double_->ScriptDevice(fakes::Answer::Json(R"({"error":"boom"})", 500));
  auto r = client_->PostDevice(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to perform request POST " + cloud_.URL() + "/v1/k3kdev/ error: boom. status: 500");

  // Drops the three earlier posts, so the count of 3 below belongs to the retry series alone.
  cloud_.Log().Clear();
  r = client_->PostDeviceWithRetry(Context::Background(), Retry(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to post device to DMS after 3 attempts: all 3 attempts failed. Last error: "
                              "failed to perform request POST " +
                                  cloud_.URL() + "/v1/k3kdev/ error: boom. status: 500");
  EXPECT_EQ(cloud_.Log().Count("POST", "/v1/k3kdev/"), 3u);

  // No answer at all: the error says so, not "status: 500".
  {
    // Starting and stopping a second double yields a well-formed URL with nothing listening behind
    // it.
    fakes::CloudDouble gone;
    ASSERT_TRUE(gone.Start());
    const std::string url = gone.URL();
    gone.Stop();
    DMSOptions opts;
    opts.transport.tls.ca_file = cloud_.CAFile();
    auto dead = NewDMS(url, claims_, tokens_, opts);
    auto none = dead->PostDevice(Context::Background());
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().What(), ::testing::EndsWith(". status: none, no answer"));
  }

  // A busy DMS whose Retry-After is longer than the pause ends a series that
  // asks for that at its first attempt: the error counts the one attempt made.
  {
    fakes::Answer busy = fakes::Answer::Json(R"({"error":"busy"})", 503);
    busy.header.Set("Retry-After", "60");
    dms_double_->ScriptDevice(busy);
    cloud_.Log().Clear();
    // The DMS asks for 60 s against a pause of 1 ms, so with this flag set the series stops after
    // one attempt although two retries were left.
    auto cfg = Retry(2);
    cfg.EndOnLongerRetryAfter = true;
    auto early = client_->PostDeviceWithRetry(Context::Background(), cfg);
    ASSERT_FALSE(early);
    EXPECT_THAT(early.error().What(), ::testing::StartsWith("failed to post device to DMS after 1 attempts: "));
    EXPECT_EQ(cloud_.Log().Count("POST", "/v1/k3kdev/"), 1u);
  }

  // PostDevice turns the 409 into success, so the retry wrapper sees no error at all.
  dms_double_->ScriptDevice(fakes::Answer::Json("{}", 409));
  EXPECT_TRUE(client_->PostDeviceWithRetry(Context::Background(), Retry(2)));
  // Neither the warnings nor the errors logged above may carry the access token.
  EXPECT_EQ(capture.Text().find(kToken), std::string::npos);
}

// Claims are read first and the token second, both ahead of the retry loop. Their errors therefore
// come back without the "all N attempts failed" wrapping, and no request reaches the double.
TEST_F(DMSTest, ClaimsAndTokenFailures) {
  claims_->fail = true;
  auto r = client_->PostDevice(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to read local claims file open claims.json: no such file or directory");
  claims_->fail = false;
  // With claims readable again, the token step is the one that fails.
  tokens_->fail = true;
  auto c = client_->GetChannels(Context::Background(), Retry(0));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "failed to generate JWT token token provider down");
  auto p = client_->PostCapabilitiesWithRetry(Context::Background(), {}, Retry(0));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "failed to generate JWT token token provider down");
  EXPECT_EQ(cloud_.Log().Size(), 0u);
}

TEST_F(DMSTest, CapabilityPublication) {
  capabilities::DeviceCapabilityRequest doc;
  // Five values go in and three keys come out: two members of the entry have no key in the
  // expected JSON.
  doc.Device["device_recording_retention"] = {false, "", "30", capabilities::TypeStringValue, nullptr};
  const std::string text = R"({"device":{"device_recording_retention":{"readonly":false,"current_value":"30",)"
                           R"("type":"stringValue"}}})";
  ASSERT_TRUE(client_->PostCapabilitiesWithRetry(Context::Background(), doc, Retry(2)));
  auto req = cloud_.Log().Find("POST", "/v1/device/guid-1/capabilities");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body, text);
  EXPECT_EQ(req[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req[0].header.Get("Authorization"), std::string("Bearer ") + kToken);

  // One token for all attempts; the final error names the document and the last status.
  dms_double_->ScriptCapabilities(fakes::Answer::Json(R"({"error":"x"})", 500));
  // The successful post above took a token too, so the counter is reset before the series is
  // measured.
  tokens_->calls = 0;
  auto r = client_->PostCapabilitiesWithRetry(Context::Background(), doc, Retry(2));
  ASSERT_FALSE(r);
  const std::string url = cloud_.URL() + "/v1/device/guid-1/capabilities";
  const std::string last = "failed to update capabilities: POST " + url + " error: 500 Internal Server Error";
  EXPECT_EQ(r.error().What(), "failed to perform request POST " + url + " error: all 3 attempts failed. Last error: " +
                                  last + ". params: " + text + ". status: 500");
  // Three attempts share one token, because it is fetched before the loop starts.
  EXPECT_EQ(tokens_->calls, 1);
  auto posts = cloud_.Log().Find("POST", "/v1/device/guid-1/capabilities");
  // One successful post and three failed attempts; the log was not cleared in between.
  ASSERT_EQ(posts.size(), 4u);
  // No connection is kept between DMS requests: each came from its own port.
  for (size_t i = 1; i < posts.size(); ++i) EXPECT_NE(posts[i].remote_addr, posts[i - 1].remote_addr);

  // No answer at all: status 0.
  cloud_.Stop();
  // The URL was saved before the stop, so the expected text can still be built.
  r = client_->PostCapabilitiesWithRetry(Context::Background(), doc, Retry(0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("failed to perform capabilities request POST " + url + " error: "), std::string::npos);
  // The last 11 characters are exactly ". status: 0". The client resets its last status at the
  // start of an attempt, and an unanswered one leaves it at 0.
  EXPECT_EQ(r.error().What().substr(r.error().What().size() - 11), ". status: 0") << r.error().What();
}

TEST_F(DMSTest, ChannelMap) {
  // One unknown key and one missing key: "extra" is dropped, and the absent metadata id of c2
  // stays empty. Filling it in is the caching reader's work, not this client's.
  dms_double_->SetChannels(R"({"c1":{"on_device_id":"I0","metadata_channel_id":"m1","extra":1},"c2":{"on_device_id":"I1"}})");
  auto c = client_->GetChannels(Context::Background(), Retry(0));
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Channels, (ChannelMap{{"c1", {"I0", "m1"}}, {"c2", {"I1", ""}}}));
  auto req = cloud_.Log().Find("GET", "/v1/device/guid-1/channels");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header.Get("Authorization"), std::string("Bearer ") + kToken);

  const std::string url = cloud_.URL() + "/v1/device/guid-1/channels";
  // The failure keeps the answer's status, and says when the answer is no
  // channel map, so that the caller can tell a refusal for good from a DMS
  // that may answer otherwise later.
  struct Case {
    fakes::Answer answer;
    std::string error;
    // The HTTP status kept on the error; 0 when a 200 answer could not be decoded or its body
    // could not be read in full.
    int status;
    // True when the body arrived but is no acceptable channel map, which includes ids that fail
    // the checks.
    bool undecodable;
  };
  // The 201 fails because the client accepts 200 alone. The metadata id has 100 bytes against a
  // limit of 64. The last body carries a string of 2 << 20, or 2097152, bytes and is cut off while
  // being read, so it counts as a failed fetch and not as an undecodable answer.
  const Case cases[] = {
      {fakes::Answer::Json("{}", 201), "unexpected status code from service: 201 Created", 201, false},
      {fakes::Answer::Json(R"({"error":"no"})", 404), "unexpected status code from service: 404 Not Found", 404, false},
      {fakes::Answer::Json(R"({"error":"no"})", 500), "unexpected status code from service: 500 Internal Server Error",
       500, false},
      {fakes::Answer::Json(R"({"c1":{"on_device_id":0}})"),
       "failed to decode response body: json: cannot unmarshal number into Go struct field Channel.on_device_id of type "
       "string",
       0, true},
      {fakes::Answer::Json("[1]"),
       "failed to decode response body: json: cannot unmarshal array into Go value of type map[string]dms.Channel", 0,
       true},
      {fakes::Answer::Json("not json"),
       "failed to decode response body: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
       "while parsing value - invalid literal; last read: 'no'",
       0, true},
      // Channel ids are kept in the channels file and sent back in paths.
      {fakes::Answer::Json(R"({"../c1":{"on_device_id":"I0"}})"),
       "failed to decode response body: invalid channel id from the cloud: characters other than letters, digits and "
       "\"-._~\"",
       0, true},
      {fakes::Answer::Json(nlohmann::json{{"c1", {{"on_device_id", "I0"}, {"metadata_channel_id", std::string(100, 'm')}}}}.dump()),
       "failed to decode response body: invalid metadata channel id from the cloud: 100 bytes, at most 64 allowed", 0,
       true},
      {fakes::Answer::Json(nlohmann::json{{"c1", {{"on_device_id", std::string(2 << 20, 'I')}}}}.dump()),
       "failed to fetch service configuration: Get \"" + url + "\": http: response body too large", 0, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.error);
    // Replaces the previous case's answer, so the cases can share one client and one double.
    dms_double_->ScriptChannels(cs.answer);
    auto r = client_->GetChannels(Context::Background(), Retry(0));
    ASSERT_FALSE(r);
    // Retry(0) still goes through the retry helper, hence "all 1 attempts failed" ahead of the
    // case's own text.
    EXPECT_EQ(r.error().What(), "failed to perform request GET " + url + " error: all 1 attempts failed. Last error: " + cs.error);
    // Status and mark are read from the outermost error, which shows that both survive the
    // wrapping by the retry helper and by GetChannels.
    EXPECT_EQ(r.error().HttpStatus(), cs.status);
    EXPECT_EQ(IsUndecodableChannelAnswer(r.error()), cs.undecodable);
  }
}

// A DMS stand-in for the caching reader: counts calls, answers a fixed map.
class StubClient : public Client {
 public:
  errors::Result<K3KChannels> GetChannels(const Context&, const utils::RetryConfig&) override {
    // Counted before the failure check, so failed calls show in the total too.
    ++calls;
    if (fail) return errors::Fail(errors::Error::New("dms down"));
    // Returned as a copy: ids the reader generates do not flow back into the stub's map.
    return answer;
  }
  errors::Result<void> PostCapabilitiesWithRetry(const Context&, const capabilities::DeviceCapabilityRequest&,
                                                 const utils::RetryConfig&) override {
    return errors::Ok();
  }
  errors::Result<void> PostDevice(const Context&) override { return errors::Ok(); }
  errors::Result<void> PostDeviceWithRetry(const Context&, const utils::RetryConfig&) override { return errors::Ok(); }

  K3KChannels answer;
  int calls = 0;
  bool fail = false;
};

// The version 4 layout: the third group starts with 4 and the fourth with 8, 9, a or b.
const char kUUID[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Each of the three calls tells the token source when the DMS refused its token
// (401), and only then; a busy DMS's Retry-After stays on the error the retries
// and the onboarding loop see.
TEST_F(DMSTest, RefusedTokensAreReportedAndABusyDMSsRetryAfterIsKept) {
  // Puts the three calls behind one shape, so the same two checks run on each of them.
  struct Call {
    const char* name;
    std::function<void(fakes::Answer)> script;
    std::function<errors::Result<void>()> run;
  };
  const capabilities::DeviceCapabilityRequest doc;
  const Call calls[] = {
      {"device", [&](fakes::Answer a) { dms_double_->ScriptDevice(a); },
       [&] { return client_->PostDeviceWithRetry(Context::Background(), Retry(0)); }},
      {"capabilities", [&](fakes::Answer a) { dms_double_->ScriptCapabilities(a); },
       [&] { return client_->PostCapabilitiesWithRetry(Context::Background(), doc, Retry(0)); }},
      {"channels", [&](fakes::Answer a) { dms_double_->ScriptChannels(a); },
       [&]() -> errors::Result<void> {
         // The map is dropped and just the error passed on, to fit the common return type.
         auto r = client_->GetChannels(Context::Background(), Retry(0));
         if (!r) return errors::Fail(r.error());
         return {};
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Refusals pile up in the shared token source, so they are cleared before each half of the
    // check.
    tokens_->ClearRefusals();
    c.script(fakes::Answer::Json(R"({"error":"token revoked"})", 401));
    EXPECT_FALSE(c.run());
    // Exactly one entry: Retry(0) sends one request, and its token is handed back once.
    EXPECT_EQ(tokens_->Refusals(), std::vector<std::string>{kToken});

    tokens_->ClearRefusals();
    // A 429 says nothing about the token, so the refusal list has to stay empty this time.
    auto busy = fakes::Answer::Json(R"({"error":"busy"})", 429);
    busy.header.Set("Retry-After", "7");
    c.script(busy);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(tokens_->Refusals().empty());
    // Read from the outermost error, so the 7 seconds have passed through every wrapper of the
    // call.
    auto after = network::RetryAfterOf(r.error());
    ASSERT_TRUE(after) << r.error().What();
    EXPECT_EQ(after->count(), 7);
  }
}

// The DMS's status stays on a failed capability post's error, through its
// retries, so that the caller can tell a refusal of the document from a busy or
// unreachable DMS; a post without an answer has none.
TEST_F(DMSTest, AFailedCapabilityPostKeepsTheDMSsStatus) {
  const capabilities::DeviceCapabilityRequest doc;
  // Retry(1) makes two attempts, so the status has to come through the retry helper's summary
  // error as well as the final wrapping.
  for (int status : {400, 403, 422, 401, 503}) {
    SCOPED_TRACE(status);
    dms_double_->ScriptCapabilities(fakes::Answer::Json(R"({"error":"no"})", status));
    auto r = client_->PostCapabilitiesWithRetry(Context::Background(), doc, Retry(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().HttpStatus(), status) << r.error().What();
  }
  cloud_.Stop();
  auto unanswered = client_->PostCapabilitiesWithRetry(Context::Background(), doc, Retry(0));
  ASSERT_FALSE(unanswered);
  // 0 stands for no status, which separates an unreachable DMS from one that refused.
  EXPECT_EQ(unanswered.error().HttpStatus(), 0) << unanswered.error().What();
}

// Goes through the life of one channels file: fetched and written, answered from memory, then read
// by a new reader.
TEST(CachedClient, FetchesOnceAndKeepsMetadataIDsAcrossRestarts) {
  support::TempDir dir("vexo-dms");
  // The "flash" directory does not exist yet, so the write has to create it.
  const std::string path = (dir / "flash/channels.json");
  auto stub = std::make_shared<StubClient>();
  // Channel "a" has a lower-case source and no metadata id, which covers the letter-case rule and
  // id generation together. The markup in the id of "b" is there for the escaping check.
  stub->answer.Channels = {{"b", {"I1", "m<&>"}}, {"a", {"i0", ""}}};
  // Under this mask a plain create with mode 0666 would give 0600. The check for 0666 below thus
  // shows that the mode is set regardless of the mask.
  const mode_t old = umask(077);

  auto first = NewCachedClient(stub, path);
  auto c = first->GetChannels(Context::Background(), Retry(0));
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(stub->calls, 1);
  EXPECT_EQ(*c->PrimaryChannel(), "a");
  const std::string generated = c->Channels["a"].MetadataChannelID;
  EXPECT_THAT(generated, ::testing::MatchesRegex(kUUID)) << generated;
  EXPECT_EQ(c->Channels["b"].MetadataChannelID, "m<&>");

  auto text = files::ReadFile(path);
  ASSERT_TRUE(text);
  // The file lists "a" before "b" because the map is sorted by id, and it ends with a newline.
  EXPECT_EQ(*text, R"({"channels":{"a":{"on_device_id":"i0","metadata_channel_id":")" + generated +
                       R"("},"b":{"on_device_id":"I1","metadata_channel_id":"m\u003c\u0026\u003e"}}})" + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_TRUE(std::filesystem::is_directory((dir / "flash")));
  // The mask belongs to the whole process, so it is put back once the mode has been checked.
  umask(old);

  // The same reader answers from memory, even with the file gone.
  std::filesystem::rename(path, path + ".away");
  auto again = first->GetChannels(Context::Background(), Retry(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  std::filesystem::rename(path + ".away", path);

  // A restart reads the file and not the DMS; the generated id stays.
  auto restarted = NewCachedClient(stub, path)->GetChannels(Context::Background(), Retry(0));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, *c);
  // Still the single call of the first fetch: neither the memory hit nor the restart added one.
  EXPECT_EQ(stub->calls, 1);
}

// Goes through the states a channels file can be in at start-up, and whether each sends the reader
// to the DMS.
TEST(CachedClient, FileCases) {
  struct Case {
    std::string name;
    std::string file;  // "" for no file
    // Text looked for in the captured log; for the good file it is the debug message, not a
    // warning.
    std::string warning;
    bool asks_dms;
  };
  const Case cases[] = {
      {"missing", "", "failed to read channels from file, fetching from DMS", true},
      {"not json", "{channels", "failed to read channels from file, fetching from DMS", true},
      {"wrong type", R"({"channels":{"x":{"on_device_id":5}}})", "failed to read channels from file, fetching from DMS",
       true},
      {"no primary", R"({"channels":{"x":{"on_device_id":"I1","metadata_channel_id":"m"}}})",
       "cached channel is invalid\t{\"error\": \"primary channel has not been specified\"}", true},
      {"primary under empty id", R"({"channels":{"":{"on_device_id":"I0","metadata_channel_id":"m"}}})",
       "cached channel is invalid", true},
      {"good", R"({"channels":{"x":{"on_device_id":"I0","metadata_channel_id":"m"}}})",
       "using cached channels from file\t{\"channel\": \"x\"}", false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A fresh directory per case keeps a file written by one case from being found by the next.
    support::TempDir dir("vexo-dms");
    const std::string path = (dir / "channels.json");
    if (!cs.file.empty()) {
      ASSERT_TRUE(files::WriteFileAtomic(path, cs.file, 0666));
    }
    auto stub = std::make_shared<StubClient>();
    // The metadata id is already set, so the fetched map and the rewritten file can be compared
    // with fixed values.
    stub->answer.Channels = {{"d", {"I0", "md"}}};
    logger::Capture capture;
    auto c = NewCachedClient(stub, path)->GetChannels(Context::Background(), Retry(0));
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(stub->calls, cs.asks_dms ? 1 : 0);
    EXPECT_NE(capture.Text().find(cs.warning), std::string::npos) << capture.Text();
    if (cs.asks_dms) {
      EXPECT_EQ(c->Channels, stub->answer.Channels);
      // The fetched map replaces the unusable file, so the next start would find a good one.
      EXPECT_EQ(*files::ReadFile(path), R"({"channels":{"d":{"on_device_id":"I0","metadata_channel_id":"md"}}})" "\n");
    }
  }
}

// The file has a primary channel but "q" lacks a metadata id: the reader fills that gap itself and
// leaves the DMS alone.
TEST(CachedClient, FillsMissingMetadataIDsOfTheFile) {
  support::TempDir dir("vexo-dms");
  const std::string path = (dir / "channels.json");
  ASSERT_TRUE(files::WriteFileAtomic(
      path, R"({"channels":{"p":{"on_device_id":"I0","metadata_channel_id":"mp"},"q":{"on_device_id":"I1"}}})", 0666));
  auto stub = std::make_shared<StubClient>();
  logger::Capture capture;
  auto c = NewCachedClient(stub, path)->GetChannels(Context::Background(), Retry(0));
  ASSERT_TRUE(c);
  EXPECT_EQ(stub->calls, 0);
  const std::string q = c->Channels["q"].MetadataChannelID;
  EXPECT_THAT(q, ::testing::MatchesRegex(kUUID));
  // The id handed to the caller is the one on file, and the existing "mp" is unchanged.
  EXPECT_EQ(*files::ReadFile(path), R"({"channels":{"p":{"on_device_id":"I0","metadata_channel_id":"mp"},)"
                                    R"("q":{"on_device_id":"I1","metadata_channel_id":")" +
                                        q + "\"}}}\n");
  EXPECT_NE(capture.Text().find("generated missing metadata channel ids for cached channels"), std::string::npos);
}

// The channels file is read by the first call only: a file without a usable
// map is not read (nor warned about) again by the calls that fetch after it.
TEST(CachedClient, TheFileIsReadOnce) {
  support::TempDir dir("vexo-dms");
  const std::string path = dir / "channels.json";
  // The two ways a file can be unusable: it does not parse, or it parses but has no "I0" channel.
  for (const char* content : {"not json", R"({"channels":{"x":{"on_device_id":"I1"}}})"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(files::WriteFileAtomic(path, content, 0666));
    auto stub = std::make_shared<StubClient>();
    // A successful fetch would fill the memory cache and answer the second call before the file
    // check; failing ones let that call get as far as the check.
    stub->fail = true;
    auto reader = NewCachedClient(stub, path);
    logger::Capture capture;
    EXPECT_FALSE(reader->GetChannels(Context::Background(), Retry(0)));
    // The first call's warning about the file is in this count. An equal count after the second
    // call shows that the file was not tried again.
    const size_t warned = capture.Lines().size();
    EXPECT_GE(warned, 1u);
    EXPECT_FALSE(reader->GetChannels(Context::Background(), Retry(0)));
    EXPECT_EQ(stub->calls, 2);
    EXPECT_EQ(capture.Lines().size(), warned) << capture.Text();
  }
}

// A failed fetch must leave neither a file nor a cached map behind, so that the next call can
// still succeed.
TEST(CachedClient, FailedFetchCachesNothing) {
  support::TempDir dir("vexo-dms");
  auto stub = std::make_shared<StubClient>();
  stub->fail = true;
  auto reader = NewCachedClient(stub, (dir / "channels.json"));
  auto c = reader->GetChannels(Context::Background(), Retry(0));
  ASSERT_FALSE(c);
  // The client's error reaches the caller with no text added.
  EXPECT_EQ(c.error().What(), "dms down");
  EXPECT_FALSE(files::Exists((dir / "channels.json")));
  stub->fail = false;
  stub->answer.Channels = {{"d", {"I2", "m"}}};  // no primary: accepted from the DMS
  ASSERT_TRUE(reader->GetChannels(Context::Background(), Retry(0)));
  // One failed call and one successful call.
  EXPECT_EQ(stub->calls, 2);
}

TEST(K3KChannels, Operations) {
  K3KChannels c;
  EXPECT_EQ(c.PrimaryChannel().error().What(), "primary channel has not been specified");
  // An empty map has nothing to fill, so no change is reported.
  EXPECT_FALSE(c.EnsureMetadataChannelIDs());
  // "I10" begins like the primary source but is three characters long. It sits under "x", which is
  // visited first, so a prefix match would wrongly pick it over "y".
  c.Channels = {{"x", {"I10", "m"}}, {"y", {"i0", "n"}}};
  EXPECT_EQ(*c.PrimaryChannel(), "y");
  EXPECT_FALSE(c.EnsureMetadataChannelIDs());
  // Ids come back in the map's byte order, whatever their channels' sources are.
  EXPECT_EQ(c.AllChannelIDs(), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace vexo::dms
