// The local server's service chooses its listeners from the settings and from
// the camera's own web server: on a camera that answers HTTPS only, the plain
// listener stays off even when both are asked for.
#include "src/application/local_server/adapter.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/platform/context/context.h"
#include "src/application/lifecycle/seams.h"
#include "tests/support/temp_dir.h"

namespace vexo::local_server {
namespace {

TEST(LocalServerService, PlainListenerStaysOffOnAnHTTPSOnlyCamera) {
  struct Case {
    const char* name;
    bool httpsSupport, httpOn, httpsOn, cameraHTTPSOnly;
    std::string want;  // the listening address the service reports
    int probes;        // how often the camera's web server was asked about
  };
  const std::string both = "127.0.0.1:0 (http), 127.0.0.2:0 (https)";
  const Case cases[] = {
      {"both asked, camera HTTPS only: HTTPS alone", true, true, true, true, "127.0.0.2:0 (https)", 1},
      {"both asked, camera serves plain HTTP too", true, true, true, false, both, 1},
      {"HTTPS alone asked: the camera is not asked", true, false, true, true, "127.0.0.2:0 (https)", 0},
      {"plain alone asked: the camera is not asked", true, true, false, true, "127.0.0.1:0", 0},
      {"no HTTPS support: plain HTTP whatever the camera", false, true, true, true, "127.0.0.1:0", 0},
  };
  for (const auto& c : cases) {
    support::TempDir d("vexo-local-server");
    int asked = 0;
    LocalServerService::Options o;
    o.ListenAddr = "127.0.0.1:0";
    o.HTTPSListenAddr = "127.0.0.2:0";
    o.EnableHTTPSSupport = c.httpsSupport;
    o.HTTPEnabled = c.httpOn;
    o.HTTPSEnabled = c.httpsOn;
    o.TLSCertPath = d / "tls/vexo.crt";
    o.TLSKeyPath = d / "tls/vexo.key";
    o.FlashRoot = d.path();
    o.CameraWebServerIsHTTPSOnly = [&asked, only = c.cameraHTTPSOnly] {
      ++asked;
      return only;
    };
    LocalServerService s(o, nullptr);
    lifecycle::Local l;
    l.ctx = Context::Background();
    ASSERT_TRUE(s.Start(l)) << c.name;
    EXPECT_EQ(s.ListeningAddress(), c.want) << c.name;
    EXPECT_EQ(asked, c.probes) << c.name;
    EXPECT_TRUE(s.Stop(Context::Background())) << c.name;
  }
}

}  // namespace
}  // namespace vexo::local_server
