/*
 * Tests the profiling endpoint's routing and answers by calling the handler directly with a built
 * request and a recorder in place of a connection. Serve hands every request a context that has
 * already ended, so the waits in the timed handlers cost nothing while their start, stop and
 * answer steps still run.
 */
#include "src/cmd/profiling_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lib/platform/context/context.h"
#include "tests/support/response_recorder.h"

namespace vexo::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Recorder = support::ResponseRecorder;

Recorder Serve(const std::string& method, const std::string& target, std::string body = {}) {
  http::Request req;
  req.method = method;
  req.url = http::URL::Parse(target).value();
  req.body = std::move(body);
  // An ended request context makes the timed profiles return at once.
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  req.ctx = ctx;
  Recorder w;
  ProfilingHandler()(w, req);
  return w;
}

TEST(ProfilingHandler, ServesExactlyTheFivePathsUnderAnyMethod) {
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    for (const std::string path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile?seconds=1",
                                   "/debug/pprof/symbol", "/debug/pprof/trace?seconds=0.01"}) {
      // The profile path gives 200 only where the CPU profiler's library can be loaded; otherwise
      // the handler answers 500 and the message shows why.
      Recorder w = Serve(method, path);
      EXPECT_EQ(w.status, 200) << method << " " << path << ": " << w.body;
    }
  }
  // Near misses: a missing or extra slash must not be normalised into a served path.
  for (const std::string path : {"/debug/pprof", "/debug/pprof/heap", "/debug/pprof/cmdline/", "/",
                                 "/debug/pprof//cmdline", "/debug/pprof/index"}) {
    Recorder w = Serve("GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
}

TEST(ProfilingHandler, Answers) {
  Recorder index = Serve("GET", "/debug/pprof/");
  EXPECT_THAT(index.header.Get("Content-Type"), StartsWith("text/html"));
  for (const char* link : {"cmdline", "profile", "symbol", "trace"}) EXPECT_THAT(index.body, HasSubstr(link));

  // The process's own arguments, NUL-joined with no trailing NUL, whatever
  // the executable is called.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(want.back(), '\0');
  want.pop_back();
  Recorder cmdline = Serve("GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.body, want);

  Recorder profile = Serve("GET", "/debug/pprof/profile?seconds=5");
  EXPECT_EQ(profile.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(profile.header.Get("Content-Disposition"), "attachment; filename=\"profile\"");

  // "x" is not a number, so the default of one second applies. The tracer writes its header on
  // starting, so it is there even though the wait ends at once.
  Recorder trace = Serve("GET", "/debug/pprof/trace?seconds=x");
  EXPECT_EQ(trace.header.Get("Content-Disposition"), "attachment; filename=\"trace\"");
  EXPECT_THAT(trace.body, StartsWith("vexo-trace 1\n"));

  // A known function of the C library resolves; nonsense words are skipped.
  const auto pc = reinterpret_cast<uintptr_t>(&::malloc);
  const std::string hex = "0x" + [pc] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(pc));
    return std::string(buf);
  }();
  // "zz" has no digits and "0" is a null address, so only the middle word gets a line.
  Recorder sym = Serve("POST", "/debug/pprof/symbol", "zz+" + hex + "+0");
  EXPECT_THAT(sym.body, StartsWith("num_symbols: 1\n"));
  // malloc is not a mangled C++ name, so this also covers the fallback to the raw symbol name.
  EXPECT_THAT(sym.body, HasSubstr(hex + " malloc\n"));
  // With no addresses the count line still comes, which is how a client learns that symbols are
  // available.
  EXPECT_EQ(Serve("GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
}

}  // namespace
}  // namespace vexo::cmd
