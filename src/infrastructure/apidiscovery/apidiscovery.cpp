/*
 * Asks a device which APIs it offers and turns the JSON answer into a read-only lookup by ID.
 * Discover posts one fixed request under a deadline, the answer is decoded into a plain struct,
 * and its entries are moved into a registry handed out as a shared pointer to const. Once::Get
 * wraps this so that the outcome of the first completed attempt, good or bad, serves later callers
 * too.
 */
#include "src/infrastructure/apidiscovery/apidiscovery.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/json_api.h"
#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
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
    // The copy into the index must come first, because the next line moves from api. A repeated ID
    // overwrites here but is still appended to the list: "a" at 1.0 and then 1.1 gives two entries
    // in AllAPIs, while GetAPI("a") returns 1.1.
    index_[api.ID] = api;
    list_.push_back(std::move(api));
  }
  // The reference points into the registry, so it is valid only while the caller keeps the shared
  // pointer.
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

struct getApiListResponse {
  std::string apiVersion, method;
  std::vector<DiscoveredAPI> apiList;
  vapix::APIError error;
};

// Every member of the answer is read with its type: an entry that is no object
// (null is an empty one), or a member of another type, fails the whole answer
// (and with it discovery).
void from_json(const nlohmann::json& j, getApiListResponse& r) {
  gojson::FieldReader top("getApiListResponse.");
  if (top.Whole(j, "apidiscovery.getApiListResponse")) {
    top.Text(j, "apiVersion", r.apiVersion);
    top.Text(j, "method", r.method);
    // Without a data object the list stays empty, and the error member below is still read.
    if (const nlohmann::json* data = top.Object(j, "data", "apidiscovery.apiListData")) {
      top.In("data").Records(*data, "apiList", "apidiscovery.apiEntry",
                             [&](gojson::FieldReader& entry, const nlohmann::json& e) {
                               DiscoveredAPI api;
                               entry.Text(e, "id", api.ID);
                               entry.Text(e, "version", api.Version);
                               entry.Text(e, "name", api.Name);
                               entry.Text(e, "docURL", api.DocURL);
                               r.apiList.push_back(std::move(api));
                             });
    }
    vapix::ReadAPIError(top, j, "*apidiscovery.apiError", r.error);
  }
  // Must stay last, so that a failure noted by any read above is raised.
  top.ThrowIfFailed();
}

// Made once; encodes the same request anew for every call.
const interface_options::Body& RequestBody() {
  // An ordered_json keeps apiVersion ahead of method in the encoded text.
  static const interface_options::Body body =
      interface_options::JSON(nlohmann::ordered_json{{"apiVersion", "1.0"}, {"method", "getApiList"}});
  return body;
}

}  // namespace

errors::Result<std::shared_ptr<const Discovery>> Discover(const Context& ctx, devicerequester::Requester& req,
                                                          std::chrono::milliseconds timeout) {
  auto [tctx, cancel] = context::WithTimeout(ctx, timeout);
  // Calls the cancel function on every way out, early error returns included.
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{std::move(cancel)};

  getApiListResponse answer;
  auto reply = req.Request(tctx, vapix::kAPIDiscovery.Method, req.URL({std::string(vapix::kAPIDiscovery.Path)}), RequestBody(),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("api discovery request failed: %w", reply.Err));
  // A request that succeeded can still carry an error reported in the answer's body.
  if (answer.error.present) {
    return errors::Fail(Errorf("api discovery error %d: %s", answer.error.code, answer.error.message));
  }
  auto reg = std::make_shared<registry>(answer.apiList.size());
  for (auto& api : answer.apiList) reg->Add(std::move(api));
  return std::shared_ptr<const Discovery>(std::move(reg));
}

errors::Result<std::shared_ptr<const Discovery>> Discover(const Context& ctx, devicerequester::Requester& req) {
  return Discover(ctx, req, kDiscoverTimeout);
}

std::shared_ptr<const Discovery> Once::Get(const Context& ctx, devicerequester::Requester& req) {
  // Concurrent first callers wait here until the running attempt ends. A failed discovery returns
  // normally, which uses up once_: list_ is left unset and later calls return it without asking
  // the device again, ignoring their ctx and req.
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
