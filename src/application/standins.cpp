#include "src/application/standins.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "src/logger/logger.h"

namespace vexo::application::standin {

const std::vector<std::string>& StandIns() {
  static const std::vector<std::string> list = {
      "capabilities", "status-server", "dns-ntp", "health", "camera-events",
  };
  return list;
}

bool InUse(const std::string& component) {
  const auto& l = StandIns();
  return std::find(l.begin(), l.end(), component) != l.end();
}

void Announce(const std::string& component) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lk(mu);
  if (!told.insert(component).second) return;
  logger::Warn("component not built yet, using a stand-in", {logger::String("component", component)});
}

namespace {

// Claims to hold a device certificate and hands out empty access tokens.
class StandInAuth : public identity::Auth {
 public:
  class Tokens : public identity::JWTProvider {
   public:
    Result<std::string> GenerateJWT(const Context&) override { return std::string(); }
  };
  std::string CertFilePath() override { return ""; }
  Result<std::shared_ptr<identity::JWTProvider>> CreateJWTProvider() override {
    return std::shared_ptr<identity::JWTProvider>(std::make_shared<Tokens>());
  }
  bool Exists() override { return true; }
  Result<identity::CertificateInfo> GetCertificateInfo() override {
    return errors::Fail(errors::Error::New("no device certificate"));
  }
  void MangerCertificate(const Context&) override {}
  Result<void> RemoveCertificate() override { return errors::Ok(); }
  Result<identity::IdentityResponse> RequestCertificate() override { return identity::IdentityResponse{}; }
  Result<void> SaveCertificate(const identity::IdentityResponse&) override { return errors::Ok(); }
};

class StandInDisk : public Disk {
 public:
  StandInDisk() { Announce("disk"); }
  Result<void> EnsureDiskSetup(const Context&) override { return errors::Ok(); }
  bool IsNoSDCardDetected(const Error&) const override { return false; }
  Result<void> WaitForDiskReady(const Context&) override { return errors::Ok(); }
  Result<void> SetMaxAgeDefault(const Context&, const std::string&) override { return errors::Ok(); }
};

class StandInCapabilities : public capabilities::Manager {
 public:
  StandInCapabilities() { Announce("capabilities"); }
  Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override {
    return capabilities::DeviceCapabilityRequest{};
  }
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override { return {}; }
  std::vector<std::string> GetInternalCameraIDs() override { return {}; }
  Result<capabilities::DeviceCapabilityRequest> Read(const std::string&) override {
    return capabilities::DeviceCapabilityRequest{};
  }
  Result<void> ReadAll() override { return errors::Ok(); }
  Result<void> ReadAllWithContext(const Context&) override { return errors::Ok(); }
  Result<void> Write(const capabilities::DeviceCapabilityRequest&) override { return errors::Ok(); }
};

class StandInDMS : public DMS {
 public:
  StandInDMS() { Announce("dms"); }
  Result<void> PostDeviceWithRetry(const Context&, const utils::RetryConfig&) override { return errors::Ok(); }
  Result<void> PostCapabilitiesWithRetry(const Context&, const capabilities::DeviceCapabilityRequest&,
                                         const utils::RetryConfig&) override {
    return errors::Ok();
  }
  Result<DMSChannels> GetChannels(const Context&, const utils::RetryConfig&) override {
    return errors::Fail(errors::Error::New("the DMS channel list is not built yet"));
  }
};

}  // namespace

std::shared_ptr<identity::Auth> NewAuth(const std::string&, const claims::Claims&) {
  Announce("device-certificate");
  return std::make_shared<StandInAuth>();
}
std::shared_ptr<Disk> NewDisk() { return std::make_shared<StandInDisk>(); }
std::shared_ptr<capabilities::Manager> NewCapabilities() { return std::make_shared<StandInCapabilities>(); }
std::shared_ptr<DMS> NewDMS() { return std::make_shared<StandInDMS>(); }

}  // namespace vexo::application::standin
