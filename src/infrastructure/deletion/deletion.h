// Resets the camera to its factory defaults through its factory-default API.
#pragma once

#include <memory>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::deletion {

class Deletion {
 public:
  explicit Deletion(std::shared_ptr<devicerequester::Requester> req) : req_(std::move(req)) {}
  // The camera's factory default (vapix::kFactoryDefault); the requester's error is the result.
  Result<void> FactoryDefault(const Context& ctx);

 private:
  std::shared_ptr<devicerequester::Requester> req_;
};

}  // namespace vexo::deletion
