/*
 * Serves diagnostics of the running process over HTTP: the command line, a CPU profile, a sampled
 * thread trace and symbol names for program counters. The timed handlers hold their request for
 * the asked number of seconds, or until its context ends, and write the answer only once the whole
 * result is in memory, so a failure on the way can still get its own status. CPU profiles share
 * one process-wide mutex because the profiler runs one at a time, while each trace request has a
 * tracer of its own. Started servers are kept in a static list that is never freed.
 */
#include "src/cmd/profiling_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/server.h"
#include "src/cmd/profiling.h"
#include "src/logger/logger.h"

namespace vexo::cmd {

namespace {

// Ends an answer with a plain-text failure, as the profiling handlers report them.
void ServeError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  // Drops an attachment header set earlier, so the failure is shown as text and not saved as a
  // file.
  w.Headers().Del("Content-Disposition");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// Callers use this only after the result is in hand; until then a failure goes out through
// ServeError.
void StartAttachment(http::ResponseWriter& w, std::string_view name) {
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Disposition", Sprintf("attachment; filename=\"%s\"", name));
}

// seconds as a whole number; anything not positive or not a number gives def.
int64_t SecondsParam(const http::Request& req, int64_t def) {
  std::string s = req.url.Query().Get("seconds");
  if (s.empty()) return def;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // The whole value has to parse: "30" gives 30, while "30s" stops at the s and "-5" is not
  // positive, so both give def.
  if (end == s.c_str() || *end != '\0' || v <= 0) return def;
  return v;
}

double FloatSecondsParam(const http::Request& req, double def) {
  std::string s = req.url.Query().Get("seconds");
  if (s.empty()) return def;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Written as !(v > 0) and not v <= 0, because strtod accepts "nan" and every comparison with it
  // is false; this form sends it to def too.
  if (end == s.c_str() || *end != '\0' || !(v > 0)) return def;
  return v;
}

void Index(http::ResponseWriter& w, http::Request&) {
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n<p>Profiles:</p>\n"
      "<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: The command line invocation of the current program.</li>\n"
      "<li><a href=\"profile\">profile</a>: CPU profile (gperftools format). Add ?seconds=N (default 30).</li>\n"
      "<li><a href=\"symbol\">symbol</a>: Looks up the program counters listed in the request "
      "(\"0x1234+0x5678\"), one name per line.</li>\n"
      "<li><a href=\"trace\">trace</a>: Sampled per-thread execution trace. Add ?seconds=N (default 1).</li>\n"
      "</ul>\n</body>\n</html>\n");
}

void Cmdline(http::ResponseWriter& w, http::Request&) {
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  auto text = files::ReadFile("/proc/self/cmdline");
  // A failed read is answered as an empty command line, not as an error.
  std::string args = text ? *text : std::string();
  if (!args.empty() && args.back() == '\0') args.pop_back();  // arguments joined by NUL, no trailing one
  (void)w.Write(args);
}

std::mutex& CPUProfileMutex() {
  static std::mutex mu;
  return mu;
}

void Profile(http::ResponseWriter& w, http::Request& req) {
  const int64_t sec = SecondsParam(req, 30);
  // Trying the lock, not waiting for it, answers a second request at once instead of queueing it
  // behind a profile of many seconds. The lock is held until the handler returns;
  // CPUProfileRunning also catches a profile that was started without this mutex.
  std::unique_lock<std::mutex> lock(CPUProfileMutex(), std::try_to_lock);
  if (!lock.owns_lock() || CPUProfileRunning()) {
    ServeError(w, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  // mkstemp writes the chosen name over the X's, so this has to be a writable array. Only the name
  // is needed, since the profiler takes a path, and the descriptor is closed straight away.
  char tmpl[] = "/tmp/vexo-cpu-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) {
    ServeError(w, 500, "Could not enable CPU profiling: no temporary file\n");
    return;
  }
  ::close(fd);
  const std::string path = tmpl;
  if (auto started = StartCPUProfile(path); !started) {
    ::unlink(path.c_str());
    ServeError(w, 500, "Could not enable CPU profiling: " + started.error().What() + "\n");
    return;
  }
  // Returns early when the request's context ends; the profile is then still stopped and its file
  // removed.
  req.ctx.WaitFor(std::chrono::seconds(sec));
  // Has to come before the read: the profiler completes the file only when it stops.
  StopCPUProfile();
  // The file is removed before the result is checked, so a failed read leaves nothing behind in
  // /tmp.
  auto data = files::ReadFile(path);
  ::unlink(path.c_str());
  if (!data) {
    ServeError(w, 500, "Could not read CPU profile: " + data.error().What() + "\n");
    return;
  }
  StartAttachment(w, "profile");
  (void)w.Write(*data);
}

void Trace(http::ResponseWriter& w, http::Request& req) {
  const double sec = FloatSecondsParam(req, 1);
  // The sink holds its own references to the buffer and its mutex, as it is called both from
  // Start, for the header, and from the sampling thread.
  auto mu = std::make_shared<std::mutex>();
  auto out = std::make_shared<std::string>();
  ExecutionTracer tracer;
  auto started = tracer.Start([mu, out](std::string_view s) {
    std::lock_guard<std::mutex> lock(*mu);
    out->append(s);
  });
  if (!started) {
    ServeError(w, 500, "Could not enable tracing: " + started.error().What() + "\n");
    return;
  }
  // Goes through a double so that fractions count: 0.01 becomes 10,000,000 ns.
  req.ctx.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sec)));
  // Stop writes the trailer and waits for the sampling thread, so the buffer is complete when it
  // is sent below.
  tracer.Stop();
  StartAttachment(w, "trace");
  std::lock_guard<std::mutex> lock(*mu);
  (void)w.Write(*out);
}

// Program counters in, "0x<pc> <name>" lines out, after the "num_symbols: 1" line
// that tells the profiler symbols are available. Addresses come from the query of
// a GET or the body of a POST, separated by "+".
void Symbol(http::ResponseWriter& w, http::Request& req) {
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  std::string out = "num_symbols: 1\n";
  // The raw query is used because decoding it as a form would turn the "+" separators into spaces.
  const std::string input = req.method == "POST" ? req.body : req.url.raw_query;
  size_t start = 0;
  // Empty input or a trailing "+" yields one empty last word, which counts as 0 and is skipped.
  // The loop ends when no further "+" is found.
  while (start <= input.size()) {
    size_t plus = input.find('+', start);
    std::string word = input.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    char* end = nullptr;
    // Base 0 takes the base from the prefix: 0x for hexadecimal, a leading 0 for octal, otherwise
    // decimal.
    unsigned long long pc = word.empty() ? 0 : std::strtoull(word.c_str(), &end, 0);
    if (pc != 0 && end != nullptr && *end == '\0') {
      Dl_info info{};
      // dladdr can find the containing object without a matching symbol; the name is then null and
      // the address gets no line.
      if (::dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Demangling fails for plain C names such as malloc, and the name is then printed as it
        // stands. A demangled name is allocated with malloc, hence the free below, which accepts
        // null.
        out += Sprintf("0x%x %s\n", static_cast<uint64_t>(pc), status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
      }
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  (void)w.Write(out);
}

}  // namespace

http::Handler ProfilingHandler() {
  return [](http::ResponseWriter& w, http::Request& req) {
    const std::string& path = req.url.path;
    if (path == "/debug/pprof/") return Index(w, req);
    if (path == "/debug/pprof/cmdline") return Cmdline(w, req);
    if (path == "/debug/pprof/profile") return Profile(w, req);
    if (path == "/debug/pprof/symbol") return Symbol(w, req);
    if (path == "/debug/pprof/trace") return Trace(w, req);
    http::Error(w, "404 page not found", 404);
  };
}

void StartProfilingServer(const std::string& addr) {
  logger::Debug("starting profiling server on :6060");
  http::ServerOptions opts;
  opts.addr = addr;
  opts.handler = ProfilingHandler();
  opts.read_timeout = std::chrono::seconds(10);
  // Serves until the process ends, so it is never destroyed (and stays reachable).
  static auto* servers = new std::vector<std::unique_ptr<http::Server>>();
  // Guards the list, since two calls may append at once.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // Held by pointer, so that growing the list does not move a server already running.
  servers->push_back(std::make_unique<http::Server>(std::move(opts)));
  (void)servers->back()->Start();  // a failure to listen is not reported
}

}  // namespace vexo::cmd
