// The link to the agent's status page that the cloud shows ("device_link_template"),
// and the probes of the camera's own web server ports behind it and behind the
// start-up's choice of listeners.
#pragma once

#include <chrono>
#include <functional>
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

  explicit portProbe(std::string address) : address_(std::move(address)) {}
  bool reachable();
  // Forgets the result (tests).
  void reset();

 private:
  std::string address_;
  std::mutex lock_;
  bool hasResult_ = false;
  bool result_ = false;
  Clock::time_point validUntil_;
};

// The two probes of the process.
portProbe& httpsProbe();  // "localhost:443"
portProbe& httpProbe();   // "localhost:80"

// The probe function both probes use; tests replace it. The default tries a TCP
// connection twice (500 ms each, 100 ms apart).
void SetPortProbeFunc(portProbe::ProbeFunc f);
bool defaultPortProbe(const std::string& address);
// The clock the probes' cache reads; tests replace it (nullptr: the steady clock).
void SetPortProbeClock(std::function<portProbe::Clock::time_point()> now);

// True when the camera's web server answers on port 443 and not on port 80.
bool CameraWebServerIsHTTPSOnly();

class DeviceLinkTemplateProvider : public Provider {
 public:
  // httpsSupport: whether the agent serves HTTPS (ENABLE_HTTPS_SUPPORT).
  explicit DeviceLinkTemplateProvider(bool httpsSupport) : httpsSupport_(httpsSupport) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  bool RestartRecordingsAfterWrite() override { return false; }
  bool RestartStreamAfterWrite() override { return false; }
  bool VerifyAfterWrite() override { return false; }
  errors::Result<void> Write(const WriteData&, const std::string&) override { return errors::Ok(); }

 private:
  bool httpsSupport_;
};

}  // namespace vexo::axis_capabilities
