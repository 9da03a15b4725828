// The local status server with HTTPS support, over the camera double and fixed
// device facts, for driving the web status page in a browser. Prints
//   HTTP <addr>
//   HTTPS <addr>
// once both listeners are up, then serves until its standard input closes.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "src/controller/server.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/requester/requester.h"
#include "tests/support/rigs/recordings_source.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_network.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vexo;

// Plays a device that is already claimed: Fetch ignores its arguments and gives the same fixed
// claims as GetLocal. Deleting and storing report success but change nothing, so the device stays
// claimed for the whole run.
class Claimed : public claims::Gatherer {
 public:
  errors::Result<void> DeleteLocal() override { return errors::Ok(); }
  errors::Result<claims::Claims> Fetch(const Context&, const std::string&, const std::string&) override {
    return GetLocal();
  }
  errors::Result<claims::Claims> GetLocal() override {
    claims::Claims c;
    c.ID = "device-1";
    c.Name = "Front door";
    c.Cluster = "eu";
    c.OrgID = "org";
    return c;
  }
  std::string Path() override { return ""; }
  errors::Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }
};

// Plays a device that holds a valid certificate. Only the details shown by GetCertificateInfo
// exist; asking for a new certificate or a JWT provider fails, while saving and removing succeed
// without effect.
class Certificate : public identity::Auth {
 public:
  std::string CertFilePath() override { return ""; }
  errors::Result<std::shared_ptr<identity::JWTProvider>> CreateJWTProvider() override {
    return errors::Fail(errors::Error::New("not here"));
  }
  bool Exists() override { return true; }
  errors::Result<identity::CertificateInfo> GetCertificateInfo() override {
    // Worked out on each call, so the certificate is 10 days old with 200 days left however long
    // the harness runs.
    auto now = std::chrono::system_clock::now();
    return identity::CertificateInfo{"3f:a0:11:7c", now - std::chrono::hours(24 * 10),
                                     now + std::chrono::hours(24 * 200)};
  }
  void MangerCertificate(const Context&) override {}
  errors::Result<void> RemoveCertificate() override { return errors::Ok(); }
  errors::Result<identity::IdentityResponse> RequestCertificate() override {
    return errors::Fail(errors::Error::New("not here"));
  }
  errors::Result<void> SaveCertificate(const identity::IdentityResponse&) override { return errors::Ok(); }
};

// One card with 31250000 in total and 30000000 free, which leaves 1250000 used, or 4 percent.
const char* kDisks =
    "<?xml version=\"1.0\"?><root><disks numberofdisks=\"1\"><disk diskid=\"SD_DISK\" name=\"\" "
    "totalsize=\"31250000\" freesize=\"30000000\" cleanuplevel=\"90\" cleanupmaxage=\"7\" cleanuppolicy=\"fifo\" "
    "locked=\"no\" full=\"no\" readonly=\"no\" status=\"OK\" filesystem=\"ext4\" group=\"S0\" "
    "requiredfilesystem=\"none\" encryptionenabled=\"true\" diskencrypted=\"true\"/></disks></root>";

}  // namespace

int main() {
  fakes::CameraDouble camera;
  if (auto r = camera.Start(); !r) {
    // Errors go to standard error, apart from the address lines on standard output.
    std::cerr << "camera double: " << r.error().What() << "\n";
    return 1;
  }
  fakes::CameraNetwork network(camera, fakes::CameraDouble::Access::Open);
  fakes::CameraApps apps(camera, fakes::CameraDouble::Access::Open);
  apps.SetApps({{"vm", "Video Manager", "Velmora", "2.4.1", "Running"},
                {"oa", "Object Analytics", "Axis", "1.1.0", "Stopped"}});
  camera.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml(kDisks), fakes::CameraDouble::Access::Open);

  // Declared before the server and so destroyed after it; the flash root and both TLS paths below
  // lie inside this directory.
  support::TempDir flash("vexo-status-page");
  config::Config cfg = config::Defaults();
  // Used twice below, by the status settings and by the server's configuration, so that the two
  // agree.
  cfg.EnableHTTPSSupport = true;
  cfg.FlashLocation = flash.path();
  cfg.DefaultPortalLink = "https://portal.example/";

  config::BackendConfig bc;
  bc.URL = *http::URL::Parse(camera.URL());
  bc.Timeout = std::chrono::seconds(10);
  auto requester = requester::NewRequester(std::move(bc));
  if (!requester) {
    std::cerr << requester.error().What() << "\n";
    return 1;
  }

  // The broker is filled before the server gets it, so the first page load already has both jobs.
  auto broker = jobmonitor::NewBroker();
  (void)broker->AddJobOpts("Startup Procedure", false);
  broker->Job("Startup Procedure")->SetData("Ready");
  (void)broker->AddJob("SD Card Readiness Check");
  broker->Job("SD Card Readiness Check")->SetStatus("Running");
  broker->Job("SD Card Readiness Check")->SetStatus("Complete");
  broker->Job("SD Card Readiness Check")->SetProgress(100);

  // Starts from the system's own sources and replaces two of them, the settings and the
  // recordings.
  status::Sources src = status::SystemSources();
  src.settings = status::Settings::FromConfig(cfg);
  src.recordings = std::make_shared<recordings::FakeSource>(
      [](const Context&, const recordings::Options&) -> errors::Result<std::vector<recordings::Recording>> {
        // Read on each call, so the ages stay the same during a long session. The first recording
        // began 10 minutes ago (600000 ms) and has 0 as its end while it is still recording; the
        // second ran from two hours ago to one hour ago.
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        return std::vector<recordings::Recording>{
            {now - 600000, 0, "recording", "25", "1920x1080", "1920", "1080", "1"},
            {now - 7200000, now - 3600000, "completed", "25", "1920x1080", "1920", "1080", "1"}};
      });

  utils::BasicDeviceInformation info;
  info.Data.propertyList.Version = "12.6.97";
  info.Data.propertyList.ProdNbr = "P3265-LVE";

  controller::ServerConfig sc;
  // Port 0 lets the system pick a free port, so the real addresses are known only once the
  // listeners are bound.
  sc.ListenAddr = "127.0.0.1:0";
  sc.HTTPSListenAddr = "127.0.0.1:0";
  sc.HTTPEnabled = true;
  sc.HTTPSEnabled = true;
  sc.TLSCertPath = flash / "tls/vexo.crt";
  sc.TLSKeyPath = flash / "tls/vexo.key";
  sc.FlashRoot = flash.path();
  sc.EnableHTTPSSupport = cfg.EnableHTTPSSupport;
  sc.EnableStatusPageLogs = cfg.EnableStatusPageLogs;
  sc.RateLimit = static_cast<double>(cfg.PublicAPIRateLimit);
  sc.RateBurst = static_cast<int>(cfg.PublicAPIRateBurst);
  sc.FlashPermissions = cfg.FlashPermissions();
  sc.ClaimCheck = std::make_shared<Claimed>();
  sc.Req = *requester;
  sc.BasicDeviceInfo = info;
  sc.JobBroker = broker;
  sc.StatusSources = src;
  auto server = controller::createServer(sc);
  server->ListenAndServe();
  // Set before the addresses are printed, so a driver that waits for them does not meet the server
  // without its certificate details.
  server->SetAuthHandler(std::make_shared<Certificate>());
  // An empty bound address is the sign used here that a listener failed. Both are required, as the
  // output promises both.
  if (server->BoundHTTPAddr().empty() || server->BoundHTTPSAddr().empty()) {
    std::cerr << "listeners did not start\n";
    return 1;
  }
  // The flush of std::endl matters when standard output is a pipe: without it the text could stay
  // in the buffer while the driver waits for it.
  std::cout << "HTTP " << server->BoundHTTPAddr() << "\nHTTPS " << server->BoundHTTPSAddr() << std::endl;

  char buf[256];
  // Input is read and thrown away. At end of input read returns 0, and on an error -1; either one
  // ends the loop and starts the shutdown.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  (void)server->Shutdown(Context::Background());
  // Stopped after the server, whose requester points at this camera.
  camera.Stop();
  return 0;
}
