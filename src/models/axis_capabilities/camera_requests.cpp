/*
 * Requests to a camera are sent here, and its answers are turned into text, decoded JSON or an
 * error. Parameter updates and JSON calls both go through sendRequest, which settles what counts
 * as success; decodeJSONAnswer is a separate step for the text it returns. Changing a stream
 * profile instead reads the current profile, lays the new settings over it and sends the result
 * back as one update.
 */
#include "src/models/axis_capabilities/camera_requests.h"

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/http/http.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/httperror/httperror.h"
#include "src/interface/options/options.h"
#include "src/models/axis_capabilities/document.h"
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

namespace opt = interface_options;

errors::Result<std::string> sendRequest(const Context& ctx, std::string_view method, devicerequester::Requester& req,
                                        const std::string& url, const std::optional<devicerequester::Body>& body,
                                        const devicerequester::RequestOptions& opts) {
  // Only 200 is a success here: the camera's other 2xx and 3xx answers carry no
  // parameter text. Every refused status reads as the camera's HTTP error.
  std::string text;
  devicerequester::Reply reply =
      req.Request(ctx, method, url, body, devicerequester::Target::Raw(&text).OnlyStatus(200), opts);
  // The status is looked at before the general error, so that the caller gets the camera's status
  // together with the text it answered. A reply of 200 can still fail below, when
  // errorFromResponse finds an error in its text.
  if (devicerequester::UnexpectedStatus(reply)) return errors::Fail(httperror::NewHTTPError(reply.Status, text));
  if (reply.Err) return errors::Fail(reply.Err);
  if (errors::Error e = errorFromResponse(text)) return errors::Fail(e);
  return text;
}

errors::Result<std::string> callJSONAPI(const Context& ctx, devicerequester::Requester& req, const JSONAPI& api,
                                        const char* method, const nlohmann::ordered_json& params) {
  nlohmann::ordered_json body{{"apiVersion", api.apiVersion}, {"method", method}};
  // A null params leaves the key out of the body, while an empty object is still sent. The ordered
  // JSON type keeps the keys in the order they are added.
  if (!params.is_null()) body["params"] = params;
  return sendRequest(ctx, api.op.Method, req, req.URL({std::string(api.op.Path)}), opt::JSON(body));
}

errors::Result<JSONAnswer> decodeJSONAnswer(const std::string& text) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value and is
  // reported as an ordinary error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return errors::Fail(Errorf("error during unmarshal: %v", errors::Error::New("invalid JSON")));
  if (!j.is_object()) return errors::Fail(Errorf("error during unmarshal: %v", gojson::ValueTypeError(j, "struct")));
  JSONAnswer out;
  gojson::FieldReader r;
  r.Text(j, "apiVersion", out.apiVersion);
  r.Text(j, "method", out.method);
  // The data is copied because j ends with this function. When no object is returned, out.data
  // keeps its initial value.
  if (const nlohmann::json* data = r.Object(j, "data", "struct")) out.data = *data;
  // The reader is asked once, after all fields, so an answer with a field of the wrong type is
  // refused as a whole.
  if (!r.ok()) return errors::Fail(Errorf("error during unmarshal: %v", r.Err()));
  return out;
}

// The setting's name serves as the query key: a name of "a.b" and a value of "5" are sent as
// action=update and a.b=5. The answer text is dropped on success, as sendRequest has already
// checked it for errors.
errors::Result<void> updateParamCGI(const WriteData& writeData, const std::string& name, const std::string& value) {
  auto r = sendRequest(writeData.ctx, vapix::kParam.Method, *writeData.req,
                       writeData.req->URL({std::string(vapix::kParam.Path)}), std::nullopt,
                       {opt::Query("action", "update"), opt::Query(name, value)});
  if (!r) return errors::Fail(Errorf("unable to write setting '%s', error: %v", name, r.error()));
  return errors::Ok();
}

// Nothing is sent to change the camera until every lookup has succeeded: the channel leads to its
// recording configuration, that to a profile name, and the name to the profile read from the
// camera. A failure at any of these steps returns an error with the profile left as it was.
errors::Result<void> updateStreamProfile(const WriteData& writeData, const std::map<std::string, std::string>& settings,
                                         const std::string& channel) {
  if (!writeData.defaultConfig) {
    return errors::Fail(errors::Error::New("unable to change profile, error: defaultConfig is nil"));
  }
  auto profiles = writeData.defaultConfig->GetProfileInfo(writeData.ctx, *writeData.req);
  if (!profiles) return errors::Fail(Errorf("unable to change profile, error: %v", profiles.error()));
  auto [rc, found] = RecordingConfigOf(writeData.recordingConfigs.get(), channel);
  if (!found) {
    return errors::Fail(Errorf("unable to change profile of channel '%s', error: profile does not exist", channel));
  }
  auto p = profiles->find(rc.RecordingProfileName);
  if (p == profiles->end()) {
    return errors::Fail(
        Errorf("unable to change profile '%s', error: profile does not exist", rc.RecordingProfileName));
  }
  auto params = http::Values::Parse(p->second.Parameters);
  if (!params) {
    return errors::Fail(Errorf("unable to parse profile '%s' params, error: %v", rc.RecordingProfileName,
                               params.error()));
  }
  // Given settings replace parameters of the same name, and the others stay. Parameters
  // "fps=15&resolution=640x480" with fps set to 25 keep their resolution.
  for (const auto& [k, v] : settings) params->Set(k, v);
  nlohmann::ordered_json profile;
  profile["name"] = rc.RecordingProfileName;
  // The description read earlier is sent back with the update, so that the request carries the
  // existing one along with the changed parameters.
  profile["description"] = p->second.Description;
  profile["parameters"] = params->Encode();
  nlohmann::ordered_json body;
  body["apiVersion"] = "1.0";
  body["method"] = "update";
  // The API takes a list of profiles, so the single changed one is wrapped in an array.
  body["params"]["streamProfile"] = nlohmann::ordered_json::array({profile});
  devicerequester::Reply reply = writeData.req->Request(
      writeData.ctx, vapix::kStreamProfile.Method, writeData.req->URL({std::string(vapix::kStreamProfile.Path)}),
      opt::JSON(body), devicerequester::Target{});
  if (reply.Err) {
    return errors::Fail(Errorf("failed to update profile '%s', error: %v", rc.RecordingProfileName, reply.Err));
  }
  return errors::Ok();
}

}  // namespace vexo::axis_capabilities
