/*
 * Eight threads publish at once through one CapabilitiesPublisher, while counters shared by the
 * builders and the fake post record how many of them run together and how many posts are made.
 */
#include "src/application/events/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vexo::events {
namespace {

TEST(CapabilitiesPublisher, SerialisesReadAndPostAndPostsOnlyWhenAsked) {
  std::atomic<int> inFlight{0}, most{0}, posts{0};
  auto enter = [&] {
    int n = ++inFlight;
    // Raises most to n unless it is already that high; a failed exchange reloads m, so the loop
    // compares again.
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  };
  CapabilitiesPublisher pub([&](const Context&, const capabilities::DeviceCapabilityRequest&,
                                const utils::RetryConfig&) -> Result<void> {
    enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++posts;
    --inFlight;
    return errors::Ok();
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = pub.Publish(Context::Background(), PublishRetryConfig(),
                           [&, i]() -> Result<std::pair<capabilities::DeviceCapabilityRequest, bool>> {
                             enter();
                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             --inFlight;
                             // Thread 7 stands for a failed read: its error must come back and no
                             // post follow.
                             if (i == 7) return errors::Fail(Error::New("read failed"));
                             return std::make_pair(capabilities::DeviceCapabilityRequest{}, i % 2 == 0);
                           });
      EXPECT_EQ(bool(r), i != 7);
      if (i == 7) { EXPECT_EQ(r.error().What(), "read failed"); }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);  // no builder or post ever overlapped another
  // Threads 0, 2, 4 and 6 ask for the post; 1, 3 and 5 decline it.
  EXPECT_EQ(posts.load(), 4);
}

}  // namespace
}  // namespace vexo::events
