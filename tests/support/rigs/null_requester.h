// A camera requester for tests whose code under test is handed one but must not
// call the camera: every request fails as a camera that is not there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::rigs {

class NullRequester : public devicerequester::Requester {
 public:
  devicerequester::Reply Request(const Context&, std::string_view, std::string_view,
                                 const std::optional<devicerequester::Body>&, const devicerequester::Target&,
                                 const devicerequester::RequestOptions&) override {
    return {0, errors::Error::New("no camera")};
  }
  std::string URL(const std::vector<std::string>&) const override { return ""; }
};

}  // namespace vexo::rigs
