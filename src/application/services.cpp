// Shutdown, on the main task: the service list is stopped within one deadline
// (the tunnels' closes run side by side there, each on a worker of its own).
#include <chrono>
#include <optional>
#include <string>

#include "src/application/application.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

constexpr const char* kServerStopFailed = "failed to shutdown server";
constexpr const char* kTunnelsStopFailed = "failed to shutdown one of the private rhp servers";

}  // namespace

void Application::fatalExit(const std::string& msg, const Error& err) {
  if (opts_.fatal) {
    opts_.fatal(msg, err);
    return;
  }
  logger::Fatal(msg, {logger::Err(err)});
}

logger::Fields Application::serverStopFields() const {
  LocalServer* server = parts_.services->localServer();
  return {logger::String("address", server ? server->ListeningAddress() : std::string())};
}

void Application::tellStop(StopStep step) {
  if (!opts_.onStop) return;
  switch (step) {
    case StopStep::LocalServer:
      // Without a local server the tunnels' close is the first fatal stop.
      if (parts_.services->localServer()) {
        opts_.onStop(kServerStopFailed, serverStopFields());
        return;
      }
      [[fallthrough]];
    case StopStep::Tunnels:
      opts_.onStop(kTunnelsStopFailed, {});
      return;
    case StopStep::Done:
      opts_.onStop("", {});
      return;
  }
}

void Application::Shutdown(std::optional<std::chrono::steady_clock::time_point> began) {
  tellStop(StopStep::LocalServer);
  // Cancel: every task bound to the application context ends at its next look
  // at it.
  if (cancelFunc_) cancelFunc_();
  // One deadline for all the services' stops together, counted from the signal:
  // the time the process took to get here is the stops' time too.
  auto [deadline, release] =
      context::WithDeadline(Context::Background(), began.value_or(context::Clock::now()) + opts_.shutdownTimeout);
  // Stop the services: the context-bound ones newest first, the local status
  // server, then the cloud tunnel server and the diagnostics manager side by
  // side, each with what is left of the deadline. A failed stop ends the
  // process.
  bool serverFailed = false;
  Error failed = parts_.services->Stop(
      deadline,
      [&](const Error& err) {
        serverFailed = true;
        if (opts_.fatal) {
          opts_.fatal(kServerStopFailed, err);
          return;
        }
        logger::Fields fields = serverStopFields();
        fields.push_back(logger::Err(err));
        logger::Fatal(kServerStopFailed, std::move(fields));
      },
      [this] { tellStop(StopStep::Tunnels); });
  if (failed) {
    fatalExit(kTunnelsStopFailed, failed);
  } else if (!serverFailed) {
    tellStop(StopStep::Done);
  }
  // Release the deadline.
  release();
}

}  // namespace vexo::application
