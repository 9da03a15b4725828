#include "src/infrastructure/streamstatus/streamstatus.h"

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "src/interface/options/options.h"

namespace vexo::streamstatus {

namespace {

using nlohmann::json;

template <class T>
T Member(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<T>() : fallback;
  }
}

// Made once; encoded afresh for every request.
const interface_options::Body& RequestBody() {
  static const interface_options::Body body =
      interface_options::JSON(nlohmann::ordered_json{{"apiVersion", "1.0"}, {"method", "getAllStreams"}});
  return body;
}

}  // namespace

errors::Result<std::vector<Stream>> GetAllStreams(const Context& ctx, devicerequester::Requester& req) {
  json answer;
  auto reply = req.Request(ctx, "POST", req.URL({"axis-cgi", "streamstatus.cgi"}), RequestBody(),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("streamstatus getAllStreams request failed: %w", reply.Err));
  std::vector<Stream> out;
  if (!answer.is_object()) return out;
  if (auto err = answer.find("error"); err != answer.end() && err->is_object()) {
    return errors::Fail(errors::Error::New(Sprintf("streamstatus API error %d: %s", Member<int64_t>(*err, "code", 0),
                                                   Member<std::string>(*err, "message", ""))));
  }
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return out;
  auto streams = data->find("streams");
  if (streams == data->end() || !streams->is_array()) return out;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    out.push_back(Stream{Member<std::string>(s, "destination_address", ""), Member<int64_t>(s, "destination_port", 0),
                         Member<std::string>(s, "direction", ""), Member<bool>(s, "encrypted", false),
                         Member<int64_t>(s, "id", 0), Member<std::string>(s, "media", ""),
                         Member<std::string>(s, "mime", ""), Member<bool>(s, "multicast", false),
                         Member<std::string>(s, "path", ""), Member<std::string>(s, "source_address", ""),
                         Member<int64_t>(s, "source_port", 0), Member<std::string>(s, "state", ""),
                         Member<std::string>(s, "stream_protocol", ""), Member<std::string>(s, "transport_protocol", ""),
                         Member<std::string>(s, "user_agent", "")});
  }
  return out;
}

}  // namespace vexo::streamstatus
