// Shutdown, on the main task: the service list is stopped within one deadline
// (the tunnels' closes run in tasks of one task group there).
#include "src/application/application.h"
#include "src/logger/logger.h"

namespace vexo::application {

void Application::fatalExit(const std::string& msg, const Error& err) {
  if (opts_.fatal) {
    opts_.fatal(msg, err);
    return;
  }
  logger::Fatal(msg, {logger::Err(err)});
}

void Application::Shutdown() {
  // 1. Every task bound to the application context ends at its next look at it.
  if (cancelFunc_) cancelFunc_();
  // 2. One deadline for the steps below together.
  auto [deadline, release] = context::WithTimeout(Context::Background(), opts_.shutdownTimeout);
  // 3.-4. The services: the local status server first, then the cloud tunnel
  // server and the diagnostics manager in parallel.
  // A failed stop ends the process.
  Error failed = parts_.services->Stop(deadline, [this](const Error& err) {
    if (opts_.fatal) {
      opts_.fatal("failed to shutdown server", err);
      return;
    }
    LocalServer* server = parts_.services->localServer();
    logger::Fatal("failed to shutdown server",
                  {logger::String("address", server ? server->ListeningAddress() : std::string()), logger::Err(err)});
  });
  if (failed) fatalExit("failed to shutdown one of the private rhp servers", failed);
  // 6. Release the deadline.
  release();
}

}  // namespace vexo::application
