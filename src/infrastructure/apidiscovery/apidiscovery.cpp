#include "src/infrastructure/apidiscovery/apidiscovery.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"

namespace vexo::apidiscovery {

namespace {

constexpr std::chrono::seconds kDiscoverTimeout{30};

// The registry is filled once here and never changed afterwards, so readers on
// any task need no lock.
class registry : public Discovery {
 public:
  explicit registry(size_t n) { index_.reserve(n); }
  void Add(DiscoveredAPI api) {
    index_[api.ID] = api;
    list_.push_back(std::move(api));
  }
  const std::vector<DiscoveredAPI>& AllAPIs() const override { return list_; }
  std::optional<DiscoveredAPI> GetAPI(const std::string& id) const override {
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  bool HasAPI(const std::string& id) const override { return index_.count(id) != 0; }

 private:
  std::unordered_map<std::string, DiscoveredAPI> index_;
  std::vector<DiscoveredAPI> list_;
};

// A text member, or empty when absent or not text.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct getApiListResponse {
  std::vector<DiscoveredAPI> apiList;
  bool hasError = false;
  int64_t code = 0;
  std::string message;
};

void from_json(const nlohmann::json& j, getApiListResponse& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "api list answer is not an object", &j);
  if (auto data = j.find("data"); data != j.end() && data->is_object()) {
    if (auto list = data->find("apiList"); list != data->end() && list->is_array()) {
      for (const auto& e : *list) {
        if (!e.is_object()) continue;
        r.apiList.push_back({Text(e, "id"), Text(e, "version"), Text(e, "name"), Text(e, "docURL")});
      }
    }
  }
  if (auto err = j.find("error"); err != j.end() && err->is_object()) {
    r.hasError = true;
    if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) r.code = c->get<int64_t>();
    r.message = Text(*err, "message");
  }
}

// Made once; encodes the same request anew for every call.
const interface_options::Body& RequestBody() {
  static const interface_options::Body body =
      interface_options::JSON(nlohmann::ordered_json{{"apiVersion", "1.0"}, {"method", "getApiList"}});
  return body;
}

}  // namespace

errors::Result<std::shared_ptr<const Discovery>> Discover(const Context& ctx, devicerequester::Requester& req,
                                                          std::chrono::milliseconds timeout) {
  auto [tctx, cancel] = context::WithTimeout(ctx, timeout);
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{std::move(cancel)};

  getApiListResponse answer;
  auto reply = req.Request(tctx, "POST", req.URL({"axis-cgi", "apidiscovery.cgi"}), RequestBody(),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("api discovery request failed: %w", reply.Err));
  if (answer.hasError) return errors::Fail(Errorf("api discovery error %d: %s", answer.code, answer.message));
  auto reg = std::make_shared<registry>(answer.apiList.size());
  for (auto& api : answer.apiList) reg->Add(std::move(api));
  return std::shared_ptr<const Discovery>(std::move(reg));
}

errors::Result<std::shared_ptr<const Discovery>> Discover(const Context& ctx, devicerequester::Requester& req) {
  return Discover(ctx, req, kDiscoverTimeout);
}

std::shared_ptr<const Discovery> Once::Get(const Context& ctx, devicerequester::Requester& req) {
  std::call_once(once_, [&] {
    auto d = Discover(ctx, req);
    if (!d) {
      logger::Error("api discovery failed", {logging::Err(d.error())});
      return;
    }
    list_ = std::move(*d);
  });
  return list_;
}

}  // namespace vexo::apidiscovery
