// The response writer of one tunnelled request: every Write, WriteHeader or
// FullWrite call becomes one complete answer frame with the request's "id" and
// "msg", handed to the tunnel's writer through a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/wstunnel/request/request.h"
#include "lib/platform/logging/logging.h"

namespace vexo::response {

// The header of an answer frame: {"id":42,"msg":"data"}.
struct Header {
  int64_t ID = 0;
  std::string Type;
};

// Hands one finished frame to the tunnel's writer; returns once the writer has
// taken it, or fails.
using ReplyCallback = std::function<Result<void>(const Context& ctx, std::string frame)>;

// The name in the "Server" header: the base name of the path the program was
// started by. Defaults to "vexo".
void SetProgramName(std::string_view argv0);
std::string ProgramName();

// The legacy live-view status bodies.
inline constexpr std::string_view kLegacyOK = "{\"live_status\": 2001}";
inline constexpr std::string_view kLegacyFailed = "{\"live_status\": 4000}";

// Builds one answer frame. For "data" frames the required headers ("Date",
// "Server", "Connection") are added to `header` when missing, so later frames of
// the same writer carry the same values.
Result<std::string> WireFormat(const request::Header& req, int status, http::Header& header, std::string_view body);

class WSSResponseWriter : public http::ResponseWriter, public http::FullWriter {
 public:
  WSSResponseWriter(request::Header requestID, ReplyCallback replyCallback, Context ctx, logging::LoggerPtr log);

  http::Header& Headers() override { return httpHeaders_; }
  // One frame: status 200 and these bytes. Returns len(data).
  Result<size_t> Write(std::string_view data) override;
  // One frame: this status and an empty body. Failures are logged.
  void WriteHeader(int status) override;
  // One frame: this status and body. Returns the length of the whole frame.
  Result<size_t> FullWrite(int status, std::string_view body) override;

 private:
  request::Header requestID_;
  ReplyCallback replyCallback_;
  Context ctx_;
  http::Header httpHeaders_;
  logging::LoggerPtr log_;
};

// The tunnel writer behind w, or "not of WSSResponseWriter type".
Result<WSSResponseWriter*> Convert(http::ResponseWriter& w);

}  // namespace vexo::response
