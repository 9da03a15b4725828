// Any bytes as the settings document the cloud sends (the body of a settings
// write): decoded as the route decodes it and read into a capability document.
// A document that reads must read back the same from its own JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/httplib/network/json_decode.h"
#include "src/interface/capabilities/capabilities.h"

using namespace vexo::capabilities;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = vexo::network::DecodeJSON<nlohmann::ordered_json>(body);
  if (!value) return 0;
  auto doc = FromJSON(*value);
  if (!doc) return 0;
  auto again = FromJSON(ToJSON(*doc));
  if (!again || !(*again == *doc)) __builtin_trap();
  return 0;
}
