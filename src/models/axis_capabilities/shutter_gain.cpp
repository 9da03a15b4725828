/*
 * Reads and sets a channel's maximum gain and maximum shutter through the camera's JSON API. One
 * provider template does the work for both; a Kind type supplies the calls, the display form and
 * the search. The camera works with internal numbers while users see decibels or seconds, and the
 * list of allowed items links the two. Read fetches that list once and keeps it under the lock,
 * and Write needs it to translate, so a Read must have fetched it first.
 */
#include "src/models/axis_capabilities/shutter_gain.h"

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/strings/strings.h"
#include "src/models/axis_capabilities/camera_requests.h"

namespace vexo::axis_capabilities {

using capabilities::Capability;
using json = nlohmann::json;

namespace {

constexpr JSONAPI kShutterGain{vapix::kShutterGain, "2.0"};

// Sends any of the list, get and set calls; they differ only in the method and the two optional
// members. The result is the answer's raw text, which callers decode if they need it.
errors::Result<std::string> Exchange(const Context& ctx, devicerequester::Requester& req, const char* method,
                                     int64_t index, bool approximate, std::optional<int64_t> value) {
  nlohmann::ordered_json params{{"source", index}, {"property", "max"}};
  if (approximate) params["flags"] = nlohmann::ordered_json::array({"approximate"});
  // Tests for presence, not for zero, so an internal value of 0 is still sent.
  if (value) params["value"] = *value;
  return callJSONAPI(ctx, req, kShutterGain, method, params);
}

// The overload is chosen by item type, which lets the templates below serve gain and shutter
// alike. Nothing is returned: callers must check the reader's ok() afterwards.
void ReadItem(gojson::FieldReader& r, const json& o, MaxGainItem& e) {
  r.Int(o, "internal", e.internal);
  r.Int(o, "db", e.db);
}
void ReadItem(gojson::FieldReader& r, const json& o, MaxShutterItem& e) {
  r.Int(o, "internal", e.internal);
  r.Text(o, "seconds", e.seconds);
}

// The answer of a list call: its "data"."items".
template <class List>
errors::Result<List> ListCall(const ReadData& rd, const char* method, int64_t index) {
  auto text = Exchange(rd.ctx, *rd.req, method, index, false, std::nullopt);
  if (!text) return errors::Fail(Errorf("error sending request: %v", text.error()));
  auto answer = decodeJSONAnswer(*text);
  if (!answer) return errors::Fail(answer.error());
  List out;
  out.method = answer->method;
  out.apiVersion = answer->apiVersion;
  gojson::FieldReader r;
  if (const json* items = r.Array(answer->data, "items", "[]")) {
    for (const auto& e : *items) {
      if (!r.Element(e, "items", "struct")) break;
      // The item is added first and filled in place. Should a field fail, the half-filled item
      // goes no further, because the whole list is dropped below.
      ReadItem(r, e, out.items.emplace_back());
    }
  }
  if (!r.ok()) return errors::Fail(Errorf("error during unmarshal: %v", r.Err()));
  return out;
}

// The answer of a get call: its "data" as one item.
template <class Item>
errors::Result<Item> GetCall(const ReadData& rd, const char* method, int64_t index, bool approximate) {
  auto text = Exchange(rd.ctx, *rd.req, method, index, approximate, std::nullopt);
  if (!text) return errors::Fail(Errorf("error sending request: %v", text.error()));
  auto answer = decodeJSONAnswer(*text);
  if (!answer) return errors::Fail(answer.error());
  Item out;
  gojson::FieldReader r;
  // Here "data" is itself the item, read with the same fields as an element of a list.
  ReadItem(r, answer->data, out);
  if (!r.ok()) return errors::Fail(Errorf("error during unmarshal: %v", r.Err()));
  return out;
}

errors::Result<void> SetCall(const WriteData& wd, const char* method, int64_t index, int64_t internal) {
  // The set call takes the camera's internal number, so the displayed value must have been
  // translated before this point.
  auto r = Exchange(wd.ctx, *wd.req, method, index, false, internal);
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

}  // namespace

errors::Result<ListMaxGainsResponse> getMaxGainAllowedValues(const ReadData& data, int64_t index) {
  return ListCall<ListMaxGainsResponse>(data, "listGain", index);
}
errors::Result<MaxGainItem> getMaxGain(const ReadData& data, int64_t index) {
  return GetCall<MaxGainItem>(data, "getGain", index, false);
}
errors::Result<void> setMaxGain(const WriteData& data, int64_t index, int64_t internal) {
  return SetCall(data, "setGain", index, internal);
}
errors::Result<ListMaxShuttersResponse> getMaxShutterAllowedValues(const ReadData& data, int64_t index) {
  return ListCall<ListMaxShuttersResponse>(data, "listShutter", index);
}
errors::Result<MaxShutterItem> getMaxShutter(const ReadData& data, int64_t index) {
  // Of the six calls, only this one adds the "approximate" flag.
  return GetCall<MaxShutterItem>(data, "getShutter", index, true);
}
errors::Result<void> setMaxShutter(const WriteData& data, int64_t index, int64_t internal) {
  return SetCall(data, "setShutter", index, internal);
}

// Compares as numbers, so the text must parse as an integer. The pointer returned leads into the
// list and is good only while that list is alive and unchanged.
errors::Result<const MaxGainItem*> maxGainKind::Find(const List& list, const std::string& value) {
  auto n = strings::Atoi(value);
  if (!n) return errors::Fail(Errorf("error writing max gain: %v", n.error()));
  for (const auto& e : list.items) {
    if (e.db == *n) return &e;
  }
  return errors::Fail(Errorf("internal value not found for max gain Db %v", value));
}

errors::Result<const MaxShutterItem*> maxShutterKind::Find(const List& list, const std::string& value) {
  for (const auto& e : list.items) {
    // Seconds are compared as text, so "0.50" would not find an item listed as "0.5".
    if (e.seconds == value) return &e;
  }
  return errors::Fail(Errorf("internal value not found for max shutter seconds %v", value));
}

template <class Kind>
errors::Result<Capability> shutterGainProvider<Kind>::Read(const ReadData& readData) {
  // Held during the camera calls too, so a second caller waits instead of fetching the list again.
  std::lock_guard lk(lock_);
  // A failed fetch leaves this unset, and the next Read tries again.
  if (!allowed_) {
    auto list = Kind::list(readData, index_);
    if (!list) return errors::Fail(list.error());
    allowed_ = std::move(*list);
  }
  // Quick path: the previous capability, with the value of the parameter list.
  if (readData.cachedCapability) {
    auto p = readData.parameters->find(Sprintf(Kind::parameter, index_));
    if (p != readData.parameters->end()) {
      // The parameter holds an internal number. If it doesn't parse or isn't among the allowed
      // items, control falls through to the full read below.
      if (auto v = strings::Atoi(p->second)) {
        for (const auto& e : allowed_->items) {
          if (e.internal == *v) {
            // Only the current value is replaced. With an item of internal 7 and 12 dB, a
            // parameter value of "7" is shown as the display form of 12 dB.
            Capability c = *readData.cachedCapability;
            c.CurrentValue = Kind::Display(e);
            return c;
          }
        }
      }
    }
  }
  std::vector<std::string> allowed;
  for (const auto& e : allowed_->items) allowed.push_back(Kind::Display(e));
  // The current value is shown from the get answer itself, so it need not be one of the allowed
  // items.
  auto cur = Kind::get(readData, index_);
  if (!cur) return errors::Fail(cur.error());
  Capability c;
  c.CurrentValue = Kind::Display(*cur);
  c.Type = capabilities::TypeStringList;
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{allowed});
  return c;
}

template <class Kind>
errors::Result<void> shutterGainProvider<Kind>::Write(const WriteData& writeData, const std::string& value) {
  std::lock_guard lk(lock_);
  if (!allowed_) {
    return errors::Fail(Errorf("internal error writing %s, Read() must be called first", Kind::what));
  }
  // The pointer leads into allowed_, which can't change while the lock is held.
  auto e = Kind::Find(*allowed_, value);
  if (!e) return errors::Fail(e.error());
  return Kind::set(writeData, index_, (*e)->internal);
}

// The member bodies are in this source file, so other files can link only against the kinds
// instantiated here. A new kind needs its own line.
template class shutterGainProvider<maxGainKind>;
template class shutterGainProvider<maxShutterKind>;

}  // namespace vexo::axis_capabilities
