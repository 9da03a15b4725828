// The camera's list of active media streams (its stream status API).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::streamstatus {

// One active stream as the camera reports it.
struct Stream {
  std::string DestinationAddress;  // "destination_address"
  int64_t DestinationPort = 0;     // "destination_port"
  std::string Direction;           // "direction"
  bool Encrypted = false;          // "encrypted"
  int64_t ID = 0;                  // "id"
  std::string Media;               // "media"
  std::string Mime;                // "mime"
  bool Multicast = false;          // "multicast"
  std::string Path;                // "path"
  std::string SourceAddress;       // "source_address"
  int64_t SourcePort = 0;          // "source_port"
  std::string State;               // "state"
  std::string StreamProtocol;      // "stream_protocol"
  std::string TransportProtocol;   // "transport_protocol"
  std::string UserAgent;           // "user_agent"
  bool operator==(const Stream&) const = default;
};

// The active streams. A failed request is "streamstatus getAllStreams request
// failed: %w" (the camera's HTTP error stays the cause, so a 404 can be told
// apart); an error object in the answer "streamstatus API error %d: %s".
errors::Result<std::vector<Stream>> GetAllStreams(const Context& ctx, devicerequester::Requester& req);

}  // namespace vexo::streamstatus
