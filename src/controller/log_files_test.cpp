#include "src/controller/log_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "lib/platform/http/client.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "src/controller/rhp_controller.h"
#include "src/controller/tunnel_harness_test.h"
#include "src/logger/logger.h"
#include "tests/support/loopback.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace vexo::controller {
namespace {

using ::testing::HasSubstr;
using testing::TunnelHarness;

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not a whole gzip stream>";
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A log root with a folder x whose logs hold a.log, a folder "old" and b.log.gz,
// a folder y with a link out of the root, a FIFO, a dangling link and a big file,
// a folder without logs, folder links out of the root (e/logs and p itself), a
// folder link w inside it, and a file directly below the root; both routers serve
// it.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = tmp_ / "velmora";
    fs::create_directories(root_ + "/x/logs/old");
    fs::create_directories(root_ + "/y/logs");
    fs::create_directories(root_ + "/z");
    tmp_.Write("velmora/x/logs/a.log", kPlain);
    tmp_.Write("velmora/x/logs/b.log.gz", Gzip("compressed log text\n"));
    tmp_.Write("velmora/x/logs/old/c.log", "old");
    tmp_.Write("secret.txt", "outside the root");
    fs::create_symlink(tmp_ / "secret.txt", root_ + "/y/logs/out.log");
    fs::create_symlink(root_ + "/x/logs/a.log", root_ + "/y/logs/in.log");
    ASSERT_EQ(::mkfifo((root_ + "/y/logs/pipe.log").c_str(), 0644), 0);
    tmp_.Write("velmora/y/logs/big.log", std::string(kLimit + 1, 'b'));
    fs::create_symlink(root_ + "/y/logs/nothing", root_ + "/y/logs/gone.log");
    tmp_.Write("velmora/root-secret.txt", "root secret");
    fs::create_directories(tmp_ / "outside/etc");
    fs::create_directories(tmp_ / "outside/self/logs");
    tmp_.Write("outside/etc/passwd", "outside the root");
    tmp_.Write("outside/self/logs/status", "outside the root");
    fs::create_directories(root_ + "/e");
    fs::create_symlink(tmp_ / "outside/etc", root_ + "/e/logs");
    fs::create_symlink(tmp_ / "outside/self", root_ + "/p");
    fs::create_symlink(root_ + "/x", root_ + "/w");

    LogFileOptions o;
    o.Root = root_;
    o.MaxTunnelAnswer = kLimit;
    http::Router local;
    local.Get("/api/v1/debug/log-files", LogsHandler(o));
    local.Get("/api/v1/debug/log-files/{target:.+}", LogFileHandler(o));
    local.Post("/api/v1/debug/loglevel", LogLevelHandler());
    server_ = support::StartHttpServer(local);
    RHPController::Options ro;
    ro.LogFiles = o;
    tunnel_ = std::make_unique<TunnelHarness>(RHPController(std::move(ro)).PrivateRoutes());
  }

  http::Response Direct(const std::string& method, const std::string& path, http::Header h = {},
                        std::string body = "") {
    auto req = http::NewRequest(Context::Background(), method, "http://" + server_->Addr() + path, std::move(body));
    EXPECT_TRUE(req);
    req->header = std::move(h);
    http::ClientOptions co;
    co.timeout = std::chrono::seconds(10);
    // The answers are checked as sent, not decoded.
    req->header.Set("Accept-Encoding", req->header.Has("Accept-Encoding") ? req->header.Get("Accept-Encoding") : "identity");
    auto r = http::Client(co).Do(*req);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? *r : http::Response{};
  }

  // The target through the tunnel and directly gets status and body on both.
  void ExpectOnBothRouters(const std::string& target, int status, const std::string& body) {
    SCOPED_TRACE(target);
    auto a = tunnel_->Get("/api/v1/log-files/" + target);
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, body);
    auto d = Direct("GET", "/api/v1/debug/log-files/" + target);
    EXPECT_EQ(d.status_code, status);
    EXPECT_EQ(d.body, body);
  }

  static constexpr const char* kPlain = "line one\nline two\nline three\n";
  static constexpr size_t kLimit = 64 * 1024;
  support::TempDir tmp_;
  std::string root_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<TunnelHarness> tunnel_;
};

TEST_F(LogFilesTest, ListingIsTheSameOnBothRoutersAndStaysBelowTheRoot) {
  // e/logs and p link out of the root: refused and logged, as opening them is;
  // w links to x inside the root and is listed.
  logger::Capture cap;
  const std::string want =
      R"({"files":["w/logs/a.log","w/logs/b.log.gz","x/logs/a.log","x/logs/b.log.gz","y/logs/big.log",)"
      R"("y/logs/gone.log","y/logs/in.log","y/logs/out.log","y/logs/pipe.log"]})";
  EXPECT_EQ(tunnel_->Get("/api/v1/log-files").body, want);
  auto d = Direct("GET", "/api/v1/debug/log-files");
  EXPECT_EQ(d.status_code, 200);
  EXPECT_EQ(d.body, want);
  size_t refused = 0;
  for (const auto& line : cap.Lines()) {
    if (line.find("failed to read log directory") == std::string::npos) continue;
    EXPECT_THAT(line, HasSubstr("resolves outside the log root"));
    EXPECT_TRUE(line.find(root_ + "/e/logs") != std::string::npos || line.find(root_ + "/p/logs") != std::string::npos)
        << line;
    ++refused;
  }
  EXPECT_EQ(refused, 4u);  // two folders, two routers

  std::filesystem::remove_all(root_);
  EXPECT_EQ(tunnel_->Get("/api/v1/log-files").body, R"({"files":[]})");
}

TEST_F(LogFilesTest, TargetsThatAreNoLogFileBelowTheRootAre404Empty) {
  logger::Capture cap;
  const char* targets[] = {
      "x/logs/old/c.log",  // four segments
      "x/log/a.log",       // no "logs" in the middle
      "X/logs/a.log",      // the folder's case must match
      "x/logs/nothing.log",
      "x/logs/old",        // a directory
      "y/logs/out.log",    // a link out of the root
      "y/logs/pipe.log",   // a FIFO: never opened for a blocking read
  };
  for (const char* t : targets) ExpectOnBothRouters(t, 404, "");
  EXPECT_THAT(cap.Text(), ::testing::Not(HasSubstr("outside the root")));
}

// A NUL (or any control byte) in the target would let the pattern and prefix
// checks see the whole text and the file calls the text cut at the NUL: the
// router refuses it for every route on both routers.
TEST_F(LogFilesTest, ControlBytesInTheTargetAre400OnBothRouters) {
  const char* targets[] = {
      "root-secret.txt%00/logs/x",  // would reach velmora/root-secret.txt
      "x/logs/a.log%00.gz",         // would serve a.log as a .gz file
      "x/logs/a.log%0A",
      "x%01/logs/a.log",
      "x/logs/a.log%7F",
  };
  for (const char* t : targets) ExpectOnBothRouters(t, 400, "400 Bad Request\n");
}

// The handlers check again where the target reaches a file call, for a request
// that did not come through the router.
TEST_F(LogFilesTest, HandlerRefusesControlBytesThatBypassTheRouter) {
  using namespace std::string_literals;
  for (const std::string& t : {"root-secret.txt\0/logs/x"s, "x/logs/a.log\0.gz"s, "x/logs/a.log\x1f"s}) {
    for (const char* encoding : {"", "gzip"}) {
      SCOPED_TRACE(t + " " + encoding);
      http::Request req;
      req.path_vars["target"] = t;
      if (*encoding) req.header.Set("Accept-Encoding", encoding);
      support::ResponseRecorder w;
      LogFileOptions o;
      o.Root = root_;
      getLogFile(w, req, o);
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(parseRequest(req, root_));
    }
  }
}

// Runs f on this thread without the file-permission overrides (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH), so that a test run as root meets permission errors too.
// Capabilities are per thread; the effective set is restored afterwards.
template <class F>
void WithoutPermissionOverrides(F f) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &hdr, saved), 0);
  __user_cap_data_struct dropped[2] = {saved[0], saved[1]};
  dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ASSERT_EQ(::syscall(SYS_capset, &hdr, dropped), 0);
  f();
  ASSERT_EQ(::syscall(SYS_capset, &hdr, saved), 0);
}

TEST_F(LogFilesTest, DirectFileThatCannotBeOpenedIsAnsweredByItsCause) {
  http::Header gz;
  gz.Set("Accept-Encoding", "gzip");
  {
    // Resolved (the link is listed) but missing when opened.
    logger::Capture cap;
    auto d = Direct("GET", "/api/v1/debug/log-files/y/logs/gone.log");
    EXPECT_EQ(d.status_code, 404);
    EXPECT_EQ(d.body, "404 page not found\n");
    EXPECT_EQ(d.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(d.header.Get("X-Content-Type-Options"), "nosniff");
    auto packed = Direct("GET", "/api/v1/debug/log-files/y/logs/gone.log", gz);
    EXPECT_EQ(packed.status_code, 404);
    EXPECT_EQ(packed.body, "");
    EXPECT_THAT(cap.Text(), HasSubstr("failed to serve log file"));
    EXPECT_THAT(cap.Text(), HasSubstr("failed to open log file: realpath " + root_ + "/y/logs/gone.log"));
    EXPECT_THAT(cap.Text(), ::testing::Not(HasSubstr("failed to open log file\"")));
    auto a = tunnel_->Get("/api/v1/log-files/y/logs/gone.log");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
  }
  // Not readable. The handler runs on this thread, whose permission overrides are
  // dropped.
  tmp_.Write("velmora/x/logs/locked.log", "locked");
  ASSERT_EQ(::chmod((root_ + "/x/logs/locked.log").c_str(), 0), 0);
  LogFileOptions o;
  o.Root = root_;
  WithoutPermissionOverrides([&] {
    for (const char* encoding : {"", "gzip"}) {
      SCOPED_TRACE(encoding);
      logger::Capture cap;
      http::Request req;
      req.method = "GET";
      req.path_vars["target"] = "x/logs/locked.log";
      if (*encoding) req.header.Set("Accept-Encoding", encoding);
      support::ResponseRecorder w;
      getLogFile(w, req, o);
      EXPECT_EQ(w.status, *encoding ? 404 : 403);
      EXPECT_EQ(w.body, *encoding ? "" : "403 Forbidden\n");
      EXPECT_THAT(cap.Text(), HasSubstr("failed to serve log file"));
      EXPECT_THAT(cap.Text(), HasSubstr("permission denied"));
    }
  });
}

TEST_F(LogFilesTest, TunnelAnswersDependOnTheFileAndTheAcceptHeaders) {
  struct Case {
    std::string name, target, accept, acceptEncoding;
    int status;
    std::string type, encoding, disposition, text;  // text: the body, decoded when gzip
  };
  const std::string gzPath = root_ + "/x/logs/b.log.gz";
  const Case cases[] = {
      {"plain", "x/logs/a.log", "", "", 200, "text/plain; charset=utf-8", "", "", kPlain},
      {"plain, other case", "x/logs/A.LOG", "", "", 200, "text/plain; charset=utf-8", "", "", kPlain},
      {"plain through a link inside", "y/logs/in.log", "", "", 200, "text/plain; charset=utf-8", "", "", kPlain},
      {"plain, gzip accepted", "x/logs/a.log", "", "gzip, deflate", 200, "application/octet-stream", "gzip", "",
       kPlain},
      {"gz for a text client", "x/logs/b.log.gz", "text/plain", "", 200, "application/octet-stream", "gzip", "",
       "compressed log text\n"},
      {"gz as a download", "x/logs/b.log.gz", "text/plain; charset=utf-8", "", 200, "application/gzip", "",
       "attachment; filename=\"" + gzPath + "\"", "compressed log text\n"},
      {"over the tunnel ceiling", "y/logs/big.log", "", "", 500, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    if (!c.accept.empty()) h.Set("Accept", c.accept);
    if (!c.acceptEncoding.empty()) h.Set("Accept-Encoding", c.acceptEncoding);
    logger::Capture cap(logger::Level::Error);
    auto a = tunnel_->Get("/api/v1/log-files/" + c.target, h);
    // A download that succeeds logs nothing.
    if (c.status == 200) { EXPECT_EQ(cap.Text(), ""); }
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
    EXPECT_EQ(a.header.Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(a.header.Get("Content-Disposition"), c.disposition);
    const bool gz = c.encoding == "gzip" || c.type == "application/gzip";
    EXPECT_EQ(gz ? Gunzip(a.body) : a.body, c.text);
  }
}

TEST_F(LogFilesTest, DirectAnswersStreamRangesAndGzip) {
  auto range = Direct("GET", "/api/v1/debug/log-files/x/logs/a.log", [] {
    http::Header h;
    h.Set("Range", "bytes=5-7");
    return h;
  }());
  EXPECT_EQ(range.status_code, 206);
  EXPECT_EQ(range.body, "one");
  EXPECT_EQ(range.header.Get("Content-Range"), "bytes 5-7/29");

  // The last bytes of an empty file: the whole of it, as no byte range can name none.
  tmp_.Write("velmora/x/logs/empty.log", "");
  http::Header suffix;
  suffix.Set("Range", "bytes=-5");
  auto empty = Direct("GET", "/api/v1/debug/log-files/x/logs/empty.log", suffix);
  EXPECT_EQ(empty.status_code, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header.Get("Content-Range"), "");

  auto whole = Direct("GET", "/api/v1/debug/log-files/x/logs/a.log");
  EXPECT_EQ(whole.status_code, 200);
  EXPECT_EQ(whole.body, kPlain);
  EXPECT_FALSE(whole.header.Get("Last-Modified").empty());

  http::Header since;
  since.Set("If-Modified-Since", whole.header.Get("Last-Modified"));
  EXPECT_EQ(Direct("GET", "/api/v1/debug/log-files/x/logs/a.log", since).status_code, 304);

  http::Header gz;
  gz.Set("Accept-Encoding", "gzip");
  auto packed = Direct("GET", "/api/v1/debug/log-files/x/logs/a.log", gz);
  EXPECT_EQ(packed.status_code, 200);
  EXPECT_EQ(packed.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(packed.body), kPlain);

  // A ".gz" file is served as it is, also to a client that accepts gzip.
  auto stored = Direct("GET", "/api/v1/debug/log-files/x/logs/b.log.gz", gz);
  EXPECT_EQ(stored.status_code, 200);
  EXPECT_EQ(stored.header.Get("Content-Encoding"), "");
  EXPECT_EQ(Gunzip(stored.body), "compressed log text\n");

  // No ceiling on a direct answer: it streams.
  auto big = Direct("GET", "/api/v1/debug/log-files/y/logs/big.log");
  EXPECT_EQ(big.status_code, 200);
  EXPECT_EQ(big.body.size(), kLimit + 1);
}

TEST(LogFileNames, QuotesAndBackslashesAreEscapedControlCharactersRefused) {
  support::TempDir tmp;
  std::filesystem::create_directories(tmp / "r/x/logs");
  tmp.Write("r/x/logs/a\"b\\c.gz", "gz");
  tmp.Write("r/x/logs/bad\x01.gz", "gz");
  LogFileOptions o;
  o.Root = tmp / "r";
  RHPController::Options ro;
  ro.LogFiles = o;
  TunnelHarness h(RHPController(std::move(ro)).PrivateRoutes());
  auto quoted = h.Get("/api/v1/log-files/x/logs/a%22b%5Cc.gz");
  EXPECT_EQ(quoted.status, 200);
  EXPECT_EQ(quoted.header.Get("Content-Disposition"),
            "attachment; filename=\"" + o.Root + "/x/logs/a\\\"b\\\\c.gz\"");
  // A control byte never reaches the handler: the router refuses it.
  auto control = h.Get("/api/v1/log-files/x/logs/bad%01.gz");
  EXPECT_EQ(control.status, 400);
  EXPECT_EQ(control.header.Get("Content-Disposition"), "");
}

TEST(ChangeLogLevel, ValidatesBothNamesBeforeApplyingEither) {
  logger::Capture cap(logger::Level::Info);
  http::Router r;
  r.Post("/api/v1/debug/loglevel", LogLevelHandler());
  auto server = support::StartHttpServer(r);
  auto post = [&](const std::string& body) {
    auto req = *http::NewRequest(Context::Background(), "POST", "http://" + server->Addr() + "/api/v1/debug/loglevel",
                                 body);
    auto resp = http::Client().Do(req);
    EXPECT_TRUE(resp);
    return resp ? *resp : http::Response{};
  };
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"", 400, "Invalid request body\n"},
      {"{\"console\": 5}", 400, "Invalid request body\n"},
      {"{}", 400, "At least one of consoleLevel or fileLevel must be provided\n"},
      {R"({"console":"loud"})", 400, "Invalid console log level\n"},
      {R"({"console":"debug","file":"verbose"})", 400, "Invalid file log level\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = post(c.body);
    EXPECT_EQ(a.status_code, c.status);
    EXPECT_EQ(a.body, c.text);
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  }
  logger::Debug("hidden debug line");
  EXPECT_THAT(cap.Text(), ::testing::Not(HasSubstr("hidden debug line")));

  auto ok = post(R"({"console":"DEBUG"})");
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.body, "");
  logger::Debug("visible debug line");
  EXPECT_THAT(cap.Text(), HasSubstr("visible debug line"));
  EXPECT_THAT(cap.Text(), HasSubstr("console log level changed"));

  EXPECT_EQ(post(R"({"console":"warning","file":"Error"})").status_code, 200);
  logger::Info("quiet info line");
  EXPECT_THAT(cap.Text(), ::testing::Not(HasSubstr("quiet info line")));
  EXPECT_EQ(logger::Get()->GetFileLevel(), logger::Level::Error);
}

}  // namespace
}  // namespace vexo::controller
