// The command layer: the root command `vexo` with its profiling hooks and the
// subcommand `server`.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib/platform/errors/error.h"
#include "lib/platform/files/mounts.h"
#include "src/cmd/profiling.h"

namespace vexo::cmd {

// The environment file, relative to the working directory.
inline constexpr const char* kEnvFile = "./app.env";

// The settings of the command layer itself (not part of the configuration record).
struct Settings {
  bool profile = false;  // PROFILE: 1 t T TRUE true True mean true, anything else false
  std::string basedir;   // BASEDIR, default "/var/spool/storage/SD_DISK/velmora"
  // DISK_LOCATION, the card's mount point, as the configuration reads it (the
  // hooks run before the configuration is loaded). Empty: no card to ask for.
  std::string disk_location;
};
// Reads PROFILE, BASEDIR and DISK_LOCATION from the environment.
Settings ReadSettings();

// Loads ./app.env, reads the settings, parses args (args[0] is the program name)
// and runs the chosen subcommand. Returns the process exit status: 0, or 1 after
// the parser's report on standard error and "Command exited with error: %v" on
// standard output.
int Execute(const std::vector<std::string>& args);
int Execute(int argc, char** argv);

// The server command: configuration, logger, application start-up and run.
errors::Result<void> ServerCmd();

// What the two profiling hooks share within one run.
struct Profiling {
  Settings settings;
  std::string server_addr = ":6060";  // the profiling endpoint
  std::string profiler_library = kProfilerLibrary;  // the CPU profiler, loaded by the before-hook
  // Where the hooks look whether a card is mounted on settings.disk_location.
  std::string mount_table = std::string(files::kMountTable);
  std::string dir;                    // the profile directory, set by the before-hook
  bool writing = false;               // the before-hook made the profile files
  std::FILE* trace = nullptr;         // trace.out while the trace runs
};
// Before the subcommand (profiling mode only): starts the profiling endpoint,
// creates the profile directory, cpu.prof and trace.out and starts both profiles.
// A profile directory under the card's mount point is made only while a card is
// mounted exactly there (its bare folder is the device's own storage); without
// one the hook logs why, writes no profile files and succeeds.
errors::Result<void> BeforeCommand(Profiling& p);
// After a subcommand that succeeded (profiling mode only): stops both profiles and
// writes mem.prof, when the before-hook made the profile files and the card they
// lie on, if any, is still mounted; otherwise it logs why and writes nothing.
errors::Result<void> AfterCommand(Profiling& p);

// The profile directory of one run: basedir/profiles/YYYYMMDD-HHMMSS (local time).
std::string ProfileDir(const std::string& basedir);

}  // namespace vexo::cmd
