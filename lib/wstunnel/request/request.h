// Frames from the cloud: a two-byte big-endian length, a JSON header of that
// length, then a serialized HTTP/1.1 request (or nothing, for the old live-view
// frames, whose request is built from the header alone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::request {

// Longest JSON header plus its two length bytes.
inline constexpr size_t kMaxHeaderBytes = 4096;

struct Header {
  int64_t ID = 0;         // "id"
  std::string Type;       // "msg"
  std::string ChannelID;  // "channel_id"
  std::string Action;     // "action"

  // Printed with field names: {ID:7 Type:live ChannelID:abc Action:3}
  std::string GoString() const;
  bool operator==(const Header&) const = default;
};

// Decodes a header into the record: unknown keys
// ignored, keys matched exactly or else case-insensitively, null leaves a field
// alone, a value of the wrong kind is an error.
Result<Header> DecodeHeader(std::string_view json);

struct Frame {
  Header header;
  http::Request request;
};

class Parser {
 public:
  Result<Frame> Parse(std::string_view message) const;
  // The same, with the request written into req (a default one) so that it need
  // not be moved; what req holds after a failure is unspecified.
  Result<Header> ParseInto(std::string_view message, http::Request& req) const;
};

// The request of an old live-view frame.
Result<http::Request> ConvertFromLegacyRequestFormat(const Header& h);

// The two decoders behind DecodeHeader, apart, for the differential fuzz target
// that checks they agree: the plain header alone (nullopt: left to the other), and
// every header through a JSON document.
namespace detail {
std::optional<Header> DecodePlainHeader(std::string_view json);
Result<Header> DecodeAnyHeader(std::string_view json);
}  // namespace detail

}  // namespace vexo::request
