/*
 * Probes the camera's web server ports over TCP and builds the status page link from the answer.
 * Reading the link asks the cached HTTPS probe, which on a stale or absent result runs its probe
 * function, by default two timed connection attempts. The two ports have separate caches and
 * locks, so a slow probe of one does not hold up callers of the other.
 */
#include "src/models/axis_capabilities/device_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include "lib/platform/context/context.h"
#include "lib/platform/format/format.h"
#include "lib/platform/lookup/lookup.h"
#include "src/logger/logger.h"

namespace vexo::axis_capabilities {

namespace {

// One connection attempt within the time-out; the error when it fails.
errors::Error Connect(const std::string& address, std::chrono::milliseconds timeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Error::New("missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // The lookup shares the attempt's time-out.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto [ctx, cancel] = context::WithDeadline(Context::Background(), deadline);
  auto found = lookup::Resolve(ctx, host, port);
  cancel();
  if (!found) return Errorf("dial tcp %s: %s", address, found.error().What());
  errors::Error last;
  for (const lookup::Address& a : *found) {
    const auto* addr = reinterpret_cast<const sockaddr*>(&a.storage);
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Errorf("dial tcp %s: socket: %s", address, std::string(std::strerror(errno)));
      continue;
    }
    int rc = connect(fd, addr, a.length);
    if (rc != 0 && errno == EINPROGRESS) {
      // What the lookup and earlier addresses used is gone: after 120 ms of a 500 ms time-out, 380
      // ms remain. The clamp to 0 matters because poll waits forever on a negative time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (rc == 0) {
        close(fd);
        return Errorf("dial tcp %s: i/o timeout", address);
      }
      // Writability only says that the attempt has ended; SO_ERROR says how. It is copied to errno
      // for the message below.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      close(fd);
      return {};
    }
    // The message is built before close, which may overwrite errno.
    last = Errorf("dial tcp %s: connect: %s", address, std::string(std::strerror(errno)));
    close(fd);
  }
  return last ? last : errors::Error::New("dial tcp " + address + ": no address");
}

}  // namespace

bool defaultPortProbe(const std::string& address) {
  errors::Error err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = Connect(address, std::chrono::milliseconds(500));
    if (!err) return true;
  }
  logger::Debug("camera web server port unreachable", {logger::String("address", address), logger::Err(err)});
  return false;
}

WebServerProbes::WebServerProbes() : WebServerProbes(Options{}) {}

WebServerProbes::WebServerProbes(Options o)
    : https_("localhost:443", o.probe, o.now), http_("localhost:80", o.probe, o.now) {}

bool portProbe::reachable() {
  std::lock_guard lk(lock_);
  // A negative answer is cached as well. The comparison is strict: a result stored at second 0
  // still serves at 299 and is asked again at 300.
  if (hasResult_ && now_() < validUntil_) return result_;
  result_ = probe_(address_);
  hasResult_ = true;
  // The camera's web server can switch to HTTPS only, or back, at any time: an
  // answer is trusted for five minutes, then asked again.
  validUntil_ = now_() + std::chrono::seconds(300);
  return result_;
}

errors::Result<capabilities::Capability> DeviceLinkTemplateProvider::Read(const ReadData&) {
  // Without HTTPS support the condition stops early and no port is probed. The {{IP_ADDRESS}}
  // placeholder is left in the value as it is.
  std::string scheme = (httpsSupport_ && probes_->https().reachable()) ? "https" : "http";
  capabilities::Capability c;
  c.ReadOnly = true;
  c.CurrentValue = scheme + "://{{IP_ADDRESS}}/local/vexo_edge_poc/index.html";
  c.Type = capabilities::TypeStringValue;
  return c;
}

}  // namespace vexo::axis_capabilities
