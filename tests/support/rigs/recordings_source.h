// A recordings source for tests: every query is answered by the test's function.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/infrastructure/recordings/recordings.h"

namespace vexo::recordings {

class FakeSource : public Source {
 public:
  using Fn = std::function<errors::Result<std::vector<Recording>>(const Context& ctx, const Options& query)>;
  explicit FakeSource(Fn fn) : fn_(std::move(fn)) {}
  errors::Result<std::vector<Recording>> List(const Context& ctx, devicerequester::Requester&,
                                              const Options& query) override {
    return fn_(ctx, query);
  }

 private:
  Fn fn_;
};

// The one recording of a list with this status and end time.
inline std::vector<Recording> OneRecording(std::string status, int64_t endTime) {
  Recording r;
  r.Status = std::move(status);
  r.EndTime = endTime;
  return {r};
}

}  // namespace vexo::recordings
