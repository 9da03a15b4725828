// The diagnostics routes' answers for success and failure, against the camera
// double, a loopback file server and fixture trees.
#include "src/controller/diagnostics_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/platform/lookup/lookup.h"
#include "src/controller/server.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_pingtest.h"
#include "tests/fakes/camera_users.h"
#include "tests/support/loopback.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::controller {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace diag = infrastructure_diagnostics;

// The router's mount record, as the local router declares it.
struct Mount {
  // The field names must match those MountDiagnostics assigns, since that template accepts any
  // record that has them.
  http::Handler dns, ping, secrets, download;
};

// Sets up the inputs of all four checks: a camera double, made-up cloud hosts with a stubbed
// resolver, a temporary directory in place of the flash, and a loopback file server. A test
// adjusts opts_ or the files and then runs a route through Call.
class DiagnosticsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cam_.Start());
    cam_.AddDigestUser("root", "root-secret");

    // The credentials must equal the digest user added above, or the requester's calls to the
    // camera double would not authenticate.
    req_ = rigs::CameraRequester(cam_.URL(), {.timeout = 5s, .user = "root", .password = "root-secret"});

    opts_.registrationHost = "reg.example";
    // Five distinct names which, with the registration host, make the six hosts the DNS test
    // expects in its answer.
    opts_.readCloudUrls = [] {
      config::CloudUrls u;
      u.ApiGatewayHost = "gw.example";
      u.DeviceProxyHost = "dp.example";
      u.RhpHost = "rhp.example";
      u.RdaHost = "rda.example";
      u.RHPDiagnosticsHost = "diag.example";
      return errors::Result<config::CloudUrls>(u);
    };
    // Replaces real name lookups. It captures this, so copies of the options still see later
    // changes to noAddress_; a test can make one host fail between two calls.
    opts_.resolve = [this](const std::string& host, const std::string&) -> lookup::Result {
      if (host == noAddress_) return lookup::Addresses{};
      return lookup::Addresses{*lookup::FromText("192.0.2.7")};
    };
    opts_.flashLocation = dir_.path();
    opts_.camera.DeviceURL = cam_.URL();
    opts_.reserve = {1, 3};  // the deployment's reserve multipliers: flash and memory
    opts_.space.meminfo = dir_ / "meminfo";
    // Half of the memory is available here: 524288 of 1048576 kB.
    dir_.Write("meminfo", "MemTotal:       1048576 kB\nMemAvailable:    524288 kB\n");
    opts_.space.flash.mount_point = dir_.path();
    opts_.space.flash.mounts = dir_ / "mounts";
    // One line in the mountinfo layout, naming the temporary directory as the mount point so that
    // it matches flash.mount_point above.
    dir_.Write("mounts", "31 1 0:25 / " + dir_.path() + " rw - ubifs /dev/ubi0 rw\n");
    files_ = support::StartHttpServer([](http::ResponseWriter& w, http::Request& req) {
      // Only the headers matter to the download check: /empty.eap announces 0 bytes and every
      // other path 2048, and no body is written.
      w.Headers().Set("Content-Length", req.url.path == "/empty.eap" ? "0" : "2048");
      w.WriteHeader(200);
    });
  }
  // Runs one route through the mount record, as the router would.
  support::ResponseRecorder Call(http::Handler Mount::*route) {
    Mount m;
    // Builds a new controller from the current opts_ on each call, so changes a test makes between
    // calls take effect.
    MountDiagnostics(m, std::make_shared<DeviceDiagnosticsController>(req_, opts_));
    http::Request req;
    req.method = "POST";
    support::ResponseRecorder w;
    (m.*route)(w, req);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    // Exactly one status may be written per request, on success and on failure alike.
    EXPECT_EQ(w.statuses.size(), 1u);
    return w;
  }
  void Password(const std::string& user, const std::string& text) {
    // The user's directory has to exist before the password file can be written into it.
    std::filesystem::create_directories(dir_ / ("velmora/secrets/" + user));
    dir_.Write("velmora/secrets/" + user + "/password.txt", text);
  }

  fakes::CameraDouble cam_;
  std::shared_ptr<requester::Requester> req_;
  support::TempDir dir_;
  diag::Options opts_;
  std::string noAddress_;
  std::unique_ptr<http::Server> files_;
};

TEST_F(DiagnosticsRoutesTest, Dns) {
  auto ok = Call(&Mount::dns);
  EXPECT_EQ(ok.status, 200);
  // Comparing the whole text, not parsed JSON, also pins the key order and the closing newline.
  EXPECT_EQ(ok.body,
            R"({"data":{"diag.example":"OK","dp.example":"OK","gw.example":"OK","rda.example":"OK","reg.example":"OK",)"
            R"("rhp.example":"OK"},"status":"OK"})"
            "\n");
  // From here one of the six hosts resolves to an empty address list, which must count as a
  // failure although the lookup itself returned no error.
  noAddress_ = "rda.example";
  auto one = Call(&Mount::dns);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(nlohmann::json::parse(one.body)["status"], "1/6 Unavailable");
  EXPECT_EQ(nlohmann::json::parse(one.body)["data"]["rda.example"], "No IPs Found");
}

TEST_F(DiagnosticsRoutesTest, Ping) {
  fakes::CameraPingTest ping(cam_);
  // Two ping servers and six cloud hosts share gw.example, which leaves 2 + 6 - 1 = 7 distinct
  // hosts.
  opts_.pingServers = {"gw.example", "one.example"};
  // diag.example is left out on purpose: it is the single host without a response, hence 1 of 7.
  for (const char* h : {"gw.example", "one.example", "reg.example", "dp.example", "rhp.example", "rda.example"}) {
    ping.SetReachable(h);
  }
  auto w = Call(&Mount::ping);
  EXPECT_EQ(w.status, 200);
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["status"], "1/7 Unavailable");  // the gateway is a ping server too, counted once
  EXPECT_EQ(j["data"]["diag.example"], "diag.example no response");
  EXPECT_EQ(j["data"]["gw.example"], "gw.example got response");
}

TEST_F(DiagnosticsRoutesTest, Secrets) {
  fakes::CameraUsers users(cam_);
  // The stored text ends in a newline, yet the check must accept it as the camera's password.
  Password("root", "root-secret\n");
  auto ok = Call(&Mount::secrets);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"data\":{\"root\":\"OK\"},\"status\":\"OK\"}\n");

  // Adds a second user whose password must be refused. The root entry has to stay "OK" in the same
  // answer, so one bad password does not hide the other results.
  Password("k3kadmin", "stale-secret\r\n");
  logger::Capture log;
  auto bad = Call(&Mount::secrets);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "{\"data\":{\"k3kadmin\":\"Invalid\",\"root\":\"OK\"},\"status\":\"Failed\"}\n");
  EXPECT_THAT(log.Text(), HasSubstr("invalid device secrets"));
  // The failure is logged, but neither the refused nor the accepted password may appear in the log
  // text.
  EXPECT_THAT(log.Text(), Not(HasSubstr("stale-secret")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("root-secret")));

  // With no stored passwords left the check must fail with an empty data object, not pass for want
  // of a bad entry.
  std::filesystem::remove_all(dir_ / "velmora");
  auto none = Call(&Mount::secrets);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "{\"data\":{},\"status\":\"Failed\"}\n");
}

TEST_F(DiagnosticsRoutesTest, Download) {
  opts_.downloadURL = "http://" + files_->Addr() + "/vexo.eap";
  auto ok = Call(&Mount::download);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"data\":\"OK\",\"status\":\"OK\"}\n");

  // The server still answers 200 for this path, so the failure comes from the zero content length
  // alone.
  opts_.downloadURL = "http://" + files_->Addr() + "/empty.eap";
  logger::Capture log;
  auto zero = Call(&Mount::download);
  EXPECT_EQ(zero.status, 500);
  EXPECT_EQ(zero.body, "{\"data\":{},\"status\":\"Failed\"}\n");
  EXPECT_THAT(log.Text(), HasSubstr("ACAP download test failed"));
  EXPECT_THAT(log.Text(), HasSubstr("HEAD request returned zero or missing content length"));
}

// As start-up mounts them: on the local router, for POST, also under the package
// prefix.
TEST_F(DiagnosticsRoutesTest, MountedOnTheLocalServer) {
  opts_.downloadURL = "http://" + files_->Addr() + "/vexo.eap";
  ServerConfig c;
  // Port 0 lets the system choose a free port; the requests below therefore ask the server for the
  // bound address.
  c.ListenAddr = "127.0.0.1:0";
  c.HTTPEnabled = true;
  c.FlashRoot = dir_.path();
  c.StatusSources = status::Sources{};
  MountDiagnostics(c.Diagnostics, std::make_shared<DeviceDiagnosticsController>(req_, opts_));
  std::unique_ptr<Server> server = createServer(c);
  server->ListenAndServe();

  // With no redirects followed, the status compared below is the route's own answer.
  http::Client client(http::ClientOptions{.timeout = 10s, .max_redirects = 0});
  // The same POST must give the same answer with and without the package prefix, and a GET of a
  // registered path must give 405 with an empty body.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/v1/diagnostics/download", 200, "{\"data\":\"OK\",\"status\":\"OK\"}\n"},
      {"POST", "/local/vexo_edge_poc/api/v1/diagnostics/download", 200, "{\"data\":\"OK\",\"status\":\"OK\"}\n"},
      {"GET", "/api/v1/diagnostics/download", 405, ""},
  };
  for (const Case& k : cases) {
    auto req = http::NewRequest(Context::Background(), k.method, "http://" + server->BoundHTTPAddr() + k.path);
    ASSERT_TRUE(req);
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status_code, k.status) << k.method << " " << k.path;
    EXPECT_EQ(resp->body, k.body) << k.method << " " << k.path;
  }
  EXPECT_TRUE(server->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace vexo::controller
