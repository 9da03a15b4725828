// The one path by which capability documents reach the cloud once the agent is
// online: every re-read and post of the capability services runs under one
// mutex, so two pushes never interleave.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/utils/retry.h"
#include "src/interface/capabilities/capabilities.h"

namespace vexo::events {

// Builds the document to push, and whether to push it at all.
using Builder = std::function<Result<std::pair<capabilities::DeviceCapabilityRequest, bool>>()>;
// The DMS client's capability post with its retries.
using PostFn = std::function<Result<void>(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                                          const utils::RetryConfig& rc)>;

class CapabilitiesPublisher {
 public:
  explicit CapabilitiesPublisher(PostFn dms) : dms_(std::move(dms)) {}
  // Runs the builder and, when it asks for it, the post, both under the mutex.
  // A builder's error comes back unchanged.
  Result<void> Publish(const Context& ctx, const utils::RetryConfig& rc, const Builder& build);

 private:
  std::mutex mu_;
  PostFn dms_;
};

// The post's retry settings of the capability services: 31 attempts a second
// apart, 30 s each, retried on a reset connection or a passed deadline.
utils::RetryConfig PublishRetryConfig();

}  // namespace vexo::events
