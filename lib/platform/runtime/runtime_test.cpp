#include "lib/platform/runtime/stop.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace vexo::runtime {
namespace {

using namespace std::chrono_literals;

int ThreadsNamed(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char comm[64] = {0};
      if (FILE* f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
        if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
        fclose(f);
      }
      n += name + "\n" == comm;
    }
    closedir(d);
  }
  return n;
}

// Stop lets what was posted before it run, then ends the runtime's threads; what
// is posted afterwards never runs.
TEST(RuntimeTest, StopRunsWhatWasPostedThenJoinsItsThreads) {
  Runtime rt(RuntimeOptions{2, "rt-stop-test"});
  // The threads name themselves as they start.
  support::Eventually([] { return ThreadsNamed("rt-stop-test") >= 2; });
  EXPECT_EQ(ThreadsNamed("rt-stop-test"), 2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; i++) {
    rt.Post([&ran] {
      std::this_thread::sleep_for(1ms);
      ran++;
    });
  }
  Stop(rt);
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(ThreadsNamed("rt-stop-test"), 0);
  rt.Post([&ran] { ran++; });
  Stop(rt);  // again: nothing to do
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 100);
}

// A handler may hold a runtime's last reference (a connection's last handler
// that holds its runtime): the runtime then goes on its own thread, inside that
// handler, and its loop must outlive the handler. Its threads end by themselves.
TEST(RuntimeTest, TheLastReferenceMayGoInAHandlerOnItsOwnThread) {
  for (int round = 0; round < 20; ++round) {
    auto rt = std::make_shared<Runtime>(RuntimeOptions{2, "rt-self-test"});
    Runtime* raw = rt.get();
    std::promise<void> released;
    raw->Post([rt = std::move(rt), &released]() mutable {
      rt.reset();
      released.set_value();
    });
    released.get_future().wait();
  }
  support::Eventually([] { return ThreadsNamed("rt-self-test") == 0; });
  EXPECT_EQ(ThreadsNamed("rt-self-test"), 0);
}

}  // namespace
}  // namespace vexo::runtime
