// Any bytes as the settings document the cloud sends (the body of a settings
// write): decoded as the route decodes it, read into a capability document, and
// its channels resolved against a small channel directory. A document that reads
// must read back the same from its own JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/httplib/network/json_decode.h"
#include "src/interface/capabilities/capabilities.h"

namespace {

using namespace vexo::capabilities;

class Directory : public ChannelDirectory {
 public:
  std::optional<std::string> OnDeviceIDOfDMSChannel(const std::string& id) const override {
    if (id == "ch-1") return "I1";
    if (id == "ch-0") return "I0";
    return std::nullopt;
  }
  std::optional<std::string> PrimaryOnDeviceID() const override { return "I0"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = vexo::network::DecodeJSON<nlohmann::ordered_json>(body);
  if (!value) return 0;
  auto doc = FromJSON(*value);
  if (!doc) return 0;
  auto again = FromJSON(ToJSON(*doc));
  if (!again || !(*again == *doc)) __builtin_trap();
  Directory dir;
  for (const auto& ch : doc->Channels) (void)ch.GetImageSourceID(dir);
  (void)doc->AffectedChannels(dir);
  (void)doc->AffectedChannels(dir);
  return 0;
}
