/*
 * Asks the camera for its active media streams and turns the JSON answer into Stream records.
 * GetAllStreams posts one fixed body and has the requester decode the reply into a local Answer
 * through from_json. A reply that cannot be decoded comes back as a failed request, while a
 * readable reply with an error object becomes an API error.
 */
#include "src/infrastructure/streamstatus/streamstatus.h"

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/json_api.h"
#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "src/interface/options/options.h"

namespace vexo::streamstatus {

namespace {

using nlohmann::json;

// The answer of getAllStreams as far as it is used.
struct Answer {
  vapix::APIError error;
  std::vector<Stream> streams;
};

void from_json(const json& j, Answer& a) {
  // The prefix, together with In("data") below, builds the field path seen in decode errors, such
  // as getAllStreamsResponse.data.streams.source_port.
  gojson::FieldReader r("getAllStreamsResponse.");
  if (r.Whole(j, "streamstatus.getAllStreamsResponse")) {
    std::string apiVersion, method;
    r.Text(j, "apiVersion", apiVersion);
    r.Text(j, "method", method);
    if (const json* data = r.Object(j, "data", "streamstatus.getAllStreamsData")) {
      gojson::FieldReader inData = r.In("data");
      inData.Records(*data, "streams", "streamstatus.Stream", [&](gojson::FieldReader& in, const json& e) {
        // Each element starts from the defaults of Stream, so fields the camera leaves out stay
        // empty, zero or false.
        Stream s;
        in.Text(e, "destination_address", s.DestinationAddress);
        in.Int(e, "destination_port", s.DestinationPort);
        in.Text(e, "direction", s.Direction);
        in.Bool(e, "encrypted", s.Encrypted);
        in.Int(e, "id", s.ID);
        in.Text(e, "media", s.Media);
        in.Text(e, "mime", s.Mime);
        in.Bool(e, "multicast", s.Multicast);
        in.Text(e, "path", s.Path);
        in.Text(e, "source_address", s.SourceAddress);
        in.Int(e, "source_port", s.SourcePort);
        in.Text(e, "state", s.State);
        in.Text(e, "stream_protocol", s.StreamProtocol);
        in.Text(e, "transport_protocol", s.TransportProtocol);
        in.Text(e, "user_agent", s.UserAgent);
        a.streams.push_back(std::move(s));
      });
    }
    vapix::ReadAPIError(r, j, "streamstatus.apiError", a.error);
  }
  // Has to come last: the reader notes mismatches while the fields are read, and they surface only
  // here.
  r.ThrowIfFailed();
}

// Made once; encoded afresh for every request.
const interface_options::Body& RequestBody() {
  // ordered_json keeps apiVersion ahead of method in the body that is sent.
  static const interface_options::Body body =
      interface_options::JSON(nlohmann::ordered_json{{"apiVersion", "1.0"}, {"method", "getAllStreams"}});
  return body;
}

}  // namespace

errors::Result<std::vector<Stream>> GetAllStreams(const Context& ctx, devicerequester::Requester& req) {
  Answer answer;
  auto reply = req.Request(ctx, vapix::kStreamStatus.Method, req.URL({std::string(vapix::kStreamStatus.Path)}), RequestBody(),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("streamstatus getAllStreams request failed: %w", reply.Err));
  // An error object can arrive in a reply that succeeded as a request, so it needs its own check
  // after reply.Err.
  if (answer.error.present) {
    return errors::Fail(
        errors::Error::New(Sprintf("streamstatus API error %d: %s", answer.error.code, answer.error.message)));
  }
  // The streams are a member of a local, which a plain return would copy; hence the move.
  return std::move(answer.streams);
}

}  // namespace vexo::streamstatus
