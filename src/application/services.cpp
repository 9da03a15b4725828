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
  // Cancel: every task bound to the application context ends at its next look
  // at it.
  if (cancelFunc_) cancelFunc_();
  // One deadline for all the services' stops together.
  auto [deadline, release] = context::WithTimeout(Context::Background(), opts_.shutdownTimeout);
  // Stop the services: the context-bound ones newest first, the local status
  // server, then the cloud tunnel server and the diagnostics manager in
  // parallel. A failed stop ends the process.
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
  // Release the deadline.
  release();
}

}  // namespace vexo::application
