// The tunnel's fast readers against the general ones. The same bytes go through
// the plain request reader and Beast's parser, and through the plain JSON header
// decoder and the document decoder: whatever a fast reader accepts, the general
// one must accept as the same request (method, target, version, URL, headers in
// order, host, body, length) or the same header. What a fast reader leaves alone
// goes to the general one anyway, so it is no difference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "lib/platform/httpwire/httpwire.h"
#include "lib/wstunnel/request/request.h"

namespace {

using vexo::http::Request;

[[noreturn]] void Differ(const char* what) {
  std::fprintf(stderr, "fast and general readers differ: %s\n", what);
  __builtin_trap();
}

void SameRequest(const Request& a, const Request& b) {
  if (a.method != b.method) Differ("method");
  if (a.request_uri != b.request_uri) Differ("target");
  if (a.proto != b.proto) Differ("version");
  if (a.url.scheme != b.url.scheme || a.url.user != b.url.user || a.url.host != b.url.host ||
      a.url.path != b.url.path || a.url.raw_query != b.url.raw_query || a.url.fragment != b.url.fragment ||
      a.url.raw_path != b.url.raw_path) {
    Differ("URL");
  }
  if (a.header.Entries() != b.header.Entries()) Differ("headers");
  if (a.host != b.host) Differ("host");
  if (a.body != b.body) Differ("body");
  if (a.content_length != b.content_length) Differ("content length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Request fast;
  if (vexo::httpwire::detail::ParsePlainRequest(in, fast)) {
    Request general;
    if (!vexo::httpwire::detail::ParseAnyRequest(in, general)) Differ("the general parser refuses the request");
    SameRequest(fast, general);
  }

  if (auto plain = vexo::request::detail::DecodePlainHeader(in)) {
    auto any = vexo::request::detail::DecodeAnyHeader(in);
    if (!any) Differ("the general decoder refuses the header");
    if (!(*any == *plain)) Differ("header fields");
  }
  return 0;
}
