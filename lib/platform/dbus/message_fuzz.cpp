// Any bytes as what the bus sends on a connection: messages are cut from the
// stream and read one after another as a call waiting for its reply reads them,
// until the stream ends or a message is refused. Nothing may crash or read
// outside a message, and a reply's text lies within its message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/platform/dbus/dbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (true) {
    auto len = vexo::dbus::detail::MessageLength(in);
    if (!len || *len == 0 || in.size() < *len) return 0;
    // Copied, so that a read past the message's end is seen.
    const std::string message(in.substr(0, *len));
    auto m = vexo::dbus::detail::ParseMessage(message);
    if (!m) return 0;
    if (m->first_text.size() > message.size() || m->error_name.size() > message.size()) __builtin_trap();
    in.remove_prefix(*len);
  }
}
