// Runs the vexo binary as a child process with a given environment and working
// directory, with a bounded wait, and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vexo::e2e {

// How long an agent may take to come online: a bound against a hang, not a
// measure of speed. Sanitizer builds onboard several times slower than the
// shipped binary, more so on a machine that builds or tests beside them.
inline constexpr std::chrono::seconds kOnlineLimit{90};

struct ProcessResult {
  bool exited = false;     // ended by exit (not by a signal, not killed on time-out)
  int status = -1;         // exit status when exited
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;  // killed after the time-out
  std::string out;         // standard output
  std::string err;         // standard error
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using support::TempDir;

// The sanitizer settings of the test passed on to a child, each with a log file
// of the child's own (the runtime adds the process id) unless the test names one.
inline void PassSanitizerOptions(std::map<std::string, std::string>& env, const std::filesystem::path& logBase) {
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (env.count(name) != 0) continue;
    const char* v = std::getenv(name);
    std::string value = v != nullptr ? v : "";
    if (std::string(name) != "LSAN_OPTIONS" && value.find("log_path=") == std::string::npos) {
      value += (value.empty() ? "" : ":") + std::string("log_path=") + logBase.string();
    }
    if (!value.empty()) env[name] = value;
  }
}

// A child process left running: started with exactly `env` (PATH and the
// test's sanitizer settings added) in cwd, its output going to files that the
// test reads while it runs. Every wait is bounded. The child leads a process
// group of its own; the destructor kills that group, and the child is killed as
// well when the test process ends in any other way (a crash, an abort, a kill
// by the test runner). A sanitizer report of the child fails the test. Without
// umask_in_child the child keeps the test's umask.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, std::map<std::string, std::string> env,
        const std::filesystem::path& cwd, std::optional<mode_t> umask_in_child = 022) {
    env.emplace("PATH", "/usr/bin:/bin");
    out_path_ = io_ / "stdout";
    err_path_ = io_ / "stderr";
    PassSanitizerOptions(env, io_ / "sanitizer");
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    start_ = std::chrono::steady_clock::now();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (umask_in_child) ::umask(*umask_in_child);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::setpgid(pid_, pid_);  // in case the child had not got that far
      ::kill(-pid_, SIGKILL);
      if (!reaped_) {
        int st = 0;
        ::waitpid(pid_, &st, 0);
      }
    }
    for (const auto& report : SanitizerReports()) ADD_FAILURE() << "the agent's sanitizer report:\n" << report;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadAll(out_path_); }
  std::string Err() const { return ReadAll(err_path_); }
  void Signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  // To the child's whole process group, as a terminal sends Ctrl-C.
  void SignalGroup(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
  }
  // True while the child has not ended.
  bool Running() {
    if (reaped_) return false;
    Reap(WNOHANG);
    return !reaped_;
  }
  // Waits until standard output holds `text` (true), or the child ended or the
  // limit passed (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Out().find(text) != std::string::npos) return true;
      if (!Running()) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits for the end (at most limit; then kills it and reports timed_out).
  ProcessResult Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessResult r;
    if (pid_ <= 0) return r;  // never started: nothing to wait for (or to kill)
    while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
      Reap(WNOHANG);
      if (!reaped_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      Reap(0);
      r.timed_out = true;
    }
    if (!r.timed_out && WIFEXITED(wstatus_)) {
      r.exited = true;
      r.status = WEXITSTATUS(wstatus_);
    } else if (WIFSIGNALED(wstatus_)) {
      r.signal = WTERMSIG(wstatus_);
    }
    r.out = Out();
    r.err = Err();
    return r;
  }
  // The port of the listener whose line ("HTTP server listening" or "HTTPS
  // server listening") the child logged, once it has (0 when it did not within
  // the limit): a child told to listen on port 0 says which port it was given.
  int ListeningPort(const std::string& line, std::chrono::milliseconds limit) {
    const std::regex port(std::regex_replace(line, std::regex("[.]"), "\\.") + R"([^\n]*127\.0\.0\.1:([0-9]+))");
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch m;
      const std::string out = Out();
      if (std::regex_search(out, m, port)) return std::stoi(m[1].str());
      if (std::chrono::steady_clock::now() >= deadline || !Running()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Reports the child's sanitizers wrote to their log files so far.
  std::vector<std::string> SanitizerReports() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(io_.path(), ec)) {
      if (e.path().filename().string().rfind("sanitizer", 0) != 0) continue;
      std::string text = ReadAll(e.path());
      if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
  }
  // Time since the start.
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }

 private:
  void Reap(int flags) {
    if (reaped_ || pid_ <= 0) return;
    if (::waitpid(pid_, &wstatus_, flags) == pid_) reaped_ = true;
  }
  TempDir io_;
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wstatus_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Runs `binary args...` in cwd with exactly `env` as its environment (PATH is
// added when missing) and the test's umask. Waits at most `timeout`, then kills
// the child.
inline ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                                std::map<std::string, std::string> env, const std::filesystem::path& cwd,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return Child(binary, args, std::move(env), cwd, std::nullopt).Wait(timeout);
}

}  // namespace vexo::e2e
