// The link to the agent's status page that the cloud shows ("device_link_template"),
// and the probes of the camera's own web server ports behind it and behind the
// start-up's choice of listeners.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/models/axis_capabilities/provider.h"

namespace vexo::axis_capabilities {

// Whether a TCP port answers, cached for a while; the probe runs under the
// probe's lock so concurrent callers share one result.
class portProbe {
 public:
  using ProbeFunc = std::function<bool(const std::string& address)>;
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  portProbe(std::string address, ProbeFunc probe, NowFunc now)
      : address_(std::move(address)), probe_(std::move(probe)), now_(std::move(now)) {}
  bool reachable();

 private:
  const std::string address_;
  const ProbeFunc probe_;
  const NowFunc now_;
  std::mutex lock_;
  bool hasResult_ = false;
  bool result_ = false;
  Clock::time_point validUntil_;
};

// Tries a TCP connection twice (500 ms each, 100 ms apart).
bool defaultPortProbe(const std::string& address);

// The probes of the camera's own web server ports: one object for the agent,
// shared by the start-up's choice of listeners and the device link, so both
// read one cached answer.
class WebServerProbes {
 public:
  struct Options {
    portProbe::ProbeFunc probe = defaultPortProbe;  // how a port is asked
    portProbe::NowFunc now = portProbe::Clock::now;  // the clock of the cache
  };
  WebServerProbes();
  explicit WebServerProbes(Options o);

  portProbe& https() { return https_; }  // "localhost:443"
  // True when the camera's web server answers on port 443 and not on port 80.
  bool CameraWebServerIsHTTPSOnly() { return https_.reachable() && !http_.reachable(); }

 private:
  portProbe https_;
  portProbe http_;
};

class DeviceLinkTemplateProvider : public FlaggedProvider {
 public:
  // httpsSupport: whether the agent serves HTTPS (ENABLE_HTTPS_SUPPORT); probes:
  // the camera's ports (asked only with HTTPS support).
  DeviceLinkTemplateProvider(bool httpsSupport, std::shared_ptr<WebServerProbes> probes)
      : FlaggedProvider({}), httpsSupport_(httpsSupport), probes_(std::move(probes)) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData&, const std::string&) override { return errors::Ok(); }

 private:
  bool httpsSupport_;
  std::shared_ptr<WebServerProbes> probes_;
};

}  // namespace vexo::axis_capabilities
