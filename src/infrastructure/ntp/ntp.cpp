/*
 * Reads and sets the camera's NTP client configuration by posting small JSON bodies through the
 * requester. Each call names its method in the body and has the answer decoded into a local struct
 * by the from_json overloads here. Failures of the exchange itself come back in the reply, while
 * the set call also looks at the error member inside a decoded answer.
 */
#include "src/infrastructure/ntp/ntp.h"

#include <algorithm>

#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/camlib/vapix/json_api.h"
#include "lib/platform/gojson/fields.h"

namespace vexo::ntp {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The members of the getNTPInfo answer that are used.
struct NTPInfoResponse {
  std::string serversSource;
  std::vector<std::string> staticServers;
  std::vector<std::string> advertisedServers;
  bool synced = false;
};
// Walks data, then client, with a reader for each level, so that a mismatch is reported with its
// full path, such as NTPInfoResponse.data.client.staticServers. A level that yields no object
// leaves the fields below it at their defaults.
void from_json(const json& j, NTPInfoResponse& r) {
  gojson::FieldReader top("NTPInfoResponse.");
  if (top.Whole(j, "ntp.NTPInfoResponse")) {
    if (const json* data = top.Object(j, "data", "ntp.NTPInfoData")) {
      gojson::FieldReader inData = top.In("data");
      if (const json* client = inData.Object(*data, "client", "ntp.NTPClientInfo")) {
        gojson::FieldReader inClient = inData.In("client");
        inClient.Text(*client, "serversSource", r.serversSource);
        inClient.Texts(*client, "staticServers", r.staticServers);
        inClient.Texts(*client, "advertisedServers", r.advertisedServers);
        inClient.Bool(*client, "synced", r.synced);
      }
    }
  }
  // A mismatch noted on the way is thrown only here; the requester turns it into a decoding error.
  top.ThrowIfFailed();
}

// The answer of the set method: its error member.
struct Response {
  vapix::APIError error;
};
void from_json(const json& j, Response& r) {
  gojson::FieldReader top("Response.");
  if (top.Whole(j, "ntp.Response")) vapix::ReadAPIError(top, j, "ntp.APIError", r.error);
  top.ThrowIfFailed();
}

ordered_json List(const std::optional<std::vector<std::string>>& v) {
  // nullopt becomes null, while an empty list becomes []. The explicit array() below matters for
  // that, since a default-constructed JSON value is null.
  if (!v) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

}  // namespace

errors::Result<std::pair<std::vector<std::string>, bool>> GetNTPServersAndSync(const Context& ctx,
                                                                               devicerequester::Requester& req) {
  // ordered_json keeps the members in the order they are added, which fixes the bytes that are
  // sent.
  ordered_json body;
  body["apiVersion"] = "1.0";
  body["context"] = "";
  body["method"] = "getNTPInfo";
  NTPInfoResponse answer;
  auto reply = req.Request(ctx, vapix::kNTP.Method, req.URL({std::string(vapix::kNTP.Path)}), interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer).OnlyStatus(200));
  if (reply.Err) {
    return errors::Fail(Errorf("failed to get NTP info via Vapix API [Code=%d]: %w", reply.Status, reply.Err));
  }
  std::string source = answer.serversSource;
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(source.begin(), source.end(), source.begin(), [](unsigned char c) { return std::tolower(c); });
  // Any source other than "dhcp", an empty one included, selects the static list.
  return std::make_pair(source == "dhcp" ? answer.advertisedServers : answer.staticServers, answer.synced);
}

errors::Result<void> SetNTPServers(const Context& ctx, devicerequester::Requester& req,
                                   const std::optional<std::vector<std::string>>& servers) {
  ordered_json params;
  params["enabled"] = true;
  params["serversSource"] = "static";
  params["staticServers"] = List(servers);
  ordered_json body;
  body["apiVersion"] = "1.0";
  body["method"] = "setNTPClientConfiguration";
  body["params"] = std::move(params);
  Response answer;
  auto reply = req.Request(ctx, vapix::kNTP.Method, req.URL({std::string(vapix::kNTP.Path)}), interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("failed to set ntp server configuration %w", reply.Err));
  // The camera can refuse the settings in an answer that decodes well. Either member is enough to
  // fail: code 0 with message "x" gives "0 - x".
  if (answer.error.code != 0 || !answer.error.message.empty()) {
    return errors::Fail(Errorf("server error setting ntp server: %v - %v", answer.error.code, answer.error.message));
  }
  return errors::Ok();
}

}  // namespace vexo::ntp
