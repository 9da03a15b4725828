// The program's entry: exact file modes, interrupts that do not end start-up, and
// the command layer's outcome as the exit status.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "lib/platform/memory/memory.h"
#include "lib/wstunnel/response/response.h"
#include "src/cmd/cmd.h"
#include "src/application/exit.h"

namespace {
// Receives SIGINT and does nothing: until the application listens for it at the
// end of start-up, an interrupt must not end the process.
void IgnoreInterrupt(int) {}
}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so no arena beyond the bound is ever made.
  vexo::memory::ConfigureAllocator();
  ::umask(0);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = IgnoreInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  // A console pipe whose reader goes away (a log collector that restarts, a
  // terminal's pipeline stopped by Ctrl-C) must never end the agent: its writes
  // fail with EPIPE instead, and the logger drops those lines.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);

  // Tunnelled answers name the program they came from in their "Server" header.
  if (argc > 0) vexo::response::SetProgramName(argv[0]);

  const int status = vexo::cmd::Execute(argc, argv);
  // The application is gone: the I/O runtime and the pool's jobs end before exit
  // tears down OpenSSL and the other libraries they use, or the process ends
  // without that tear-down once the stop's bound (armed by the server command
  // with the application's own shutdown timeout) has passed. A command that
  // built no application armed none: what it may have started has the grace.
  return vexo::application::Exit(status, vexo::application::kExitGrace);
}
