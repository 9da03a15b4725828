/*
 * Sends JSON requests to the camera's network settings API and turns the replies into results.
 * Both calls build a body naming the API method and have the reply decoded into a Response by
 * from_json. They then check in the same order: unexpected status, then a transport or decoding
 * error, then an error inside the answer itself. A result comes back only when all three checks
 * pass, and nothing is kept between calls.
 */
#include "src/infrastructure/dns/dns.h"

#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/camlib/vapix/json_api.h"
#include "lib/platform/gojson/fields.h"

namespace vexo::dns {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The answer of both methods as far as it is used: the error member and, for
// getNetworkInfo, the resolver's static name servers.
struct Response {
  // Keeps its defaults when the answer holds no error member, which the callers read as success.
  vapix::APIError error;
  std::vector<std::string> staticNameServers;
};
void from_json(const json& j, Response& r) {
  // The prefix starts the field path in decoding errors, such as "Response.data.system".
  gojson::FieldReader top("Response.");
  if (top.Whole(j, "dns.Response")) {
    vapix::ReadAPIError(top, j, "dns.APIError", r.error);
    // data.system.resolver.staticNameServers; each level an object when present.
    const json* at = &j;
    gojson::FieldReader in = top;
    for (auto [level, type] : {std::pair{"data", "dns.NetworkInfo"}, std::pair{"system", "dns.SystemInfo"},
                               std::pair{"resolver", "dns.ResolverInfo"}}) {
      // Object gives null for a level that is absent or of the wrong type, and the walk stops
      // there. An absent level thus leaves the list empty, while a wrong type is raised by
      // ThrowIfFailed at the end.
      at = in.Object(*at, level, type);
      if (!at) break;
      in = in.In(level);
    }
    if (at) in.Texts(*at, "staticNameServers", r.staticNameServers);
  }
  top.ThrowIfFailed();
}

}  // namespace

errors::Result<void> SetDNSServer(const Context& ctx, devicerequester::Requester& req,
                                  const std::optional<std::vector<std::string>>& servers) {
  // The ordered type keeps keys in the order they are set, so the body's text is the same on every
  // call.
  ordered_json params;
  params["useDhcpResolverInfo"] = false;
  if (servers) {
    // Made an array before the loop so that an empty list is sent as []; without this the key
    // would be missing.
    params["staticNameServers"] = ordered_json::array();
    for (const auto& s : *servers) params["staticNameServers"].push_back(s);
  } else {
    params["staticNameServers"] = nullptr;
  }
  ordered_json body;
  body["apiVersion"] = "1.0";
  body["method"] = "setResolverConfiguration";
  body["params"] = std::move(params);
  Response answer;
  auto reply = req.Request(ctx, vapix::kNetworkSettings.Method, req.URL({std::string(vapix::kNetworkSettings.Path)}),
                           interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer).OnlyStatus(200));
  // A 202 ends here, while a 500 comes through reply.Err below.
  if (devicerequester::UnexpectedStatus(reply)) {
    return errors::Fail(Errorf("network_settings.cgi unexpected status code %v ", reply.Status));
  }
  if (reply.Err) return errors::Fail(Errorf("network_settings.cgi failed to set DNS server configuration %w", reply.Err));
  // Either a non-zero code or a message counts as failure, so a message with code 0 is an error
  // too.
  if (answer.error.code != 0 || !answer.error.message.empty()) {
    return errors::Fail(
        Errorf("network_settings.cgi error setting up DNS server; %v - %v", answer.error.code, answer.error.message));
  }
  return errors::Ok();
}

errors::Result<std::vector<std::string>> GetDNSServers(const Context& ctx, devicerequester::Requester& req) {
  ordered_json body;
  body["apiVersion"] = "1.0";
  body["method"] = "getNetworkInfo";
  Response answer;
  auto reply = req.Request(ctx, vapix::kNetworkSettings.Method, req.URL({std::string(vapix::kNetworkSettings.Path)}),
                           interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer).OnlyStatus(200));
  if (devicerequester::UnexpectedStatus(reply)) {
    return errors::Fail(Errorf("[GetDNSServers] unexpected status code %v ", reply.Status));
  }
  if (reply.Err) return errors::Fail(Errorf("[GetDNSServers] failed to set DNS server configuration %w", reply.Err));
  if (answer.error.code != 0 || !answer.error.message.empty()) {
    return errors::Fail(
        Errorf("[GetDNSServers] error setting up DNS server; %v - %v", answer.error.code, answer.error.message));
  }
  return answer.staticNameServers;
}

}  // namespace vexo::dns
