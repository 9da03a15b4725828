// Fuzzes the decoding of event messages and the address extraction that follows
// it: any bytes give a record or an error, never a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/application/events/axis/event_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto ev = vexo::axis::ParseEventResponse(bytes);
  if (ev) {
    auto addr = vexo::axis::ExtractIPAddressFromEvent(&ev->Notification);
    (void)addr;
  }
  return 0;
}
