#include "src/cmd/cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/cmd/envfile.h"
#include "src/cmd/profiling.h"
#include "src/cmd/profiling_server.h"
#include "src/infrastructure/config/config.h"
#include "src/logger/logger.h"
#include "src/logger/rotating_file.h"
#include "src/util/close.h"

namespace vexo::cmd {

namespace {

constexpr const char* kDefaultBasedir = "/var/spool/storage/SD_DISK/velmora";

std::string Getenv(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// Closes a stdio stream; a failure is logged, not returned.
void CloseOrLog(std::FILE* f, const std::string& operation, const std::string& path) {
  if (f == nullptr) return;
  util::CloseOrLog(
      [&]() -> errors::Result<void> {
        if (std::fclose(f) != 0) return errors::Fail(files::PathError("close", path, errno));
        return errors::Ok();
      },
      operation);
}

// Opens path for writing, created with mode 0666 or truncated.
errors::Result<std::FILE*> CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Fail(files::PathError("open", path, errno));
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return errors::Fail(files::PathError("open", path, e));
  }
  return f;
}

// The parser's report of an error of the command line: an error line and the
// usage, on standard error.
void ReportUsage(const std::string& text, const CLI::App& command) {
  std::cerr << "Error: " << text << "\n" << command.help() << std::flush;
}

// A failure of the command's run: the error line alone (the command line was fine).
void Report(const std::string& text) { std::cerr << "Error: " << text << "\n" << std::flush; }

int Fail(const std::string& text) {
  std::cout << Sprintf("Command exited with error: %v\n", text) << std::flush;
  return 1;
}

}  // namespace

errors::Result<void> BeforeCommand(Profiling& p) {
  if (!p.settings.profile) return {};
  logger::Debug("profiling enabled");
  StartProfilingServer(p.server_addr);

  p.dir = ProfileDir(p.settings.basedir);
  // BASEDIR's default lies on the card, and the bare folder under its mount point
  // is the device's own storage: without a card there now the agent runs on
  // without profile files (the endpoint still serves its profiles).
  if (auto card = logger::CardFor(p.dir, p.settings.disk_location, p.mount_table); !card) {
    logger::Warn("profile files not written",
                 {logger::Err(Errorf("failed to create profile directory [%s]: %w", p.dir, card.error()))});
    return {};
  }
  logger::Debug("storing profiles", {logger::String("dir", p.dir)});
  if (auto r = files::MkdirAll(p.dir, 0777); !r) {
    return errors::Fail(Errorf("failed to create profile directory [%s]: %w", p.dir, r.error()));
  }
  p.writing = true;

  const std::string cpu_path = p.dir + "/cpu.prof";
  auto cpu = CreateFile(cpu_path);
  if (!cpu) return errors::Fail(Errorf("failed to create CPU profile file: %w", cpu.error()));
  // The profiler writes the file by name; the handle only created and truncated it.
  CloseOrLog(*cpu, "beforeCommand cpu.prof", cpu_path);

  const std::string trace_path = p.dir + "/trace.out";
  auto trace = CreateFile(trace_path);
  if (!trace) return errors::Fail(Errorf("failed to create trace file: %w", trace.error()));
  p.trace = *trace;

  std::vector<errors::Error> failures;
  // A camera without the profiler's library still gets the trace and the heap
  // profile: that is said, and the agent runs on.
  if (auto loaded = LoadCPUProfiler(p.profiler_library); !loaded) {
    logger::Error("failed to start CPU profile", {logger::Err(loaded.error())});
  } else if (auto started = StartCPUProfile(cpu_path, p.profiler_library); !started) {
    failures.push_back(started.error());
  }
  std::FILE* out = p.trace;
  // Flushed at every write: a process ended by a signal keeps what was sampled.
  auto sink = [out](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), out);
    std::fflush(out);
  };
  if (auto started = GlobalTracer().Start(sink); !started) {
    failures.push_back(started.error());
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return errors::Fail(failures.front());
  return errors::Fail(errors::Error::Join(failures));
}

errors::Result<void> AfterCommand(Profiling& p) {
  if (!p.settings.profile || !p.writing) return {};
  p.writing = false;
  StopCPUProfile();
  GlobalTracer().Stop();
  CloseOrLog(p.trace, "afterCommand trace.out", p.dir + "/trace.out");
  p.trace = nullptr;

  const std::string mem_path = p.dir + "/mem.prof";
  // The card may have gone while the agent ran: its bare folder gets nothing.
  if (auto card = logger::CardFor(mem_path, p.settings.disk_location, p.mount_table); !card) {
    logger::Warn("heap profile not written",
                 {logger::Err(Errorf("failed to create mem profile file: %w", card.error()))});
    return {};
  }
  auto mem = CreateFile(mem_path);
  if (!mem) return errors::Fail(Errorf("failed to create mem profile file: %w", mem.error()));
  auto written = WriteHeapProfile(*mem);
  CloseOrLog(*mem, "afterCommand mem.prof", mem_path);
  return written;
}

Settings ReadSettings() {
  Settings s;
  const std::string profile = Getenv("PROFILE");
  s.profile = profile == "1" || profile == "t" || profile == "T" || profile == "TRUE" || profile == "true" ||
              profile == "True";
  s.basedir = Getenv("BASEDIR");
  if (s.basedir.empty()) s.basedir = kDefaultBasedir;
  s.disk_location = Getenv("DISK_LOCATION");
  if (s.disk_location.empty()) s.disk_location = config::Defaults().DiskLocation;
  return s;
}

std::string ProfileDir(const std::string& basedir) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return (std::filesystem::path(basedir) / "profiles" / stamp).lexically_normal().string();
}

int Execute(const std::vector<std::string>& args) {
  LoadEnvFile(kEnvFile);

  Profiling profiling;
  profiling.settings = ReadSettings();

  CLI::App root{"Orvane for Velmora Lumaport.", "vexo"};
  CLI::App* server = root.add_subcommand("server", "Initializes the Orvane server.");
  root.require_subcommand(0, 1);

  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back("vexo");

  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    ReportUsage(e.what(), server->parsed() ? *server : root);
    return Fail(e.what());
  }

  if (!server->parsed()) {
    std::cout << root.help() << std::flush;
    return 0;
  }

  if (auto done = BeforeCommand(profiling); !done) {
    Report(done.error().What());
    return Fail(done.error().What());
  }
  if (auto done = ServerCmd(); !done) {
    Report(done.error().What());
    return Fail(done.error().What());
  }
  if (auto done = AfterCommand(profiling); !done) {
    Report(done.error().What());
    return Fail(done.error().What());
  }
  return 0;
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
  return Execute(args);
}

}  // namespace vexo::cmd
