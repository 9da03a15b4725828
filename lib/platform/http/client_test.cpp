// Client and server together, on loopback.
#include "lib/platform/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/http/server.h"
#include "tests/fakes/cloud_double.h"
#include "tests/support/gate.h"
#include "tests/support/loopback.h"

namespace vexo::http {
namespace {

using ::testing::HasSubstr;
using support::Gate;
using support::StartHttpServer;
using namespace std::chrono_literals;

// The body comes before the context in the parameter list, so a test that needs its own context
// passes an empty body explicitly. A URL or method that NewRequest refuses marks the test as
// failed here. Schemes the transport can't send, such as ftp, still parse and fail later in Do.
Request MakeRequest(const std::string& method, const std::string& url, std::string body = {},
                    Context ctx = Context::Background()) {
  auto r = NewRequest(ctx, method, url, std::move(body));
  EXPECT_TRUE(r) << r.error().What();
  return std::move(*r);
}

// Answers with what it received.
void Echo(ResponseWriter& w, Request& req) {
  // Each property of the request travels back in a header of its own, so a test can check it apart
  // from the body. The headers are set before Write, since a body larger than the server's buffer
  // starts going out during the write and takes the header with it.
  w.Headers().Set("X-Method", req.method);
  w.Headers().Set("X-Path", req.url.path);
  w.Headers().Set("X-Query", req.url.raw_query);
  w.Headers().Set("X-Custom", req.header.Get("X-Custom"));
  w.Headers().Set("X-Length", std::to_string(req.content_length));
  w.Headers().Set("X-Host", req.host);
  (void)w.Write(req.body);
}

TEST(HttpClientServerTest, MethodsAndBodiesRoundTrip) {
  auto srv = StartHttpServer(Echo);
  Client c;
  // The second case is a GET that carries a body, and the empty POST and DELETE cover the
  // opposite: the length the server reports must be 0 there, not unknown. One client sends all of
  // them in turn, so leftovers of one exchange would spoil the next.
  struct Case {
    std::string method, body;
  } cases[] = {{"GET", ""}, {"GET", "--boundary\r\nmultipart in a GET\r\n--boundary--"},
               {"POST", "{\"a\":1}"}, {"POST", ""}, {"PUT", "x"}, {"DELETE", ""}, {"PATCH", "p"}};
  for (const auto& cs : cases) {
    auto req = MakeRequest(cs.method, "http://" + srv->Addr() + "/some/path?a=1&b=x+y", cs.body);
    req.header.Set("X-Custom", "v");
    auto resp = c.Do(req);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->header.Get("X-Method"), cs.method);
    EXPECT_EQ(resp->header.Get("X-Path"), "/some/path");
    EXPECT_EQ(resp->header.Get("X-Query"), "a=1&b=x+y");
    EXPECT_EQ(resp->header.Get("X-Custom"), "v");
    EXPECT_EQ(resp->header.Get("X-Host"), srv->Addr());
    EXPECT_EQ(resp->header.Get("X-Length"), std::to_string(cs.body.size()));
    EXPECT_EQ(resp->body, cs.body) << cs.method;
    // Echo sets no Content-Type, so this value is the server's own choice from the bytes written;
    // even the JSON text comes back as text/plain. The check is limited to cases where there were
    // bytes to judge.
    if (!cs.body.empty()) {
      EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(HttpClientServerTest, StatusAndHeadersOfAnswersAreKept) {
  auto srv = StartHttpServer([](ResponseWriter& w, Request& req) {
    // Ten writes of 10000 bytes make 100000 with no Content-Length set. The server can't know the
    // total when its buffer first fills, which forces the chunked form checked below.
    if (req.url.path == "/big") {
      std::string chunk(10000, 'x');
      for (int i = 0; i < 10; ++i) (void)w.Write(chunk);
      return;
    }
    w.Headers().Add("Set-Cookie", "a=1");
    w.Headers().Add("Set-Cookie", "b=2");
    w.WriteHeader(418);
  });
  Client c;
  auto req = MakeRequest("GET", "http://" + srv->Addr() + "/small");
  auto resp = c.Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, "418 I'm a teapot");
  EXPECT_EQ(resp->header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // The handler wrote no body and set no length, so the server itself added the zero once the
  // handler had returned.
  EXPECT_EQ(resp->header.Get("Content-Length"), "0");
  EXPECT_EQ(resp->content_length, 0);

  // An answer larger than the server's buffer is sent in chunks.
  req = MakeRequest("GET", "http://" + srv->Addr() + "/big");
  resp = c.Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body.size(), 100000u);
  EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "chunked");
  // With chunked framing the length isn't known when the header arrives, so it is reported as -1
  // even though the body has since been read whole.
  EXPECT_EQ(resp->content_length, -1);
}

TEST(HttpClientServerTest, CancelledContextEndsRequestWithContextError) {
  Gate entered;
  std::atomic<bool> server_ctx_ended{false};
  Gate handler_done;
  // The handler opens the first gate on entry and then waits on the request's context, so the
  // cancellation hits an exchange that is truly in flight. The 10 s bound keeps a missed
  // disconnect from hanging the test; in that case the stored flag is what fails it.
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) {
    entered.Open();
    // The client going away ends the request's context.
    server_ctx_ended = req.ctx.WaitFor(10s);
    handler_done.Open();
  });
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::string url = "http://" + srv->Addr() + "/slow";
  auto req = MakeRequest("GET", url, "", ctx);
  // The init-capture gives the thread its own copy of cancel, because a C++17 lambda can't capture
  // a structured binding by name. Waiting for the gate first rules out cancelling before the
  // request has reached the server.
  std::thread canceller([&, cancel = cancel] {
    entered.Wait();
    cancel();
  });
  Client c;
  auto resp = c.Do(req);
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(context::Canceled()));
  EXPECT_EQ(resp.error().What(), "Get \"" + url + "\": context canceled");
  // Do returns as soon as the client side gives up, which can be before the server notices the
  // closed connection. The flag is therefore read only after the handler has signalled that it
  // stored it.
  ASSERT_TRUE(handler_done.Wait());
  EXPECT_TRUE(server_ctx_ended);

  // Already cancelled: fails at once without touching the network.
  auto again = MakeRequest("POST", url, "x", ctx);
  auto r2 = c.Do(again);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().What(), "Post \"" + url + "\": context canceled");
}

TEST(HttpClientServerTest, DeadlinesEndRequests) {
  Gate release;
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) { req.ctx.WaitFor(10s); });
  std::string url = "http://" + srv->Addr() + "/slow";
  {
    // Here the deadline belongs to the caller's context, so the error text is the bare context
    // error. The block below gets the same error kind from the client's own time-out, and the
    // suffix in the text is what tells the two apart.
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), 100ms);
    auto req = MakeRequest("GET", url, "", ctx);
    auto resp = Client().Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(context::DeadlineExceeded()));
    EXPECT_EQ(resp.error().What(), "Get \"" + url + "\": context deadline exceeded");
  }
  {
    ClientOptions o;
    // The handler sends nothing before its context ends, so the time-out strikes before any header
    // and the text must say "awaiting headers". The variant for a stalled body is tested with
    // ScriptedPeer further down.
    o.timeout = 100ms;
    Client c(o);
    auto req = MakeRequest("GET", url);
    auto resp = c.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(context::DeadlineExceeded()));
    EXPECT_EQ(resp.error().What(),
              "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    // The caller's context is given back unchanged.
    EXPECT_FALSE(req.ctx.Done());
  }
}

TEST(HttpClientServerTest, TransportErrorsReadLikeGo) {
  // A port nobody listens on.
  support::HeldSocket refusing(false);
  ASSERT_TRUE(refusing.ok());
  std::string addr = refusing.HostPort();
  auto req = MakeRequest("GET", "http://" + addr + "/");
  auto resp = Client().Do(req);
  ASSERT_FALSE(resp);
  // The message has two layers: the method and quoted URL are added by Client, and everything from
  // "dial tcp" on is the transport's bare error.
  EXPECT_EQ(resp.error().What(), "Get \"http://" + addr + "/\": dial tcp " + addr + ": connect: connection refused");

  // The unknown scheme passes NewRequest and is refused when the request is sent, so its text
  // carries the Client prefix. The invalid method after it fails in NewRequest itself, before any
  // client is involved, and has no such prefix.
  auto bad = MakeRequest("GET", "ftp://x/");
  EXPECT_EQ(Client().Do(bad).error().What(), "Get \"ftp://x/\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(NewRequest(Context::Background(), "BAD METHOD", "http://x/").error().What(),
            "net/http: invalid method \"BAD METHOD\"");
}

// A request to a name is bound by its context and the connect limit while the
// name server does not answer: it ends at once, saying why, and the lookup's
// late answer goes nowhere.
TEST(HttpClientServerTest, ANameServerThatDoesNotAnswerNeverHoldsTheRequest) {
  auto srv = StartHttpServer(Echo);
  const std::string port = srv->Addr().substr(srv->Addr().rfind(':') + 1);
  const std::string url = "http://cloud.test:" + port + "/x";
  // Shared with the lookup threads, which outlive the test.
  struct Silent {
    Gate release;
  };
  // The object is allocated once and deliberately not deleted: a lookup thread may still be inside
  // Wait, or just leaving it, when the test function has returned. Being static, it can also be
  // used in the lambda below without a capture, so no reference to a dead stack frame is left
  // behind.
  static Silent& silent = *new Silent;
  // This resolver blocks until the gate opens or 20 s pass, then fails with a text that no case
  // expects. A request that waited for its lookup would thus break both the time check and the
  // text check.
  lookup::Blocking hung = [](const std::string&, const std::string&) -> lookup::Result {
    (void)silent.release.Wait(20s);
    return errors::Fail(errors::Error::New("lookup cloud.test: no such host"));
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline, cancelAfter, connectTimeout;
    std::string text;
  };
  // A zero deadline or cancelAfter means that limit isn't in play. Each row leaves one limit of
  // 100 ms to fire: the context's deadline, the cancelling thread, or the connect limit. In the
  // last row the context never ends by itself, so the error is a dial error naming the lookup and
  // not a context error.
  const Case cases[] = {
      {"deadline", 100ms, 0ms, 30s, "Get \"" + url + "\": context deadline exceeded"},
      {"cancel", 0ms, 100ms, 30s, "Get \"" + url + "\": context canceled"},
      {"connect limit", 0ms, 0ms, 100ms, "Get \"" + url + "\": dial tcp: lookup cloud.test: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.transport_options.resolve = hung;
    o.transport_options.connect_timeout = c.connectTimeout;
    Client client(o);
    auto [ctx, cancel] = c.deadline.count() ? context::WithTimeout(Context::Background(), c.deadline)
                                            : context::WithCancel(Context::Background());
    std::thread canceller;
    if (c.cancelAfter.count()) {
      canceller = std::thread([cancel = cancel, after = c.cancelAfter] {
        std::this_thread::sleep_for(after);
        cancel();
      });
    }
    auto req = MakeRequest("GET", url, "", ctx);
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(req);
    // Each limit under test is 100 ms, while the lookup holds for up to 20 s and the other connect
    // limits are 30 s. Two seconds leaves room for a slow machine and still tells a prompt end
    // from one that waited for the resolver.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The thread is joined before the assertion that can leave the function, since destroying a
    // joinable std::thread terminates the process. The cancel after it releases the context in the
    // rows that haven't cancelled; in the "cancel" row it is a second call.
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().What(), c.text);
  }
  // Opening the gate lets the lookups of the three cases finish now instead of sitting out their
  // 20 s.
  silent.release.Open();

  // A name that resolves reaches the server; one that names no host says so.
  ClientOptions o;
  // The resolver gets the port as text and must put it into the address it returns, as that
  // address is what gets dialled. The URL keeps its name, so reaching the loopback server proves
  // that the answer given here was used.
  o.transport_options.resolve = [](const std::string& host, const std::string& p) -> lookup::Result {
    if (host != "cloud.test") return errors::Fail(errors::Error::New("lookup " + host + ": no such host"));
    return lookup::Addresses{*lookup::FromText("127.0.0.1", static_cast<uint16_t>(std::stoi(p)))};
  };
  Client client(o);
  auto ok = MakeRequest("GET", url);
  auto resp = client.Do(ok);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->header.Get("X-Path"), "/x");
  auto none = MakeRequest("GET", "http://nowhere.test:" + port + "/");
  EXPECT_EQ(client.Do(none).error().What(),
            "Get \"http://nowhere.test:" + port + "/\": dial tcp: lookup nowhere.test: no such host");
}

TEST(HttpClientServerTest, StreamedUploadArrivesWhole) {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<int64_t> lengths;
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) {
    // Handlers run on the server's side, not on the test's thread, so both vectors are filled and
    // later read under the same mutex.
    std::lock_guard<std::mutex> lk(mu);
    bodies.push_back(req.body);
    lengths.push_back(req.content_length);
  });
  // With -1 the length is unknown and the upload goes out without a declared size, which the
  // handler sees as -1 again. With 300000 the size is announced up front. The same bytes must
  // arrive either way.
  for (int64_t declared : {int64_t(-1), int64_t(300000)}) {
    auto req = MakeRequest("POST", "http://" + srv->Addr() + "/upload");
    size_t sent = 0;
    // 300000 bytes: a run of 'b', then 'c', then 'd', in pieces the source chooses.
    req.body_source = [&](char* buf, size_t n) -> errors::Result<size_t> {
      // A piece is bounded by the caller's buffer, by 7777 and by what is left, so the last pieces
      // shrink and the call after the end returns 0, which ends the body. With a large enough
      // buffer that is 38 pieces of 7777 (295526 bytes) and one of 4474.
      size_t k = std::min({n, size_t(7777), 300000 - sent});
      // The letter depends on the position in the whole body, not in the piece: offset 99999 gives
      // 'b', 100000 gives 'c' and 299999 gives 'd'. Lost, repeated or reordered pieces would shift
      // these borders.
      for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('b' + (sent + i) / 100000);
      sent += k;
      return k;
    };
    req.content_length = declared;
    auto resp = Client().Do(req);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status_code, 200);
  }
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) {
    ASSERT_EQ(b.size(), 300000u);
    EXPECT_EQ(b[0], 'b');
    EXPECT_EQ(b[150000], 'c');
    EXPECT_EQ(b[299999], 'd');
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{-1, 300000}));
}

TEST(HttpClientServerTest, FailedUploadSourceNeverReachesHandler) {
  std::atomic<int> handled{0};
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) {
    // Counting is limited to /upload so that the GET to /after, which checks that the server still
    // works, doesn't disturb the expected zero.
    if (req.url.path == "/upload") ++handled;
  });
  auto failure = errors::Error::New("disk read failed");
  for (int64_t declared : {int64_t(-1), int64_t(200000)}) {
    auto req = MakeRequest("POST", "http://" + srv->Addr() + "/upload");
    int calls = 0;
    req.content_length = declared;
    req.body_source = [&](char* buf, size_t n) -> errors::Result<size_t> {
      // The first call delivers up to 1000 bytes and the second fails, so the request is already
      // under way when the source breaks. Both framings are tried: a server could otherwise take a
      // cut-off body for a complete one and run the handler.
      if (++calls > 1) return errors::Fail(failure);
      std::memset(buf, 'x', std::min<size_t>(n, 1000));
      return std::min<size_t>(n, 1000);
    };
    auto resp = Client().Do(req);
    ASSERT_FALSE(resp);
    // The source's own error must stay reachable through the wrapping done by Client, so that
    // callers can test for it by identity and needn't compare texts.
    EXPECT_TRUE(resp.error().Is(failure));
    EXPECT_THAT(resp.error().What(), HasSubstr("disk read failed"));
  }
  // A short body with a declared length is refused too.
  auto req = MakeRequest("POST", "http://" + srv->Addr() + "/upload");
  req.content_length = 10;
  bool done = false;
  req.body_source = [&](char* buf, size_t) -> errors::Result<size_t> {
    // The first call yields 3 bytes and the next one 0, meaning end of body, although 10 were
    // declared. The client has to report the mismatch itself, because the server would otherwise
    // go on waiting for the other 7 bytes.
    if (done) return 0;
    done = true;
    std::memcpy(buf, "abc", 3);
    return 3;
  };
  auto resp = Client().Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().What(), HasSubstr("http: ContentLength=10 with Body length 3"));

  // The server carries on serving, and never saw a whole upload.
  auto ok = MakeRequest("GET", "http://" + srv->Addr() + "/after");
  ASSERT_TRUE(Client().Do(ok));
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpClientServerTest, StreamedDownloadToSinkAndStallWatchdog) {
  Gate stall_release;
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) {
    if (req.url.path == "/stall") {
      (void)w.Write(std::string(40000, 's'));  // past the buffer: goes out now
      req.ctx.WaitFor(10s);
      return;
    }
    // Block i holds 10000 copies of one letter, so the 50 blocks make 500000 bytes and offset
    // 10000 is the first byte of the second block, a 'b'. That shows the order of the data as well
    // as its amount.
    for (int i = 0; i < 50; ++i) (void)w.Write(std::string(10000, static_cast<char>('a' + i % 26)));
  });
  std::string got;
  int chunks = 0;
  auto req = MakeRequest("GET", "http://" + srv->Addr() + "/file");
  req.body_sink = [&](std::string_view c) -> errors::Result<void> {
    got.append(c);
    ++chunks;
    return errors::Ok();
  };
  auto resp = Client().Do(req);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_TRUE(resp->body.empty());
  ASSERT_EQ(got.size(), 500000u);
  EXPECT_EQ(got[10000], 'b');
  // More than one call to the sink shows that the body was passed on in pieces as it arrived and
  // wasn't collected first.
  EXPECT_GT(chunks, 1);

  // A sink error ends the download with that error.
  auto sink_err = errors::Error::New("disk full");
  req = MakeRequest("GET", "http://" + srv->Addr() + "/file");
  // The sink fails on its first chunk, with most of the 500000 bytes still to come. The error must
  // come back as the cause of the failed call, not as a plain transport failure.
  req.body_sink = [&](std::string_view) -> errors::Result<void> { return errors::Fail(sink_err); };
  resp = Client().Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(sink_err));

  ClientOptions o;
  o.transport_options.stall_timeout = 200ms;
  Client c(o);
  got.clear();
  req = MakeRequest("GET", "http://" + srv->Addr() + "/stall");
  req.body_sink = [&](std::string_view chunk) -> errors::Result<void> {
    got.append(chunk);
    return errors::Ok();
  };
  resp = c.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().What(), HasSubstr("no data received for 200ms"));
  // The bytes received before the stall have already gone to the sink when the call fails. A
  // caller that writes to a file therefore has to deal with partial output after an error.
  EXPECT_EQ(got.size(), 40000u);
}

TEST(HttpClientServerTest, StreamedDownloadShowsItsHeadFirst) {
  auto srv = StartHttpServer([&](ResponseWriter& w, Request& req) {
    if (req.url.path == "/slow-head") {
      req.ctx.WaitFor(10s);
      return;
    }
    if (req.url.path == "/missing") return Error(w, "gone", 404);
    if (req.url.path == "/slow-body") {
      w.Headers().Set("Content-Length", "80000");
      (void)w.Write(std::string(40000, 's'));  // past the buffer: goes out now
      // The pause of 400 ms is twice the header time-out of 200 ms used below, while the first
      // 40000 bytes carry the header out at once. The request can succeed only if that time-out
      // stops counting when the header is in.
      req.ctx.WaitFor(400ms);
      (void)w.Write(std::string(40000, 's'));
      return;
    }
    w.Headers().Set("Content-Length", "300000");
    (void)w.Write(std::string(300000, 'p'));
  });
  std::vector<std::string> seen;  // in order: the head, then chunk sizes
  // Both callbacks append to the same vector, so the position of an entry shows the order of the
  // calls. The vector is captured by reference and must be cleared between requests.
  auto watch = [&](Request& req) {
    req.on_header = [&](const Response& head) -> errors::Result<void> {
      seen.push_back(head.status + " " + std::to_string(head.content_length));
      return errors::Ok();
    };
    req.body_sink = [&](std::string_view chunk) -> errors::Result<void> {
      seen.push_back("chunk");
      return errors::Ok();
    };
  };
  auto req = MakeRequest("GET", "http://" + srv->Addr() + "/file");
  watch(req);
  ASSERT_TRUE(Client().Do(req));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "200 OK 300000");
  EXPECT_EQ(seen[1], "chunk");

  // The head refused: the error is the caller's, and no body byte reaches the sink.
  seen.clear();
  auto refusal = errors::Error::New("too long for the card");
  req = MakeRequest("GET", "http://" + srv->Addr() + "/file");
  watch(req);
  // This replaces the on_header that watch installed but keeps its sink. An empty list afterwards
  // therefore proves that no chunk was delivered once the header had been refused.
  req.on_header = [&](const Response&) -> errors::Result<void> { return errors::Fail(refusal); };
  auto refused = Client().Do(req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(refusal));
  EXPECT_TRUE(seen.empty());

  // An error answer shows its head too.
  seen.clear();
  req = MakeRequest("GET", "http://" + srv->Addr() + "/missing");
  watch(req);
  ASSERT_TRUE(Client().Do(req));
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen[0], ::testing::StartsWith("404 Not Found"));

  // No head within the response-header time-out.
  ClientOptions o;
  o.transport_options.response_header_timeout = 200ms;
  req = MakeRequest("GET", "http://" + srv->Addr() + "/slow-head");
  auto late = Client(o).Do(req);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "Get \"http://" + srv->Addr() + "/slow-head\": net/http: timeout awaiting response headers");
  // Once the head is in, the time-out no longer applies: a slow body is the stall watchdog's.
  req = MakeRequest("GET", "http://" + srv->Addr() + "/slow-body");
  // The sink is what makes this request pass: an answer collected in memory must arrive whole
  // within the header time-out, so the same slow body without a sink would run past the 200 ms.
  req.body_sink = [](std::string_view) -> errors::Result<void> { return errors::Ok(); };
  auto slow = Client(o).Do(req);
  EXPECT_TRUE(slow) << slow.error().What();
}

TEST(HttpClientServerTest, RedirectsAreFollowedLikeGo) {
  auto srv = StartHttpServer([](ResponseWriter& w, Request& req) {
    const std::string& p = req.url.path;
    // Location is sent exactly as given, which lets the paths below try absolute paths, a full URL
    // and, for /303, the relative "final", which the client has to resolve against /303 to reach
    // /final.
    auto redirect = [&](int code, const std::string& to) {
      w.Headers().Set("Location", to);
      w.WriteHeader(code);
    };
    if (p == "/302") return redirect(302, "/final?from=302");
    if (p == "/303") return redirect(303, "final");
    if (p == "/307") return redirect(307, "/final");
    if (p == "/loop") return redirect(302, "/loop");
    if (p == "/elsewhere") {
      // The target is the same server and port under another name: the port is cut from the
      // request's own Host value, and "localhost" replaces the numeric address. To the client that
      // is a different host, which is the condition for dropping the Authorization header.
      return redirect(302, "http://localhost:" + req.host.substr(req.host.rfind(':') + 1) + "/final");
    }
    (void)w.Write(req.method + " " + req.url.RequestURI() + " body=" + req.body +
                  " auth=" + req.header.Get("Authorization"));
  });
  std::string base = "http://" + srv->Addr();
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/302", "GET /final?from=302 body= auth=secret"},
      {"POST", "/302", "GET /final?from=302 body= auth=secret"},
      {"PUT", "/303", "GET /final body= auth=secret"},
      {"POST", "/307", "POST /final body=payload auth=secret"},
      {"GET", "/elsewhere", "GET /final body= auth="},  // credentials stay with their host
  };
  for (const auto& c : cases) {
    // Every case sends the payload, including the GETs, so an empty "body=" in the expected text
    // means that the redirect dropped it. A POST to /302 arrives as a GET without a body, while a
    // POST to /307 arrives unchanged.
    auto req = MakeRequest(c.method, base + c.path, "payload");
    req.header.Set("Authorization", "secret");
    auto resp = Client().Do(req);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->body, c.want) << c.method << " " << c.path;
  }
  // The path redirects to itself, so the limit is the only thing that ends the chain. The client
  // uses the default of 10, and the error names the original URL.
  auto loop = MakeRequest("GET", base + "/loop");
  auto r = Client().Do(loop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Get \"" + base + "/loop\": stopped after 10 redirects");

  ClientOptions none;
  none.max_redirects = 0;
  auto req = MakeRequest("GET", base + "/302");
  auto resp = Client(none).Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/final?from=302");
}

TEST(HttpLoopbackHostTest, Table) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},     {"127.0.0.1", true},       {"127.0.0.12", true},  {"127.255.255.254", true},
      {"::1", true},           {"[::1]", true},           {"::ffff:127.0.0.1", true},
      {"LOCALHOST", false},    {"localhost.", false},     {"Localhost", false},  {"128.0.0.1", false},
      {"10.0.0.1", false},     {"::2", false},            {"example.com", false}, {"127.0.0.1.nip.io", false},
      {"", false},             {"127.1", false},          {"::1%lo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// Each test gets its own TLS server with one canned answer. The port is kept apart from the
// address so that Get can reach the same server under different host names, which is what the
// certificate and loopback rules depend on.
class HttpTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = std::make_unique<fakes::CloudDouble>();
    auto r = cloud_->Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // running server.
    ASSERT_TRUE(r) << r.error().What();
    cloud_->On("GET", fakes::cloud_paths::kCloudConfig, fakes::Answer::Json("{\"ok\":true}"));
    port_ = cloud_->Addr().substr(cloud_->Addr().rfind(':') + 1);
  }

  errors::Result<Response> Get(Client& c, const std::string& host) {
    auto req = MakeRequest("GET", "https://" + host + ":" + port_ + "/v1/device/config");
    return c.Do(req);
  }

  std::unique_ptr<fakes::CloudDouble> cloud_;
  std::string port_;
};

TEST_F(HttpTLSTest, SucceedsOnlyWhenTheCAIsTrusted) {
  Client untrusting;
  auto r = Get(untrusting, "127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("tls: failed to verify certificate: x509: certificate signed by unknown authority"));

  ClientOptions o;
  o.transport_options.tls.ca_file = cloud_->CAFile();
  Client trusting(o);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto ok = Get(trusting, host);
    ASSERT_TRUE(ok) << host << ": " << ok.error().What();
    EXPECT_EQ(ok->body, "{\"ok\":true}");
  }

  // The standard variable chooses the trust store too.
  const char* old = std::getenv("SSL_CERT_FILE");
  // The old value is copied at once, because the pointer from getenv may no longer be valid after
  // setenv changes the variable.
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", cloud_->CAFile().c_str(), 1);
  Client by_env;
  // TLS settings may be built as late as the first https request, so the variable has to stay set
  // until Get has returned. It is restored before the result is checked, and removed if it wasn't
  // set before, so that later tests see the environment they expect.
  auto env_ok = Get(by_env, "127.0.0.1");
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_TRUE(env_ok) << env_ok.error().What();
}

TEST_F(HttpTLSTest, HostNameIsVerified) {
  // A server certificate for another name, signed by the same trusted CA.
  auto pki = fakes::TestPKI::Create({}, {"camera.example"});
  ASSERT_TRUE(pki);
  ServerOptions so;
  so.cert_file = (*pki)->ServerCertFile();
  so.key_file = (*pki)->ServerKeyFile();
  auto srv = StartHttpServer([](ResponseWriter& w, Request&) { (void)w.Write("hi"); }, so);
  ClientOptions o;
  // The client trusts the CA that signed this certificate, which leaves the name as the only
  // reason for refusal. Without this the failure could just as well come from an unknown
  // authority.
  o.transport_options.tls.ca_file = (*pki)->CAFile();
  Client c(o);
  auto req = MakeRequest("GET", "https://" + srv->Addr() + "/");
  auto r = c.Do(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("x509: certificate is not valid"));

  // By a DNS name that the certificate does not hold: refused as well.
  auto by_name = MakeRequest("GET", "https://localhost:" + srv->Addr().substr(srv->Addr().rfind(':') + 1) + "/");
  auto r2 = c.Do(by_name);
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().What(), HasSubstr("x509: certificate is not valid for the requested host"));

  // The connection still goes to the address in the URL; just the name checked against the
  // certificate changes. The copied options keep the trusted CA, and the request that failed above
  // is sent again unchanged.
  o.transport_options.tls.server_name = "camera.example";
  Client named(o);
  auto ok = named.Do(req);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->body, "hi");
}

TEST_F(HttpTLSTest, LoopbackInsecureSkipsVerificationOnlyForLoopbackHosts) {
  ClientOptions lo;
  // A transport passed in this way is used as it is, and the client's own transport_options play
  // no part.
  lo.transport = LoopbackAwareTransport();
  Client c(lo);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto ok = Get(c, host);
    ASSERT_TRUE(ok) << host << ": " << ok.error().What();
  }
  // The same server under a name that is not a loopback host by the rule keeps
  // verification (and fails: the test CA is not trusted here).
  auto r = Get(c, "LOCALHOST");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("x509: certificate signed by unknown authority"));

  ClientOptions skip;
  skip.transport_options.tls.insecure_skip_verify = true;
  // The name that was refused above is accepted here, because insecure_skip_verify doesn't depend
  // on the host at all.
  Client c3(skip);
  EXPECT_TRUE(Get(c3, "LOCALHOST"));
}

TEST_F(HttpTLSTest, ClientCertificateReachesServer) {
  auto files = cloud_->PKI()->IssueClient("device-1234");
  ASSERT_TRUE(files);
  ClientOptions o;
  o.transport_options.tls.ca_file = cloud_->CAFile();
  // IssueClient returns a pair, the certificate file first and the key file second. The name given
  // to it must come back as the user in the server's log, which shows that the certificate was
  // presented and not just loaded.
  o.transport_options.tls.cert_file = files->first;
  o.transport_options.tls.key_file = files->second;
  Client c(o);
  auto ok = Get(c, "127.0.0.1");
  ASSERT_TRUE(ok) << ok.error().What();
  auto logged = cloud_->Log().Find("GET", "/v1/device/config");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].user, "device-1234");

  ClientOptions missing = o;
  missing.transport_options.tls.cert_file = "/nonexistent.crt";
  // Constructing a client with an unreadable certificate doesn't fail. The error appears with the
  // first https request, which is when the caller has to handle it.
  Client bad(missing);
  auto r = Get(bad, "127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("failed to load client certificate"));
}

// A loopback peer that speaks raw HTTP/1.1 by a script per accepted connection
// (connection number, socket), for what a real server would not do on purpose.
class ScriptedPeer {
 public:
  using Script = std::function<void(int n, int fd)>;
  // Binding with port 0 lets the system choose a free port, which getsockname then reads back. The
  // thread starts last, when the socket is listening and the port is known. It serves connections
  // one at a time: the next one waits in the backlog until the script of the current one returns,
  // so a script must not wait for a later connection.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int n = 1;; ++n) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Accept fails once the destructor has shut the listening socket down, and that is the way
        // out of this otherwise endless loop.
        if (c < 0) return;
        timeval tv{10, 0};  // every read of the script is bounded
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The count goes up before the script runs, so a connection is included even while it is
        // still being served. It is atomic because the test's thread reads it meanwhile.
        accepted_++;
        script_(n, c);
        ::close(c);
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join waits for a script that is still running; the 10 s limit on each of its reads keeps
    // that wait bounded. The thread uses the members, so it has to be finished before they are
    // destroyed.
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Accepted() const { return accepted_; }

  // Reads one request head (and a Content-Length body); false at EOF or time-out.
  static bool ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    // A head may arrive in several reads, so bytes are gathered until the blank line that ends it
    // shows up.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    // The search matches this exact spelling, and 16 is the length of "Content-Length: "; stoul
    // stops at the line end after the digits. Without the header the body is taken as empty.
    size_t cl = in.find("Content-Length: ");
    size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
    // Part of the body may have come with the head. If 104 bytes were read and the blank line
    // begins at 96, then 104 - 96 - 4 leaves 4 body bytes already in hand, and a body of 4 needs
    // no further read.
    size_t have = in.size() - in.find("\r\n\r\n") - 4;
    while (have < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }
  static void Answer(int fd, const std::string& body) {
    // The answer has a length and no "Connection: close", so the client may keep the connection
    // for its next request. The reuse tests depend on this.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  // True when the client closed its end (bounded by the read time-out).
  static bool SeesEOF(int fd) {
    char c;
    // Just an orderly close gives 0. Stray data gives 1 and a read that times out gives -1, and
    // both count as no EOF.
    return ::recv(fd, &c, 1, 0) == 0;
  }

 private:
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The client's time-out that ends an answer whose header came but whose body
// stalled says so, in memory and streamed alike (before the header, see
// DeadlinesEndRequests).
TEST(HttpClientServerTest, ATimeoutWhileTheBodyStallsSaysSo) {
  ScriptedPeer peer([](int, int fd) {
    if (!ScriptedPeer::ReadRequest(fd)) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Ten of the announced 100 bytes are sent, and then the script waits here to hold the
    // connection open. Returning at once would close it, and the client would see a cut-off body
    // instead of a stall. The wait ends when the client's time-out closes its side.
    ScriptedPeer::SeesEOF(fd);
  });
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    ClientOptions o;
    // Long enough for the header to come first on a busy machine: the
    // time-out under test is the one that ends the stalled body.
    o.timeout = 2s;
    Client c(o);
    auto req = MakeRequest("GET", peer.URL("/stall"));
    std::string got;
    if (streamed) {
      req.body_sink = [&](std::string_view d) -> errors::Result<void> {
        got.append(d);
        return {};
      };
    }
    auto resp = c.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(context::DeadlineExceeded()));
    EXPECT_EQ(resp.error().What(), "Get \"" + peer.URL("/stall") +
                                       "\": context deadline exceeded (Client.Timeout exceeded while reading body)");
  }
  // Each round has its own client, and a connection with a half-read body can't be reused, so two
  // connections are expected and no repeated attempt.
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST(HttpClientReuseTest, RequestsToOneHostShareOneKeptAliveConnection) {
  auto srv = StartHttpServer([](ResponseWriter& w, Request& req) { (void)w.Write(req.remote_addr); });
  for (int per_host : {2, 0}) {
    ClientOptions o;
    o.transport_options.max_idle_per_host = per_host;
    Client c(o);
    // The server answers with the client's address and port, which identify a connection. The size
    // of this set is therefore the number of connections used by the four requests, which run one
    // after another so that an idle connection can be picked up each time.
    std::set<std::string> peers;
    for (const char* method : {"GET", "POST", "PUT", "GET"}) {
      auto req = MakeRequest(method, "http://" + srv->Addr() + "/who", "body");
      auto r = c.Do(req);
      ASSERT_TRUE(r) << r.error().What();
      peers.insert(r->body);
    }
    // Reuse on: one connection for all; off: one each.
    EXPECT_EQ(peers.size(), per_host ? 1u : 4u) << per_host;
  }
}

TEST(HttpClientReuseTest, AConnectionThePeerClosedIsReplaced) {
  // First connection: answers once, then closes while idle in the pool.
  // Second: answers once, then reads the next request and closes without an
  // answer. Third and later: answer every request.
  Gate closed;
  ScriptedPeer peer([&](int n, int fd) {
    if (!ScriptedPeer::ReadRequest(fd)) return;
    ScriptedPeer::Answer(fd, "conn" + std::to_string(n));
    // The connection is shut down before the gate opens, and the test waits for that gate before
    // its next request. The pooled connection is thus already closed by the peer when the POST
    // looks for one.
    if (n == 1) {
      ::shutdown(fd, SHUT_RDWR);
      closed.Open();
      return;
    }
    while (ScriptedPeer::ReadRequest(fd)) {
      // Returning makes the accept loop close the socket, so the client sees its request taken and
      // the connection ended without a single answer byte.
      if (n == 2) return;
      ScriptedPeer::Answer(fd, "conn" + std::to_string(n));
    }
  });
  Client c;
  auto first = MakeRequest("GET", peer.URL("/a"));
  auto r = c.Do(first);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->body, "conn1");
  ASSERT_TRUE(closed.Wait());
  // Found closed before anything was sent: even a POST goes out on a new
  // connection (a POST that reached a connection is never sent twice).
  auto post = MakeRequest("POST", peer.URL("/b"), "data");
  r = c.Do(post);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->body, "conn2");
  // Closed after the request went out, without an answer: a GET is sent again on
  // a new connection...
  auto get = MakeRequest("GET", peer.URL("/c"));
  r = c.Do(get);
  ASSERT_TRUE(r) << r.error().What();
  // The GET first went out on conn2, which the POST had left in the pool. An answer from conn3
  // shows the second attempt on a fresh connection, and the count of 3 shows that there was just
  // one.
  EXPECT_EQ(r->body, "conn3");
  EXPECT_EQ(peer.Accepted(), 3);
}

TEST(HttpClientReuseTest, APostIsNotSentTwice) {
  ScriptedPeer peer([&](int n, int fd) {
    if (!ScriptedPeer::ReadRequest(fd)) return;
    ScriptedPeer::Answer(fd, "first");
    // Reads the next request and leaves without answering it.
    (void)ScriptedPeer::ReadRequest(fd);
  });
  Client c;
  auto get = MakeRequest("GET", peer.URL("/a"));
  // This exchange puts the connection into the pool, so that the POST goes out on a reused one.
  // That is the case in which a resend would be tempting.
  ASSERT_TRUE(c.Do(get));
  auto post = MakeRequest("POST", peer.URL("/b"), "once");
  auto r = c.Do(post);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Post \"" + peer.URL("/b") + "\": EOF");
  // One accepted connection means the client made no second attempt: the peer had read the POST
  // and might have acted on it, so the caller gets the EOF and decides.
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(HttpClientReuseTest, IdleConnectionsAreClosedAfterTheIdleTimeOut) {
  Gate eof;
  ScriptedPeer peer([&](int, int fd) {
    if (!ScriptedPeer::ReadRequest(fd)) return;
    ScriptedPeer::Answer(fd, "x");
    if (ScriptedPeer::SeesEOF(fd)) eof.Open();
  });
  ClientOptions o;
  // Twenty milliseconds is far below the 10 s that SeesEOF waits, so an idle time-out that works
  // is seen well before the peer's read gives up. The client stays in scope until the gate has
  // been waited for, so its destruction can't be what closes the connection.
  o.transport_options.idle_timeout = 20ms;
  Client c(o);
  auto req = MakeRequest("GET", peer.URL("/"));
  ASSERT_TRUE(c.Do(req));
  // The client closes the idle connection by itself (the peer never would).
  EXPECT_TRUE(eof.Wait());
}

}  // namespace
}  // namespace vexo::http
