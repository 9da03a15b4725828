// A remote-access tunnel: one WebSocket connection to the cloud over which up to
// 256 raw TCP connections to one local port of the camera are relayed, each
// named by a one-byte connection number. Every message, both ways, is that byte
// followed by the connection's bytes (at most 1024 from the device). A number the
// device does not know opens a new local connection; the end of one is not told.
//
// Everything runs on the I/O runtime: the cloud connection, the local sockets,
// the ping timer and the watcher. No thread is started per tunnel, per relay or
// per local connection. Open, OpenProxySession and IsDeviceHealthy block their
// caller (never call them on a runtime thread); Close, SignalShutdown and Watch
// return at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/runtime/runtime.h"
#include "src/logger/logger.h"

namespace vexo::application_diagnostics {

using Clock = std::chrono::steady_clock;

// The most bytes of a local connection carried by one message.
inline constexpr size_t kMaxRelayChunk = 1024;

struct TunnelOptions {
  // The runtime the sockets live on; the process's default when empty.
  std::shared_ptr<runtime::Runtime> runtime;
  // PEM file of the CAs trusted for the cloud side; empty uses the default store.
  std::string CAFile;
  Clock::duration PingInterval = std::chrono::seconds(10);
  Clock::duration DialTimeout = std::chrono::seconds(5);
  Clock::duration ConnectTimeout = std::chrono::seconds(10);
};

class Tunnel {
 public:
  // Set before Open or OpenProxySession.
  std::string DeviceIP;  // "localhost:<port>": the only host a tunnel connects to
  int DevicePort = 0;
  bool DeviceTLS = false;  // TLS to the local port even when it is not 443
  logger::LoggerPtr Log;
  // Set by opening: the remote port of an RDA tunnel, the link path of a proxy tunnel.
  int Port = 0;
  std::string ProxyURL;
  // The client a proxy tunnel was opened for (set by its opener).
  std::string ClientIP;

  static std::shared_ptr<Tunnel> New(TunnelOptions opt = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // An RDA tunnel: dials rdaURL + "/ws" with the "client-ip" header and takes the
  // remote port from the answer's "port" header.
  Result<void> Open(const Context& ctx, const http::URL& rdaURL, const std::string& clientIP);
  // A proxy tunnel: dials diagnosticsURL + "/api/v3/diagnostics/proxy/tunnel/<uuid>"
  // with the bearer token; ProxyURL becomes "/api/v2/proxy/diagnostics/tunnel/<uuid>".
  Result<void> OpenProxySession(const Context& ctx, const http::URL& diagnosticsURL, const std::string& token);
  // Ends the tunnel: the cloud connection and every local connection are closed
  // and one shutdown signal is sent. Acts on the first call only.
  Result<void> Close();
  // Opens a test connection to the local port and closes it again.
  Result<void> IsDeviceHealthy(const Context& ctx);
  // Opened and not closed.
  bool IsOpen() const;

  // A shutdown signal for the watcher (at most 5 are kept; more are dropped).
  void SignalShutdown();
  // The watcher: runs fn once on the runtime, when `after` has passed or at the
  // first shutdown signal, whichever comes first. fn must not block.
  void Watch(Clock::duration after, std::function<void()> fn);

  // Local connections open now.
  int LocalConnections() const;

  struct Impl;

 private:
  explicit Tunnel(TunnelOptions opt);
  Result<void> dial(const Context& ctx, const std::string& url, http::Header headers, http::Header* answer);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexo::application_diagnostics
