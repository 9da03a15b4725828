// Any bytes as one received tunnel message: parsing must fail cleanly or give a
// request, never crash or read outside the message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/wstunnel/request/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  vexo::request::Parser p;
  auto f = p.Parse(msg);
  if (f) {
    // A parsed frame had a header that fitted the limit.
    size_t n = size >= 2 ? (static_cast<size_t>(data[0]) << 8 | data[1]) : 0;
    if (n + 2 > vexo::request::kMaxHeaderBytes) __builtin_trap();
    if (f->header.Type == "data" && f->request.body.size() > size) __builtin_trap();
  }
  return 0;
}
