// HTTP/1.1 messages as bytes: the tunnel carries one serialized request or
// response per frame. Parsing reads one message from the start of a buffer;
// serialising writes one whole message with an exact Content-Length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::httpwire {

// Largest header block and body accepted by the parsers (a tunnel message is
// itself limited to 16 MiB, so nothing legitimate is cut).
inline constexpr uint64_t kMaxHeaderBytes = 16u << 20;
inline constexpr uint64_t kMaxBodyBytes = 16u << 20;

// Reads one request. The body is what Content-Length or chunked coding frames;
// bytes after the message are ignored. Errors: "EOF" for empty input,
// "unexpected EOF" when the input ends inside the message, else the parser's or
// the URL parser's text. The Host header becomes `host` and leaves the header map.
Result<http::Request> ParseRequest(std::string_view data);
// The same into a request made by the caller (a default one), so that it need not
// be moved; what req holds after a failure is unspecified.
Result<void> ParseRequestInto(std::string_view data, http::Request& req);

// Reads one response; without a length the body runs to the end of the input.
Result<http::Response> ParseResponse(std::string_view data);

// A single header line is limited to just under 64 KiB (the header store's
// offsets are 16-bit); a longer one fails parsing and serialising.
//
// A request as a client would send it ("Host" from req.host or the URL); empty
// when it cannot be written.
std::string SerializeRequest(const http::Request& req);

// "HTTP/1.1 <code> <reason>", the header lines, then the body. Content-Length is
// always the body's length (any such entry in `header`, and Transfer-Encoding and
// Trailer, are left out); an empty body carries "Content-Length: 0" except for
// 1xx, 204 and 304 answers, which carry neither a length nor a body.
Result<std::string> SerializeResponse(int status, const http::Header& header, std::string_view body);
// The same bytes appended to out (out is left as it was when it fails).
Result<void> AppendResponse(std::string& out, int status, const http::Header& header, std::string_view body);

// The two readers behind ParseRequestInto, apart, for the differential fuzz
// target that checks they agree. ParsePlainRequest reads the common plain form
// alone (false: left to the other, req possibly written to); ParseAnyRequest is
// Beast's parser and reads everything.
namespace detail {
bool ParsePlainRequest(std::string_view data, http::Request& req);
Result<void> ParseAnyRequest(std::string_view data, http::Request& req);
}  // namespace detail

}  // namespace vexo::httpwire
