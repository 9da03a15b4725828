/*
 * Fetches the camera's basic device information over VAPIX and converts it to and from JSON. The
 * requester with credentials is tried first, then the one without, and each try takes the same
 * path: post the request body, accept only a 200 answer, decode the text, fill the structure. One
 * field table drives both directions of the conversion, so reading and writing agree on the keys.
 * A decoded answer may still be incomplete; it is used only when model and version are both
 * present.
 */
#include "src/infrastructure/utils/device_info.h"

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "src/interface/options/options.h"

namespace vexo::utils {

namespace {

constexpr const char* kAuthBody = R"({"apiVersion":"1.3","method":"getAllProperties"})";
constexpr const char* kNoAuthBody = R"({"apiVersion":"1.3","method":"getAllUnrestrictedProperties"})";

// Ties a JSON key to a PropertyList member through a member pointer, so one loop can read or write
// the fields. omit_empty matters only when writing.
struct TextField {
  const char* key;
  std::string PropertyList::*field;
  bool omit_empty;
};

// The row order is the key order of the written JSON, since ordered_json keeps insertion order;
// moving a row changes the output text.
constexpr TextField kFields[] = {
    {"ProdNbr", &PropertyList::ProdNbr, false},
    {"HardwareID", &PropertyList::HardwareID, false},
    {"ProdFullName", &PropertyList::ProdFullName, false},
    {"Version", &PropertyList::Version, false},
    {"ProdType", &PropertyList::ProdType, false},
    {"Brand", &PropertyList::Brand, false},
    {"WebURL", &PropertyList::WebURL, false},
    {"ProdVariant", &PropertyList::ProdVariant, false},
    {"SerialNumber", &PropertyList::SerialNumber, false},
    {"ProdShortName", &PropertyList::ProdShortName, false},
    {"BuildDate", &PropertyList::BuildDate, false},
    {"Architecture", &PropertyList::Architecture, true},
    {"Soc", &PropertyList::Soc, true},
    {"SocSerialNumber", &PropertyList::SocSerialNumber, true},
};

}  // namespace

nlohmann::ordered_json ToJSON(const BasicDeviceInformation& info) {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  for (const auto& f : kFields) {
    const std::string& v = info.Data.propertyList.*f.field;
    if (f.omit_empty && v.empty()) continue;
    props[f.key] = v;
  }
  nlohmann::ordered_json j;
  j["apiVersion"] = info.APIVersion;
  // The double braces build an object with one key, not an array: nlohmann takes a list of pairs
  // that start with a string as an object.
  j["data"] = {{"propertyList", std::move(props)}};
  return j;
}

// Absent parts are no error: null, no data or no propertyList return what was filled so far, and
// judging completeness is left to the caller.
errors::Result<BasicDeviceInformation> BasicDeviceInformationFromJSON(const nlohmann::json& j) {
  BasicDeviceInformation info;
  if (j.is_null()) return info;
  if (!j.is_object()) return errors::Fail(gojson::ValueTypeError(j, "utils.BasicDeviceInformation"));
  gojson::FieldReader r("BasicDeviceInformation.");
  r.Text(j, "apiVersion", info.APIVersion);
  const nlohmann::json* data = r.Object(j, "data", "utils.Data");
  // The error test comes before the null test, so that a data key of the wrong type fails instead
  // of passing for an absent one.
  if (!r.ok()) return errors::Fail(r.Err());
  if (!data) return info;
  gojson::FieldReader inData("BasicDeviceInformation.data.");
  const nlohmann::json* props = inData.Object(*data, "propertyList", "utils.PropertyList");
  if (!inData.ok()) return errors::Fail(inData.Err());
  if (!props) return info;
  gojson::FieldReader inProps("BasicDeviceInformation.data.propertyList.");
  for (const auto& f : kFields) inProps.Text(*props, f.key, info.Data.propertyList.*f.field);
  if (!inProps.ok()) return errors::Fail(inProps.Err());
  return info;
}

bool IsOS11(const BasicDeviceInformation* info) {
  if (info == nullptr) return true;
  const std::string& v = info->Data.propertyList.Version;
  // The dot keeps a bare "11" out, and searching at position 0 only keeps "1.1.0" out, while
  // "11.11.73" matches.
  return v.empty() || v.rfind("11.", 0) == 0;
}

bool hasRequiredBasicDeviceInformation(const BasicDeviceInformation& info) {
  return !info.Data.propertyList.ProdNbr.empty() && !info.Data.propertyList.Version.empty();
}

errors::Result<BasicDeviceInformation> getBasicDeviceInformation(const Context& ctx, devicerequester::Requester* requester,
                                                                 const std::string& body) {
  if (requester == nullptr) return errors::Fail(errors::Error::New("requester is nil"));
  auto base = http::URL::Parse(requester->URL({}));
  if (!base) return errors::Fail(Errorf("failed to build path: %w", base.error()));
  const std::string url = base->JoinPath({std::string(vapix::kBasicDeviceInfo.Path)}).String();
  // The lambda holds its own copy of the body text, so the payload can be built whenever the
  // requester calls for it.
  interface_options::Body request_body([body]() -> errors::Result<interface_options::Payload> {
    interface_options::Payload p;
    p.data = body;
    p.content_type = "application/json";
    return p;
  });
  std::string answer;
  devicerequester::Reply reply =
      requester->Request(ctx, "POST", url, request_body, devicerequester::Target::Raw(&answer).OnlyStatus(200));
  // Tested before Err so that a request that could not be built gets its own wording.
  if (reply.Unbuilt) return errors::Fail(Errorf("failed to create request: %w", reply.Cause()));
  // A status other than 200 reads "unexpected status code %d" here too.
  if (reply.Err) return errors::Fail(Errorf("failed to get device basic information: %w", reply.Cause()));
  auto value = network::DecodeJSON(answer);
  if (!value) return errors::Fail(Errorf("failed to decode response body: %w", value.error()));
  auto info = BasicDeviceInformationFromJSON(*value);
  if (!info) return errors::Fail(Errorf("failed to decode response body: %w", info.error()));
  return info;
}

errors::Result<BasicDeviceInformation> GetBasicDeviceInformation(const Context& ctx,
                                                                 devicerequester::Requester* deviceRequester,
                                                                 devicerequester::Requester* noAuthRequester) {
  auto with_auth = getBasicDeviceInformation(ctx, deviceRequester, kAuthBody);
  // A successful call is not enough: an answer with an empty model or version falls through to the
  // requester without credentials.
  if (with_auth && hasRequiredBasicDeviceInformation(*with_auth)) return with_auth;
  auto without = getBasicDeviceInformation(ctx, noAuthRequester, kNoAuthBody);
  if (without && hasRequiredBasicDeviceInformation(*without)) return without;
  // An answer that arrived but was incomplete carries no error, so its place in this text reads
  // nil.
  return errors::Fail(Errorf("failed to get basic device information (auth err: %v, noAuth err: %v)",
                             errors::ErrOf(with_auth), errors::ErrOf(without)));
}

}  // namespace vexo::utils
