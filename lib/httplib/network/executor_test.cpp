/*
 * Runs the executor and the Retry-After helpers against an HTTP server on the loopback address, so
 * that requests cross a socket before they are checked. The path of a call picks the answer; the
 * server keeps the last request it received, and a test first makes its call and then reads that
 * copy to see what was sent. Tests that depend on the service header set or clear the pod name for
 * their own scope, since it lives in the process environment. Calls that must fail without an
 * answer use a URL that cannot be parsed, a port with no listener or a cancelled context.
 */
#include "lib/httplib/network/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/server.h"

namespace vexo::network {
namespace {

// A loopback cloud service: answers by path, records what it received.
class Service {
 public:
  // Port 0 lets the system pick a free port, so URL() can only be built once the server has
  // started. A failed start throws, and the test ends there instead of calling an address nobody
  // serves.
  Service() {
    http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      {
        // The request is stored before any part of the answer is written, so a test that has its
        // answer finds that same request in Last(). The lock ends with this block and is not held
        // while answering.
        std::lock_guard lock(mu_);
        last_ = r;
      }
      const std::string& p = r.url.path;
      // Text follows the JSON value in this answer, so a caller that decodes it succeeds only when
      // the decoder stops at the end of the first value.
      if (p == "/ok") {
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write("{\"token\":\"abc\",\"expires_in\":60} trailing");
      } else if (p == "/notfound") {
        w.WriteHeader(404);
        (void)w.Write("{\"error\":\"not found\",\"data\":null}");
      } else if (p == "/empty404") {
        w.WriteHeader(404);
      } else if (p == "/big") {
        w.WriteHeader(200);
        (void)w.Write(std::string(64, 'x'));
      } else if (p.rfind("/busy/", 0) == 0) {
        // /busy/<status>/<Retry-After or "-" for none>
        const std::string rest = p.substr(6);
        // For "/busy/429/20" the rest is "429/20" and the slash is at 3, which gives status 429
        // and Retry-After "20". The last part is percent-decoded, so a value with spaces can be
        // put in a path.
        const size_t slash = rest.find('/');
        if (rest.substr(slash + 1) != "-") w.Headers().Set("Retry-After", http::PathUnescape(rest.substr(slash + 1)).value_or(""));
        w.WriteHeader(std::stoi(rest.substr(0, slash)));
        (void)w.Write("{\"error\":\"busy\"}");
      } else if (p == "/badjson") {
        w.WriteHeader(200);
        (void)w.Write("{\"token\":");
      } else {
        // Paths not named above, such as "/none", get a 204 without a body: a success with nothing
        // to decode.
        w.WriteHeader(204);
      }
    };
    server_ = std::make_unique<http::Server>(opts);
    auto started = server_->Start();
    if (!started) throw std::runtime_error(started.error().What());
  }
  std::string URL(const std::string& path) const { return "http://" + server_->Addr() + path; }
  // Returns a copy taken under the lock, which a later request cannot change. Before the first
  // request it is a default-constructed one.
  http::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  http::Request last_;
};

// Limits a call to 30 seconds, where the client an Executor makes for a null pointer would wait up
// to 600.
std::shared_ptr<http::Client> TestClient() {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(30);
  return std::make_shared<http::Client>(opts);
}

// Sets K8S_POD_NAME for one scope, or removes it when value is null, and puts the former state
// back at the end. The environment belongs to the whole process, so two of these must nest and not
// overlap across threads.
class PodName {
 public:
  explicit PodName(const char* value) {
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may not survive a change of the environment.
    if (const char* old = std::getenv("K8S_POD_NAME")) saved_ = old;
    if (value) {
      setenv("K8S_POD_NAME", value, 1);
    } else {
      unsetenv("K8S_POD_NAME");
    }
  }
  ~PodName() {
    if (saved_) {
      setenv("K8S_POD_NAME", saved_->c_str(), 1);
    } else {
      unsetenv("K8S_POD_NAME");
    }
  }

 private:
  // Empty when the variable was not set at all, which differs from set to "": the destructor then
  // removes it rather than leaving an empty value behind.
  std::optional<std::string> saved_;
};

// The boundary lies between three parts and four: "token-provider-7f9c" has exactly three and
// gives only "token", while "token-provider-api-7f9c" has four and keeps the first three.
TEST(ServiceName, FromPodName) {
  struct Case {
    const char* pod;
    const char* name;
  };
  const Case cases[] = {
      {"", ""},
      {"token", "token"},
      {"token-provider", "token"},
      {"token-provider-7f9c", "token"},
      {"token-provider-api-7f9c", "token-provider-api"},
      {"a-b-c-d-e", "a-b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceName(c.pod), c.name) << c.pod;
}

TEST(Executor, PostsJsonAndDecodesTheAnswer) {
  PodName pod("device-manager-api-5d8f-x2x");
  Service svc;
  http::Header headers;
  headers.Set("X-Velmora-Service", "caller");
  nlohmann::ordered_json body = {{"name", "<cam>"}};
  nlohmann::json out;
  // The temporary Executor lives until the end of this statement, which is enough because the call
  // returns only after out has been filled.
  Reply r = Executor(TestClient()).CallWithStatus(Context::Background(), "POST", svc.URL("/ok"), &headers, &body,
                                                     Into(&out));
  ASSERT_FALSE(r.Err) << r.Err.What();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(out.at("token"), "abc");

  http::Request got = svc.Last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, "{\"name\":\"\\u003ccam\\u003e\"}");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  // The pod name has five parts, so its first three name the service. That name is appended after
  // a comma to the value the caller had already set, and does not replace it.
  EXPECT_EQ(got.header.Get("X-Velmora-Service"), "caller,device-manager-api");
  // The caller's map is the request's map.
  EXPECT_EQ(headers.Get("X-Velmora-Service"), "caller,device-manager-api");
}

TEST(Executor, NoServiceHeaderWithoutPodName) {
  PodName pod(nullptr);
  Service svc;
  // Headers, body and result are all null here, which the call must accept; with no body there is
  // no content type either.
  Reply r = Executor(TestClient()).CallWithStatus(Context::Background(), "GET", svc.URL("/none"), nullptr, nullptr,
                                                     nullptr);
  EXPECT_EQ(r.Status, 204);
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(svc.Last().header.Has("X-Velmora-Service"));
  EXPECT_FALSE(svc.Last().header.Has("Content-Type"));
}

// Status and Err are separate outcomes: "/badjson" keeps status 200 although decoding fails, so a
// caller must test Err and not the status alone. "/empty404" reports "EOF" because the error
// answer has no JSON to take a text from.
TEST(Executor, Failures) {
  PodName pod(nullptr);
  Service svc;
  struct Case {
    std::string url;
    int status;
    std::string text;  // a prefix of the error text
  };
  const Case cases[] = {
      {svc.URL("/notfound"), 404, "not found"},
      {svc.URL("/empty404"), 404, "EOF"},
      {svc.URL("/badjson"), 200, "[json.exception.parse_error"},
      // Nothing answered: status 0, as from the camera requester.
      {"http://127.0.0.1:1/x", 0, "could not execute query: Get \"http://127.0.0.1:1/x\": "},
      {"http://[::1", 0, "could not create request: "},
  };
  for (const auto& c : cases) {
    nlohmann::json out;
    Reply r = Executor(TestClient()).CallWithStatus(Context::Background(), "GET", c.url, nullptr, nullptr,
                                                       Into(&out));
    EXPECT_EQ(r.Status, c.status) << c.url;
    ASSERT_TRUE(r.Err) << c.url;
    // These two texts are compared whole. The others are compared by prefix, since their endings
    // come from the JSON parser, the transport or the URL parser.
    if (c.text == "not found" || c.text == "EOF") {
      EXPECT_EQ(r.Err.What(), c.text);
    } else {
      EXPECT_EQ(r.Err.What().substr(0, c.text.size()), c.text) << r.Err.What();
    }
  }
}

TEST(Executor, SendAddsTheBearerAndJudgesTheStatus) {
  // The pod name is set on purpose: the missing X-Velmora-Service further down then shows that
  // Send leaves it out, not that there was no name to send.
  PodName pod("device-manager-api-5d8f-x2x");
  Service svc;
  Executor exec(ExecutorOptions{.timeout = kNoTimeout});
  // Any 2xx by default; a status the call does not name is an error with the answer kept.
  struct Case {
    std::string path;
    std::vector<int> accept;
    int status;
    bool ok;
  };
  // A list in accept replaces the 2xx rule and does not add to it: with {200} a 204 is a failure,
  // and with {200, 404} a 404 is a success.
  const Case cases[] = {
      {"/none", {}, 204, true},
      {"/notfound", {}, 404, false},
      {"/none", {200}, 204, false},
      {"/notfound", {200, 404}, 404, true},
  };
  for (const auto& c : cases) {
    Answer a = exec.Send(Context::Background(),
                         {.method = "DELETE", .url = svc.URL(c.path), .token = "t", .accept = c.accept});
    EXPECT_TRUE(a.reply.Answered) << c.path;
    EXPECT_EQ(a.reply.Status, c.status) << c.path;
    EXPECT_EQ(!a.reply.Err, c.ok) << c.path;
    if (!c.ok) { EXPECT_EQ(a.reply.Err.HttpStatus(), c.status) << c.path; }
    EXPECT_EQ(a.response.status_code, c.status) << c.path;
  }
  Answer a = exec.Send(Context::Background(), {.method = "DELETE", .url = svc.URL("/notfound"), .token = "t"});
  // The body is handed back unread even though the status is an error, so the caller can take its
  // own wording from it.
  EXPECT_EQ(a.response.body, "{\"error\":\"not found\",\"data\":null}");
  // The request goes with the bearer and no service or content header.
  http::Request got = svc.Last();
  EXPECT_EQ(got.method, "DELETE");
  EXPECT_EQ(got.header.Get("Authorization"), "Bearer t");
  EXPECT_FALSE(got.header.Has("X-Velmora-Service"));
  EXPECT_FALSE(got.header.Has("Content-Type"));

  // A JSON body comes with its content type, first, then the bearer, then the call's own headers.
  http::Header extra;
  extra.Set("If-None-Match", "e1");
  Answer posted = exec.Send(Context::Background(),
                            {.method = "POST", .url = svc.URL("/ok"), .token = "t", .header = extra, .json = "[1]"});
  ASSERT_FALSE(posted.reply.Err) << posted.reply.Err.What();
  got = svc.Last();
  EXPECT_EQ(got.body, "[1]");
  std::vector<std::string> keys;
  // Only the three names of interest are kept, so other headers on the wire do not matter while
  // the relative order of these three still does.
  for (const auto& [k, v] : got.header.Entries()) {
    if (k == "Content-Type" || k == "Authorization" || k == "If-None-Match") keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "Authorization", "If-None-Match"}));
  // Without a token no authorization goes.
  ASSERT_FALSE(exec.Send(Context::Background(), {.url = svc.URL("/none")}).reply.Err);
  EXPECT_FALSE(svc.Last().header.Has("Authorization"));
}

// A requester's call: a body of any type (whole or streamed), a token made once the
// request is built, and the caller's options applied last.
TEST(Executor, SendWithABodyATokenSourceAndTheCallersOptions) {
  Service svc;
  Executor exec(ExecutorOptions{.timeout = kNoTimeout});
  // Counts how often the source is asked. The increment comes before the text is made, so the
  // first token is "jwt-1".
  int signed_tokens = 0;
  auto sign = [&signed_tokens]() -> errors::Result<std::string> { return "jwt-" + std::to_string(++signed_tokens); };
  Answer a = exec.Send(Context::Background(),
                       {.method = "POST",
                        .url = svc.URL("/none"),
                        .token_source = sign,
                        .body = http::Payload{.data = "a=1", .content_type = "application/x-www-form-urlencoded"},
                        .prepare = [](http::Request& r) {
                          // Runs after the token has been set, which is why this header is
                          // expected last. The URL is already parsed by then, and the query is
                          // changed through its own field.
                          r.header.Set("X-Request-Id", "7");
                          r.url.raw_query = "user=root";
                        }});
  ASSERT_FALSE(a.reply.Err) << a.reply.Err.What();
  http::Request got = svc.Last();
  EXPECT_EQ(got.body, "a=1");
  EXPECT_EQ(got.url.raw_query, "user=root");
  std::vector<std::string> lines;
  for (const auto& [k, v] : got.header.Entries()) {
    if (k == "Content-Type" || k == "Authorization" || k == "X-Request-Id") lines.push_back(k + ": " + v);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded",
                                             "Authorization: Bearer jwt-1", "X-Request-Id: 7"}));

  // A streamed body goes as it is read; an option may replace the bearer header.
  auto chunks = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"par", "ts"});
  // Each call hands over one chunk, and a size of 0 ends the body: "par" gives 3, "ts" gives 2,
  // then 0. The chunks sit behind a shared pointer, so copies of this function draw on the same
  // remainder and the body can be read once.
  http::Payload streamed{.source = [chunks](char* buf, size_t len) -> errors::Result<size_t> {
    if (chunks->empty()) return size_t{0};
    std::string next = chunks->front();
    chunks->erase(chunks->begin());
    size_t n = std::min(len, next.size());
    std::copy_n(next.data(), n, buf);
    return n;
  }};
  a = exec.Send(Context::Background(), {.method = "PUT",
                                        .url = svc.URL("/none"),
                                        .token_source = sign,
                                        .body = std::move(streamed),
                                        .prepare = [](http::Request& r) { http::SetBearer(r.header, "other"); }});
  ASSERT_FALSE(a.reply.Err) << a.reply.Err.What();
  got = svc.Last();
  EXPECT_EQ(got.body, "parts");
  EXPECT_FALSE(got.header.Has("Content-Type"));
  // Values lists each header of that name, so a single entry shows that "other" took the place of
  // the signed token and was not sent beside it.
  EXPECT_EQ(got.header.Values("Authorization"), std::vector<std::string>{"Bearer other"});

  // A token that cannot be made fails the request unsent; it is not asked for
  // when the request itself cannot be built.
  Answer unsigned_call = exec.Send(Context::Background(), {
      .url = svc.URL("/ok"),
      .token_source = []() -> errors::Result<std::string> { return errors::Fail(errors::Error::New("no key")); }});
  EXPECT_TRUE(unsigned_call.reply.Unbuilt);
  EXPECT_EQ(unsigned_call.reply.Err.What(), "no key");
  // Last() still holds the streamed PUT; a GET here would mean that the call without a token had
  // reached the server.
  EXPECT_EQ(svc.Last().method, "PUT") << "nothing was sent";
  Answer bad_url = exec.Send(Context::Background(), {.url = "http://[::1", .token_source = sign});
  EXPECT_TRUE(bad_url.reply.Unbuilt);
  // Only the two calls that reached the server used this source. The failing source above is a
  // different one, and the bad URL ended its call before any token was asked for.
  EXPECT_EQ(signed_tokens, 2);
}

// A 401 hands the token the request carried back, once, whichever way the call
// set it; any other answer, and a request without a token, hand back nothing.
TEST(Executor, A401HandsTheSentTokenBackOnce) {
  Service svc;
  std::vector<std::string> refused;
  // Writes to refused without a lock, which holds because the hand-back runs on the calling
  // thread. The list is declared before both executors and so outlives them.
  const TokenRefused note = [&refused](const std::string& token) { refused.push_back(token); };
  Executor own(ExecutorOptions{.timeout = kNoTimeout, .token_refused = note});
  // Built on a client passed in, while own makes its client from options; the rows use both, so
  // the hand-back is covered for either constructor.
  Executor shared(TestClient(), note);
  const std::string unauthorized = svc.URL("/busy/401/-");
  struct Case {
    const char* name;
    std::function<int()> call;  // the status answered
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Send's token", [&] { return own.Send(Context::Background(), {.url = unauthorized, .token = "a1"}).reply.Status; },
       {"a1"}},
      {"a token source",
       [&] {
         return shared.Send(Context::Background(),
                            {.url = unauthorized, .token_source = []() -> errors::Result<std::string> { return "s1"; }})
             .reply.Status;
       },
       {"s1"}},
      {"the caller's options",
       [&] {
         // The call starts with "a1" but prepare puts "p1" in the header, and "p1" is what comes
         // back: the token is taken from the request as sent, not from the token field.
         return own.Send(Context::Background(), {.url = unauthorized,
                                                 .token = "a1",
                                                 .prepare = [](http::Request& r) { http::SetBearer(r.header, "p1"); }})
             .reply.Status;
       },
       {"p1"}},
      {"a header map",
       [&] {
         http::Header h = BearerHeader("h1");
         return own.CallWithStatus(Context::Background(), "POST", unauthorized, &h, nullptr, nullptr).Status;
       },
       {"h1"}},
      {"200", [&] { return own.Send(Context::Background(), {.url = svc.URL("/ok"), .token = "a1"}).reply.Status; }, {}},
      {"200 with a header map",
       [&] {
         http::Header h = BearerHeader("h1");
         return shared.CallWithStatus(Context::Background(), "GET", svc.URL("/ok"), &h, nullptr, nullptr).Status;
       },
       {}},
      {"403", [&] { return own.Send(Context::Background(), {.url = svc.URL("/busy/403/-"), .token = "a1"}).reply.Status; },
       {}},
      {"401 without a token", [&] { return own.Send(Context::Background(), {.url = unauthorized}).reply.Status; }, {}},
  };
  for (const auto& c : cases) {
    // The list is shared by the rows, so a token left from the row before would be counted in this
    // one.
    refused.clear();
    (void)c.call();
    EXPECT_EQ(refused, c.want) << c.name;
  }
  // Without a hand-back a 401 is the call's failure alone.
  Answer plain =
      Executor(ExecutorOptions{}).Send(Context::Background(), {.url = unauthorized, .token = "a1"});
  EXPECT_EQ(plain.reply.Status, 401);
  EXPECT_EQ(plain.reply.Err.HttpStatus(), 401);
}

TEST(Executor, SendWithoutAnAnswer) {
  Executor exec(ExecutorOptions{});
  // Not built: the bare failure, nothing sent.
  Answer bad = exec.Send(Context::Background(), {.url = "http://[::1"});
  EXPECT_TRUE(bad.reply.Unbuilt);
  EXPECT_FALSE(bad.reply.Answered);
  EXPECT_EQ(bad.reply.Status, 0);
  ASSERT_TRUE(bad.reply.Err);
  // Nothing answered: status 0 and the transport's failure as it is.
  Answer none = exec.Send(Context::Background(), {.url = "http://127.0.0.1:1/x"});
  EXPECT_FALSE(none.reply.Unbuilt);
  EXPECT_FALSE(none.reply.Answered);
  EXPECT_EQ(none.reply.Status, 0);
  // The prefix is 24 characters long and starts at "Get", whereas CallWithStatus puts "could not
  // execute query: " before the same failure.
  EXPECT_EQ(none.reply.Err.What().substr(0, 24), "Get \"http://127.0.0.1:1/") << none.reply.Err.What();
}

TEST(Executor, BuildFailureIsMarkedUnbuilt) {
  Reply r = Executor(TestClient()).CallWithStatus(Context::Background(), "GET", "http://[::1", nullptr, nullptr,
                                                     nullptr);
  EXPECT_TRUE(r.Unbuilt);
  EXPECT_FALSE(r.Answered);
  // Without an answer Cause() looks for a wrapped error first. There is none here, so it falls
  // back to Err and both texts agree.
  EXPECT_EQ(r.Cause().What(), r.Err.What()) << "the executor's texts keep no cause";
}

TEST(Executor, CancelledContextEndsTheCall) {
  PodName pod(nullptr);
  Service svc;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // Cancelled before the call starts, so the outcome does not depend on timing: "/ok" would answer
  // 200, yet the reply has status 0.
  cancel();
  Reply r = Executor(TestClient()).CallWithStatus(ctx, "GET", svc.URL("/ok"), nullptr, nullptr, nullptr);
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.Answered);
  EXPECT_NE(r.Err.What().find("context canceled"), std::string::npos) << r.Err.What();
}

}  // namespace
}  // namespace vexo::network

namespace vexo::network {
namespace {

// The current time is passed in, so the dates give fixed results: 08:50:07 is 30 seconds after
// 08:49:37, and 08:49:00 is 37 seconds before it and counts as 0. A number too large for the type
// is capped at ten years of 365 days, 315360000 seconds.
TEST(RetryAfter, SecondsOrAnHTTPDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {
      {"20", 20},
      {" 0 ", 0},
      {"120", 120},
      {"99999999999999999999", int64_t{10} * 365 * 24 * 3600},  // no overflow
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0},  // past
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRetryAfter(c.value, now);
    // Must stop the test on a mismatch, because the comparison below reads both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << c.value;
    }
  }
}

// The executor keeps a busy answer's Retry-After on the call's error, through
// wrapping with %w, for both kinds of call; other answers carry none.
TEST(RetryAfter, BusyAnswersCarryTheirWait) {
  Service svc;
  // A null client makes the executor create its own.
  Executor exec(nullptr);
  struct Case {
    const char* path;
    std::optional<int64_t> want;
  } cases[] = {
      {"/busy/429/20", 20},
      {"/busy/503/7", 7},
      {"/busy/503/-", std::nullopt},
      {"/busy/500/20", std::nullopt},  // only a busy service's word counts
      {"/busy/429/soon", std::nullopt},
  };
  for (const auto& c : cases) {
    Reply reply = exec.CallWithStatus(Context::Background(), "GET", svc.URL(c.path), nullptr, nullptr, nullptr);
    ASSERT_TRUE(reply.Err) << c.path;
    EXPECT_EQ(reply.Err.What(), "busy") << c.path;
    // Wrapping puts the wait one level down the error chain, so RetryAfterOf has to search the
    // chain and not just the outermost error.
    const errors::Error wrapped = Errorf("failed: %w", reply.Err);
    auto got = RetryAfterOf(wrapped);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << c.path;
    }

    Answer a = exec.Send(Context::Background(), {.url = svc.URL(c.path)});
    ASSERT_TRUE(a.reply.Err) << c.path;
    got = RetryAfterOf(a.reply.Err);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << c.path;
    }
    EXPECT_EQ(a.reply.Err.HttpStatus(), a.reply.Status) << c.path;
    // A failure worded afresh keeps it when asked to.
    got = RetryAfterOf(KeepRetryAfter(errors::Error::New("worded afresh"), a.reply.Err));
    // Only the presence is compared: a row without a wait must not gain one by being reworded.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.path;
  }
  Answer ok = exec.Send(Context::Background(), {.url = svc.URL("/ok")});
  // A successful call leaves Err empty, and asking an empty error for its wait gives no value.
  EXPECT_FALSE(RetryAfterOf(ok.reply.Err));
}

}  // namespace
}  // namespace vexo::network
