// The local server on real loopback listeners: routing, the package prefix, the
// rate limit, the cross-origin header, the web page's serving rules, the bounds
// on heads and bodies, and the listener set-up.
#include "src/controller/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/platform/http/client.h"
#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/gate.h"
#include "src/infrastructure/config/config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/response_recorder.h"
#include "src/controller/public_routes.h"
#include "tests/support/rigs/camera_requester.h"
#include "tests/support/rigs/subject_keys.h"

namespace vexo::controller {
namespace {

using ::testing::HasSubstr;

// These three files are what the web page tests compare bodies with. Start puts a pointer to the
// map into the config, so it has to outlive the server, which a namespace-scope constant does. The
// range check in WebPageWithHTTPSSupport relies on app.js being 27 bytes long and starting with
// "console".
const SpaFiles kPage = {
    {"index.html", "<!doctype html><title>status</title>"},
    {"app.js", "console.log('status page');"},
    {"style.css", "body{}"},
};

// What Do brings back from one request. A status of 0 means that no response arrived, so a failed
// call cannot be mistaken for an expected code.
struct Got {
  int status = 0;
  std::string body;
  http::Header header;
};

// Holds one server at a time, listening on loopback ports picked by the kernel. Tests call Start
// and then Do; a test that needs a second server shuts the first one down and resets server_
// itself.
class ServerTest : public ::testing::Test {
 protected:
  // Gives open connections five seconds to finish. A test that has already reset server_ leaves it
  // null, and the shutdown is skipped.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(context::WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
  }

  // Starts a server with these application settings and listener choices.
  void Start(bool httpsSupport, bool httpOn, bool httpsOn, double rate = 0.001, int burst = 20,
             std::function<void(ServerConfig&)> edit = nullptr) {
    // These application settings reach the server only through app.FlashPermissions() below. The
    // flash location and the certificate paths must therefore match the ones given to the
    // ServerConfig, or the permission reset would walk other files than the server uses.
    config::Config app = config::Defaults();
    app.EnableHTTPSSupport = httpsSupport;
    app.FlashLocation = dir_.path();
    app.PublicTLSCertPath = dir_ / "tls/vexo.crt";
    app.PublicTLSKeyPath = dir_ / "tls/vexo.key";
    ServerConfig c;
    c.EnableHTTPSSupport = httpsSupport;
    // With a rate of zero the burst is the whole allowance: a burst of 20 lets 20 limited requests
    // through and refuses the 21st, however slowly the test runs.
    c.RateLimit = 0;
    c.RateBurst = burst;
    c.FlashPermissions = app.FlashPermissions();
    // Port 0 lets the kernel choose a free port, so tests can run side by side. The real address
    // is known only after the bind and is read with BoundHTTPAddr or BoundHTTPSAddr.
    c.ListenAddr = "127.0.0.1:0";
    c.HTTPSListenAddr = "127.0.0.1:0";
    c.HTTPEnabled = httpOn;
    c.HTTPSEnabled = httpsOn;
    c.TLSCertPath = dir_ / "tls/vexo.crt";
    c.TLSKeyPath = dir_ / "tls/vexo.key";
    c.FlashRoot = dir_.path();
    c.Spa = &kPage;
    status::Sources src;
    c.StatusSources = src;
    // Runs after the defaults are filled in and before the server is built, so a test can override
    // a single field, such as the root of the permission walk or the camera requester.
    if (edit) edit(c);
    // The configured rate is whole requests per second; tests refill far slower.
    auto made = createServer(c);
    (void)rate;
    // The server is stored before it listens, so that TearDown shuts it down whatever the test
    // does next. ListenAndServe returns once the listeners have been started, which is why Do can
    // use the bound addresses straight away.
    server_ = std::move(made);
    server_->ListenAndServe();
  }

  // Sends one request with a client of its own to the bound HTTP or HTTPS address. It keeps no
  // state between calls, and the health check test calls it from several threads at once.
  Got Do(const std::string& method, const std::string& target, http::Header h = {}, std::string body = {},
         bool tls = false) {
    http::ClientOptions o;
    // Redirects are not followed, so the route tables can check the 301 and its Location instead
    // of the page behind it.
    o.max_redirects = 0;
    o.timeout = std::chrono::seconds(10);
    // The certificate is self-signed, so the file the server wrote when it was created serves as
    // its own authority here.
    if (tls) o.transport_options.tls.ca_file = dir_ / "tls/vexo.crt";
    http::Client client(o);
    std::string base = tls ? "https://" + server_->BoundHTTPSAddr() : "http://" + server_->BoundHTTPAddr();
    http::Request req;
    req.method = method;
    auto u = http::URL::Parse(base + target);
    EXPECT_TRUE(u) << target;
    req.url = *u;
    req.header = std::move(h);
    req.body = std::move(body);
    req.ctx = Context::Background();
    auto resp = client.Do(req);
    // EXPECT and not ASSERT, because a gtest ASSERT can only leave a function that returns void.
    // The failure is recorded and the caller gets an empty Got with status 0.
    EXPECT_TRUE(resp) << method << " " << target << ": " << (resp ? "" : resp.error().What());
    if (!resp) return {};
    return {resp->status_code, resp->body, resp->header};
  }

  // Declared before server_ and so destroyed after it: the certificate, the key and the flash root
  // stay on disk for as long as the server exists.
  support::TempDir dir_{"vexo-server"};
  std::unique_ptr<Server> server_;
};

// One request and the whole answer expected for it. An empty body or location is a demand that
// there be none, while an empty contentType leaves that header unchecked.
struct RouteCase {
  std::string method, target;
  int status;
  std::string body;       // "*" for any
  std::string location;   // expected "Location", if any
  bool cors;
  std::string contentType = "";  // expected when set
};

// Takes the request function as a parameter because Do is a protected member, which this free
// function could not call. The checks are EXPECTs labelled with method and target, so one wrong
// row does not hide the rows after it.
void CheckRoutes(ServerTest* t, const std::vector<RouteCase>& cases,
                 const std::function<Got(const std::string&, const std::string&)>& doit) {
  for (const auto& c : cases) {
    Got g = doit(c.method, c.target);
    std::string name = c.method + " " + c.target;
    EXPECT_EQ(g.status, c.status) << name;
    if (c.body != "*") { EXPECT_EQ(g.body, c.body) << name; }
    EXPECT_EQ(g.header.Get("Location"), c.location) << name;
    // Checked in both directions: a row with cors false fails if the header does appear, as it
    // must not on a 405, a cleaned-path redirect or a refused path.
    EXPECT_EQ(g.header.Get("Access-Control-Allow-Origin"), c.cors ? "*" : "") << name;
    if (!c.contentType.empty()) { EXPECT_EQ(g.header.Get("Content-Type"), c.contentType) << name; }
  }
  (void)t;
}

// Without HTTPS support there is no web page, so an unknown path such as /dashboard gets a plain
// 404. The table also checks that a route answers both bare and under the package prefix, and that
// a known path with the wrong method gets a 405.
TEST_F(ServerTest, RoutingWithoutHTTPSSupport) {
  // The legacy permission reset walks a flash root of the test's own, never the
  // camera's default one, which a machine where the agent once ran may have.
  const std::filesystem::path flash = dir_ / "legacy-flash";
  std::filesystem::create_directories(flash / "data");
  // Starts the folder closed to others, so that the 0777 found at the end can only come from the
  // reset.
  ASSERT_EQ(::chmod((flash / "data").c_str(), 0700), 0);
  // The 17 rows and the two later calls make 19 requests, which stay within the burst of 20 even
  // if each one were counted. Keep that in mind when adding rows.
  Start(false, true, false, 0.001, 20, [&](ServerConfig& c) { c.FlashPermissions.Root = flash.string(); });
  CheckRoutes(this,
              {
                  {"GET", "/hc", 200, "OK", "", true, "text/plain; charset=utf-8"},
                  {"GET", "/local/vexo_edge_poc/hc", 200, "OK", "", true},
                  {"GET", "/local/vexo_edge_poc", 404, "404 page not found\n", "", false},
                  {"POST", "/hc", 405, "", "", false},
                  {"GET", "//hc", 301, "*", "/hc", false},
                  {"GET", "/api/v1/../../hc?x=1", 301, "*", "/hc?x=1", false},
                  // Under the prefix the redirect stays under it.
                  {"GET", "/local/vexo_edge_poc//hc?x=1", 301, "*", "/local/vexo_edge_poc/hc?x=1", false},
                  {"GET", "/local/vexo_edge_poc/api/./v1/metrics", 301, "*", "/local/vexo_edge_poc/api/v1/metrics",
                   false},
                  {"GET", "/dashboard", 404, "404 page not found\n", "", false},
                  {"GET", "/api/v1/unknown", 404, "404 page not found\n", "", false},
                  {"POST", "/api/v1/status/system", 405, "", "", false},
                  {"GET", "/api/v1/diagnostics/dns", 405, "", "", false},
                  {"POST", "/api/v1/diagnostics/ping", 503, R"({"data":{},"status":"Unavailable"})" "\n", "", true},
                  {"POST", "/api/v1/debug/storage/adjust-permissions", 200, "", "", true},
                  {"GET", "/api/v1/debug/log-files", 404, "404 page not found\n", "", false},
                  // A control byte in the decoded path: refused before any route, under the prefix too.
                  {"GET", "/hc%00", 400, "400 Bad Request\n", "", false},
                  {"GET", "/local/vexo_edge_poc/api/v1/status/system%0A", 400, "400 Bad Request\n", "", false},
              },
              [&](const std::string& m, const std::string& p) { return Do(m, p); });
  Got metrics = Do("GET", "/local/vexo_edge_poc/api/v1/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The figures change from run to run, so only a common name prefix is looked for.
  EXPECT_THAT(metrics.body, HasSubstr("process_"));
  // The reset opened the root's folders to the camera's other applications; with
  // the root gone it fails.
  struct stat st {};
  ASSERT_EQ(::stat((flash / "data").c_str(), &st), 0);
  // The mask keeps the permission bits alone, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  std::filesystem::remove_all(flash);
  EXPECT_EQ(Do("POST", "/api/v1/debug/storage/adjust-permissions").status, 500);
}

// With HTTPS support the page takes over paths that no route matches. A path without an extension,
// or a missing .html file, falls back to index.html, while a missing .js file is a real 404.
// Unknown /api paths get their own "not found" text instead of the page.
TEST_F(ServerTest, WebPageWithHTTPSSupport) {
  Start(true, true, true);
  const std::string html = "text/html; charset=utf-8";
  CheckRoutes(this,
              {
                  {"GET", "/", 200, kPage.at("index.html"), "", true, html},
                  {"GET", "/dashboard", 200, kPage.at("index.html"), "", true, html},
                  {"GET", "/local/vexo_edge_poc/", 200, kPage.at("index.html"), "", true, html},
                  {"GET", "/missing.html", 200, kPage.at("index.html"), "", true, html},
                  {"GET", "/app.js", 200, kPage.at("app.js"), "", true, "text/javascript; charset=utf-8"},
                  {"GET", "/local/vexo_edge_poc/style.css", 200, kPage.at("style.css"), "", true},
                  {"GET", "/missing.js", 404, "404 page not found\n", "", true},
                  {"GET", "/index.html", 301, "*", "./", true},
                  {"GET", "/api/v1/unknown", 404, "not found\n", "", true, "text/plain; charset=utf-8"},
                  {"GET", "/api/v1/diagnostics/dns", 405, "", "", false},
                  {"POST", "/api/v1/status/system", 405, "", "", false},
                  {"GET", "/hc", 200, "OK", "", true},
              },
              [&](const std::string& m, const std::string& p) { return Do(m, p); });
  // The permission reset walks the configured flash root: the TLS key back to 0600.
  ASSERT_EQ(::chmod((dir_ / "tls/vexo.key").c_str(), 0644), 0);
  // The same route that widened a folder to 0777 in RoutingWithoutHTTPSSupport narrows the key
  // file here, where the settings have HTTPS support on.
  Got adjusted = Do("POST", "/api/v1/debug/storage/adjust-permissions");
  EXPECT_EQ(adjusted.status, 200);
  EXPECT_EQ(adjusted.body, "");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "tls/vexo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Ranges of a page file.
  http::Header range;
  // Both ends of a byte range are included, so 0-6 asks for seven bytes, "console", out of the 27.
  range.Set("Range", "bytes=0-6");
  Got part = Do("GET", "/app.js", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-6/27");
  // The same router answers on the HTTPS listener, whose certificate names 127.0.0.1.
  Got tls = Do("GET", "/local/vexo_edge_poc/hc", {}, {}, true);
  EXPECT_EQ(tls.status, 200);
  EXPECT_EQ(tls.body, "OK");
}

// Spends the bucket exactly and then looks at the next request. The two blocks differ in which
// routes draw from it and in whether the refusal carries the cross-origin header.
TEST_F(ServerTest, RateLimitCoversRoutesByHTTPSMode) {
  const std::string refused = R"({"message": ""})";
  {
    SCOPED_TRACE("without HTTPS support every route is limited, the refusal has no cross-origin header");
    Start(false, true, false, 0, 20);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Do("GET", "/hc").status, 200) << i;
    Got g = Do("GET", "/hc");
    EXPECT_EQ(g.status, 429);
    EXPECT_EQ(g.body, refused);
    EXPECT_EQ(g.header.Get("Access-Control-Allow-Origin"), "");
    // One bucket for every route.
    EXPECT_EQ(Do("GET", "/api/v1/status/jobs").status, 429);
    // Unmatched paths and method mismatches are not counted nor refused.
    EXPECT_EQ(Do("POST", "/hc").status, 405);
    // The first server is shut down and dropped here so that the second block starts with a full
    // bucket of its own.
    ASSERT_TRUE(server_->Shutdown(Context::Background()));
    server_.reset();
  }
  {
    SCOPED_TRACE("with HTTPS support only /api is limited, refusals carry the cross-origin header");
    Start(true, true, false, 0, 3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Do("GET", "/api/v1/status/jobs").status, 200) << i;
    Got g = Do("GET", "/api/v1/status/jobs");
    EXPECT_EQ(g.status, 429);
    EXPECT_EQ(g.body, refused);
    EXPECT_EQ(g.header.Get("Access-Control-Allow-Origin"), "*");
    // Unregistered /api paths draw from the same bucket.
    EXPECT_EQ(Do("GET", "/api/v1/unknown").status, 429);
    // The bucket is already empty at this point, so a single counted /hc would be refused. Thirty
    // answers of 200 show that paths outside /api do not touch it.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Do("GET", "/hc").status, 200) << i;
    EXPECT_EQ(Do("GET", "/dashboard").status, 200);
  }
}

// The status line the server answers to a raw request.
std::string RawStatusLine(const std::string& addr, const std::string& request) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Ten seconds for each send and receive, so a server that never answers fails the test instead
  // of hanging it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL matters here: if the server has already closed the connection, a plain send
    // would raise SIGPIPE and end the whole test process.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // When the connection ended before a full line arrived, find returns npos and whatever was
  // received is returned as it is.
  return got.substr(0, got.find("\r\n"));
}

TEST_F(ServerTest, HeadAndBodyAreBounded) {
  Start(false, true, false, 0, 100);
  // Many ordinary header lines: the bound is on the whole head.
  auto head = [](int kib) {
    std::string h = "GET /hc HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < kib; ++i) h += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return h + "\r\n";
  };
  EXPECT_EQ(RawStatusLine(server_->BoundHTTPAddr(), head(66)), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(RawStatusLine(server_->BoundHTTPAddr(), head(60)), "HTTP/1.1 200 OK");
  // One byte more than 64 KiB is enough for a 413.
  EXPECT_EQ(Do("POST", "/api/v1/debug/loglevel", {}, std::string((64 << 10) + 1, 'x')).status, 413);
  // Below the bounds the server answers as usual.
  http::Header small;
  small.Set("X-Filler", std::string(8 << 10, 'a'));
  EXPECT_EQ(Do("GET", "/hc", small).status, 200);
}

TEST_F(ServerTest, HealthCheckAnswersWhileStatusRequestsWaitOnTheCamera) {
  // A camera whose disk listing hangs until the test lets it go.
  fakes::CameraDouble cam;
  ASSERT_TRUE(cam.Start());
  support::Gate release;
  std::atomic<int> waiting{0};
  cam.On("GET", "axis-cgi/disks/list.cgi",
         http::Handler([&](http::ResponseWriter& w, http::Request&) {
           ++waiting;
           // The wait has a limit of its own, so the camera's handlers end even if the test never
           // opens the gate.
           release.Wait(std::chrono::seconds(20));
           w.WriteHeader(500);
         }),
         fakes::CameraDouble::Access::Open);
  // The 30 s timeout outlasts the gate's 20 s, so the requests stay stuck on the camera for as
  // long as the test needs them to.
  auto req = rigs::CameraRequester(cam.URL(), {.timeout = std::chrono::seconds(30)});
  Start(true, true, false, 0, 100, [&](ServerConfig& c) { c.Req = req; });

  constexpr int kStuck = 8;
  std::vector<std::thread> clients;
  for (int i = 0; i < kStuck; ++i) {
    clients.emplace_back([this] { (void)Do("GET", "/api/v1/status/hardware"); });
  }
  // Polls every 50 ms, 200 times at most, which gives the eight requests about ten seconds to
  // reach the camera.
  for (int i = 0; i < 200 && waiting.load() < kStuck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must stay an EXPECT: an ASSERT would return while the client threads are still joinable, and
  // destroying a joinable std::thread terminates the process.
  EXPECT_EQ(waiting.load(), kStuck) << "every status request reached the camera";
  Got hc = Do("GET", "/hc");
  EXPECT_EQ(hc.status, 200);
  EXPECT_EQ(hc.body, "OK");
  // The gate opens before the joins, which would otherwise wait for the handlers to time out. The
  // joins and the camera's stop come before the locals go away, because the handler refers to the
  // gate and the counter.
  release.Open();
  for (auto& t : clients) t.join();
  cam.Stop();
}

// The log routes need both the setting and a suitable firmware version; an empty version counts as
// unsuitable. A refused route is simply absent and answers 404.
TEST_F(ServerTest, LogRoutesOnlyWhenAllowed) {
  struct Case {
    bool enabled;
    std::string firmware;
    bool served;
  };
  const Case cases[] = {
      {true, "12.6.97", true}, {true, "11.11.70", false}, {true, "", false}, {false, "12.6.97", false}};
  for (const auto& c : cases) {
    ServerConfig sc;
    sc.EnableStatusPageLogs = c.enabled;
    sc.ListenAddr = "127.0.0.1:0";
    sc.HTTPEnabled = true;
    utils::BasicDeviceInformation info;
    info.Data.propertyList.Version = c.firmware;
    sc.BasicDeviceInfo = info;
    // Answers 204, so that code shows that the request reached this handler, while a 404 shows
    // that the route was not mounted.
    auto ok = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
    sc.Logs.getLogs = ok;
    sc.Logs.getLogFile = ok;
    server_ = createServer(sc);
    server_->ListenAndServe();
    EXPECT_EQ(Do("GET", "/api/v1/debug/log-files").status, c.served ? 204 : 404) << c.firmware << c.enabled;
    EXPECT_EQ(Do("GET", "/api/v1/debug/log-files/a/b.log").status, c.served ? 204 : 404) << c.firmware;
    ASSERT_TRUE(server_->Shutdown(Context::Background()));
    server_.reset();
  }
}

// Checks which listeners exist for each pair of switches and what the two address methods report
// about them.
TEST_F(ServerTest, ListenersFollowTheSettings) {
  struct Case {
    const char* name;
    bool httpOn, httpsOn;
    bool breakCertDir;
    bool wantHTTP, wantHTTPS;
    bool statusTLS;
  };
  const Case cases[] = {
      {"neither asked: plain HTTP", false, false, false, true, false, false},
      {"both", true, true, false, true, true, false},
      {"HTTPS only", false, true, false, false, true, true},
      {"HTTPS only, no certificate: plain HTTP forced on", false, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    support::TempDir d("vexo-listeners");
    ServerConfig sc;
    sc.ListenAddr = "127.0.0.1:0";
    // A second loopback address, because both configured ports are 0: with the same host the two
    // listeners could not be told apart in the address checks below.
    sc.HTTPSListenAddr = "127.0.0.2:0";
    sc.HTTPEnabled = c.httpOn;
    sc.HTTPSEnabled = c.httpsOn;
    if (c.breakCertDir) d.Write("file", "x");  // a file where a directory must be made
    // In the broken case the directory would have to be made beneath a regular file. That fails,
    // so no certificate can be stored and the server falls back to plain HTTP.
    std::string tls = c.breakCertDir ? d / "file/tls" : d / "tls";
    sc.TLSCertPath = tls + "/vexo.crt";
    sc.TLSKeyPath = tls + "/vexo.key";
    sc.FlashRoot = d.path();
    auto s = createServer(sc);
    s->ListenAndServe();
    EXPECT_EQ(!s->BoundHTTPAddr().empty(), c.wantHTTP) << c.name;
    EXPECT_EQ(!s->BoundHTTPSAddr().empty(), c.wantHTTPS) << c.name;
    // StatusListenerAddr and ListeningAddress report the configured address, still with port 0.
    // Only the Bound methods give the port really in use.
    auto [addr, useTLS, ok] = s->StatusListenerAddr();
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(useTLS, c.statusTLS) << c.name;
    EXPECT_EQ(addr, c.statusTLS ? "127.0.0.2:0" : "127.0.0.1:0") << c.name;
    // Plain HTTP alone is shown without a label. The "(https)" label appears even when HTTPS is
    // the only listener.
    std::string want = c.wantHTTP && c.wantHTTPS ? "127.0.0.1:0 (http), 127.0.0.2:0 (https)"
                       : c.wantHTTP              ? "127.0.0.1:0"
                                                 : "127.0.0.2:0 (https)";
    EXPECT_EQ(s->ListeningAddress(), want) << c.name;
    EXPECT_TRUE(s->Shutdown(Context::Background())) << c.name;
  }
}

// The claim record and the key as the certificate-request route sees them.
class FakeClaims : public claims::Gatherer {
 public:
  errors::Result<void> DeleteLocal() override { return errors::Ok(); }
  errors::Result<claims::Claims> Fetch(const context::Context&, const std::string&, const std::string&) override {
    return errors::Fail(errors::Error::New("not here"));
  }
  // The error text comes back inside the 404 message, and the ID set here ends up in the CSR text,
  // so the test can follow both through the route.
  errors::Result<claims::Claims> GetLocal() override {
    if (fail) return errors::Fail(errors::Error::New("no claims file"));
    claims::Claims c;
    c.ID = "dev-1";
    return c;
  }
  std::string Path() override { return ""; }
  errors::Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }
  bool fail = false;
};
// The device key whose CSR names the claim record's device; with fail set, the
// key cannot make one. Counts the CSRs asked for.
class FakeKeys : public rigs::SubjectKeys {
 public:
  errors::Result<std::string> CreateCSR(const claims::Claims& c) override {
    // Counted before the failure check, so a failed attempt counts as well: the "no key" case
    // expects 1.
    ++csrs;
    if (fail) return errors::Fail(errors::Error::New("no key"));
    return "-----BEGIN CERTIFICATE REQUEST-----\n" + c.ID + "\n-----END CERTIFICATE REQUEST-----\n";
  }
  int csrs = 0;
};

// Calls the handler directly with a recorder, without a listener. The count of 0 for a missing
// claim record shows that the key is not asked at all once the first step has failed.
TEST(CertificateRequestRoute, AnswersTheRequestOrSaysWhichStepFailed) {
  struct Case {
    std::string name;
    bool claimsFail, keyFail;
    int status;
    std::string body;
    int csrs;
  };
  const Case cases[] = {
      {"made", false, false, 200, "-----BEGIN CERTIFICATE REQUEST-----\ndev-1\n-----END CERTIFICATE REQUEST-----\n", 1},
      {"no claim record", true, false, 404, R"({"message": "failed to get device claims: no claims file"})", 0},
      {"no key", false, true, 500, R"({"message": "failed to generate CSR: no key"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claimsSource = std::make_shared<FakeClaims>();
    auto keys = std::make_shared<FakeKeys>();
    claimsSource->fail = c.claimsFail;
    keys->fail = c.keyFail;
    http::Handler h = Handler::createCSR(claimsSource, keys);
    support::ResponseRecorder w;
    http::Request req;
    req.method = "GET";
    h(w, req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(keys->csrs, c.csrs);
  }
}

}  // namespace
}  // namespace vexo::controller
