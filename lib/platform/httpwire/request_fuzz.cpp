// Any bytes as a tunnelled HTTP request. A request that parses must serialise
// back to bytes that parse to the same method, target and body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/platform/httpwire/httpwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = vexo::httpwire::ParseRequest(in);
  if (!r) return 0;
  std::string again = vexo::httpwire::SerializeRequest(*r);
  if (again.empty()) return 0;
  auto back = vexo::httpwire::ParseRequest(again);
  if (!back) __builtin_trap();
  if (back->method != r->method || back->request_uri != r->request_uri || back->body != r->body) __builtin_trap();
  // Answers with the request's header lines serialise too.
  (void)vexo::httpwire::SerializeResponse(200, r->header, r->body);
  return 0;
}
