/*
 * Provides the CPU profile, the heap report and the execution trace. The CPU profiler is reached
 * through function pointers looked up in a library loaded at run time; a mutex covers loading,
 * starting and stopping, and an atomic pointer remembers which loaded profiler was used last. The
 * tracer runs one thread that reads the process's own /proc entries at each period and passes text
 * lines to a sink. Its output is a header from Start, sample lines from the thread and a trailer
 * from Stop, in that order because the thread exists only between the two.
 */
#include "src/cmd/profiling.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lib/platform/format/format.h"

namespace vexo::cmd {

namespace {

// The CPU profiler is loaded when a profile is first asked for (profiling mode
// or the profiling endpoint), so an agent that never profiles maps none of it.
struct Profiler {
  // The three pointers are either all set or all null, so testing start alone tells whether
  // loading worked.
  decltype(&::ProfilerStart) start = nullptr;
  decltype(&::ProfilerStop) stop = nullptr;
  decltype(&::ProfilerGetCurrentState) state = nullptr;
  std::string error;  // why loading failed; empty once loaded
};

std::mutex& ProfilerMutex() {
  static std::mutex mu;
  return mu;
}

// Loads a library once (under ProfilerMutex); its handle stays open for the life
// of the process, and so does a failure to load it.
const Profiler& LoadProfiler(const std::string& library) {
  // Map entries never move when others are added and none is erased, so the references handed out,
  // and the pointer kept by Started, stay valid.
  static std::map<std::string, Profiler> loaded;  // by library name
  if (auto it = loaded.find(library); it != loaded.end()) return it->second;
  Profiler p;
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    p.error = why != nullptr ? why : library;
  } else {
    p.start = reinterpret_cast<decltype(p.start)>(::dlsym(lib, "ProfilerStart"));
    p.stop = reinterpret_cast<decltype(p.stop)>(::dlsym(lib, "ProfilerStop"));
    p.state = reinterpret_cast<decltype(p.state)>(::dlsym(lib, "ProfilerGetCurrentState"));
    if (p.start == nullptr || p.stop == nullptr || p.state == nullptr) {
      // Drops the pointers that were found, so that a partly matching library counts as not
      // loaded.
      p = Profiler{};
      p.error = Sprintf("%s lacks the profiler's functions", library);
    }
  }
  return loaded.emplace(library, std::move(p)).first->second;
}

// The profiler a profile was last started with; none before the first, so that
// nothing is loaded to find out whether one runs.
std::atomic<const Profiler*>& Started() {
  // Atomic because CPUProfileRunning and StopCPUProfile read it without holding the mutex.
  static std::atomic<const Profiler*> started{nullptr};
  return started;
}

}  // namespace

errors::Result<void> LoadCPUProfiler(const std::string& library) {
  std::lock_guard<std::mutex> lock(ProfilerMutex());
  const Profiler& p = LoadProfiler(library);
  if (p.start == nullptr) return errors::Fail(Errorf("could not load the CPU profiler: %s", p.error));
  return {};
}

errors::Result<void> StartCPUProfile(const std::string& path, const std::string& library) {
  if (auto loaded = LoadCPUProfiler(library); !loaded) return loaded;
  // Taken only now because LoadCPUProfiler locks the same mutex, which is not recursive. The
  // second LoadProfiler call just finds the cached entry.
  std::lock_guard<std::mutex> lock(ProfilerMutex());
  const Profiler& p = LoadProfiler(library);
  Started() = &p;
  ProfilerState state{};
  p.state(&state);
  if (state.enabled != 0) return errors::Fail(errors::Error::New("cpu profiling already in use"));
  if (p.start(path.c_str()) == 0) return errors::Fail(Errorf("could not start CPU profiling into %s", path));
  return {};
}

void StopCPUProfile() {
  const Profiler* p = Started();
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lock(ProfilerMutex());
  ProfilerState state{};
  p->state(&state);
  if (state.enabled != 0) p->stop();
}

bool CPUProfileRunning() {
  const Profiler* p = Started();
  if (p == nullptr) return false;
  ProfilerState state{};
  p->state(&state);
  return state.enabled != 0;
}

errors::Result<void> WriteHeapProfile(std::FILE* out) {
  ::malloc_trim(0);
  if (::malloc_info(0, out) != 0) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    return errors::Fail(Errorf("failed to write heap profile: %s", std::strerror(e)));
  }
  if (std::fflush(out) != 0) {
    int e = errno;
    return errors::Fail(Errorf("failed to write heap profile: %s", std::strerror(e)));
  }
  return {};
}

// ---- execution tracer ----

namespace {

bool ReadSmallFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  out.clear();
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file counts as a failure, as there would be nothing to parse.
  return !out.empty();
}

// Splits a /proc/<pid>/task/<tid>/stat line after the name, which is in
// parentheses and may itself hold spaces and parentheses.
bool ParseStat(const std::string& line, std::string& name, std::vector<std::string_view>& fields) {
  size_t open = line.find('(');
  // Searching from the end finds the parenthesis that closes the name: in 7 (a) b) S the name is
  // a) b.
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  name = line.substr(open + 1, close - open - 1);
  for (char& c : name) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  fields.clear();
  // The fields are views into line, so they are valid only until line is next changed.
  std::string_view rest(line);
  rest.remove_prefix(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) i++;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') i++;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  // fields[0] is the state; minflt, majflt, utime, stime are fields 10, 12, 14, 15
  // of the whole line, so 7, 9, 11, 12 here.
  return fields.size() > 12;
}

}  // namespace

ExecutionTracer::~ExecutionTracer() { Stop(); }

errors::Result<void> ExecutionTracer::Start(Sink sink, std::chrono::nanoseconds period) {
  // Also needed for the thread: assigning over one that is still joinable would end the process.
  if (Running()) return errors::Fail(errors::Error::New("tracing already enabled"));
  if (!sink) return errors::Fail(errors::Error::New("no trace output"));
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultPeriod;
  sink_ = std::move(sink);
  period_ = period;
  samples_ = 0;
  stop_ = false;
  start_ = std::chrono::steady_clock::now();
  // The header goes out before the thread starts, so the sink is not called from two threads and
  // the first sample comes after it.
  sink_(Sprintf("vexo-trace 1\nclk_tck %d\nperiod_ns %d\n", static_cast<int64_t>(::sysconf(_SC_CLK_TCK)),
                static_cast<int64_t>(period_.count())));
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void ExecutionTracer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // After the join no sample can follow, so samples_ is final and the trailer is the last text the
  // sink gets.
  thread_.join();
  auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  sink_(Sprintf("E %d %d\n", static_cast<int64_t>(t.count()), samples_));
  sink_ = nullptr;
}

void ExecutionTracer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Sampling runs without the lock, so Stop can set the flag meanwhile. The wait then checks the
    // flag first and returns at once instead of sleeping a full period.
    lock.unlock();
    Sample();
    lock.lock();
    cv_.wait_for(lock, period_, [this] { return stop_; });
  }
}

void ExecutionTracer::Sample() {
  auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return;
  std::string out, line, name;
  std::vector<std::string_view> f;
  while (dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] == '.') continue;
    std::string tid = ent->d_name;
    if (!ReadSmallFile("/proc/self/task/" + tid + "/stat", line)) continue;  // thread ended meanwhile
    if (!ParseStat(line, name, f)) continue;
    // After the id come state, utime, stime, minflt and majflt, with the name last as it may hold
    // spaces.
    out += Sprintf("S %d %s %s %s %s %s %s %s\n", static_cast<int64_t>(t.count()), tid, f[0], f[11], f[12], f[7],
                   f[9], name);
    samples_++;
  }
  ::closedir(dir);
  if (!out.empty()) sink_(out);
}

ExecutionTracer& GlobalTracer() {
  static ExecutionTracer tracer;
  return tracer;
}

}  // namespace vexo::cmd
