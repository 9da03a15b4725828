/*
 * Runs a builder and the post of its document as one step under a mutex, and supplies the retry
 * settings for that post.
 */
#include "src/application/events/publisher.h"

namespace vexo::events {

Result<void> CapabilitiesPublisher::Publish(const Context& ctx, const utils::RetryConfig& rc, const Builder& build) {
  // Held through the post's retries too, so a slow push makes the others wait.
  std::lock_guard l(mu_);
  auto built = build();
  if (!built) return errors::Fail(built.error());
  if (!built->second) return errors::Ok();
  return dms_(ctx, built->first, rc);
}

utils::RetryConfig PublishRetryConfig() {
  return utils::RetryConfig{.MaxRetries = 30,
                            .RetryDelay = std::chrono::seconds(1),
                            .RetryableErrors = {"connection reset by peer", "context deadline exceeded"},
                            .Timeout = std::chrono::seconds(30)};
}

}  // namespace vexo::events
