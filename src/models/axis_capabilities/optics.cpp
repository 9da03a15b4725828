/*
 * Reads and changes a camera's lens state (focus, zoom, autofocus, IR cut filter) through JSON
 * requests, and offers each as a Capability with Read and Write. Two listing calls supply the
 * data: one says what each lens can do, the other where it stands now. Reads first check the
 * capability list for the needed word, then build their value from the state list; data already
 * held in ReadData spares a request. Focus and zoom writes send one request and then poll the
 * state until the lens is still and close to the target. Lenses are addressed by their position in
 * these lists.
 */
#include "src/models/axis_capabilities/optics.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "src/models/axis_capabilities/camera_requests.h"

namespace vexo::axis_capabilities {

using capabilities::Capability;
using json = nlohmann::json;

// Keeps the order of the optics list, so the name at position n belongs to entry n. An opticsId of
// "0" becomes "I0".
std::vector<std::string> OpticsCapabilities::OpticsIDs() const {
  std::vector<std::string> ids;
  ids.reserve(optics.size());
  for (const auto& o : optics) ids.push_back("I" + o.opticsId);
  return ids;
}

// Null-tolerant form for callers that may have no capabilities; null gives an empty list, the same
// as no lenses.
std::vector<std::string> OpticsIDs(const OpticsCapabilities* c) { return c ? c->OpticsIDs() : std::vector<std::string>{}; }

// Exact, case-sensitive match on the words of one entry. An index outside the list answers false
// rather than failing, so callers cannot tell a missing lens from a missing feature.
bool OpticsCapabilities::HasCapability(int64_t index, const std::string& word) const {
  if (index < 0 || index >= static_cast<int64_t>(optics.size())) return false;
  for (const auto& w : optics[static_cast<size_t>(index)].capabilities) {
    if (w == word) return true;
  }
  return false;
}

std::string FormatOpticsValue(double v) { return format::FormatFloatShortest(v); }

namespace {

constexpr JSONAPI kOpticsControl{vapix::kOpticsControl, kOpticsAPIVersion};

// The answer of one of the two listing calls, and the reader of its members.
errors::Result<JSONAnswer> Listing(const Context& ctx, devicerequester::Requester& req, const char* method) {
  // Both listing calls go out without params. A failed call is wrapped with the method name, while
  // a decoding failure is passed on as it is.
  auto text = callJSONAPI(ctx, req, kOpticsControl, method);
  if (!text) return errors::Fail(Errorf("error sending %s request: %v", method, text.error()));
  return decodeJSONAnswer(*text);
}

// Each object of data.optics, in order, until the reader fails.
template <class Entry, class ReadEntry>
std::vector<Entry> OpticsList(gojson::FieldReader& r, const json& data, ReadEntry read) {
  std::vector<Entry> out;
  // Without an array to walk the result is an empty list; callers check the reader first and
  // emptiness second to tell the causes apart.
  if (const json* list = r.Array(data, "optics", "[]")) {
    for (const auto& e : *list) {
      if (!r.Element(e, "optics", "struct")) break;
      // The entry is added before it is read and filled in place, so a failed read can leave a
      // partly filled last element. Callers therefore drop the whole list when the reader reports
      // an error.
      read(e, out.emplace_back());
    }
  }
  return out;
}

}  // namespace

errors::Result<OpticsCapabilities> getOpticsCapabilities(const Context& ctx, devicerequester::Requester& req) {
  auto answer = Listing(ctx, req, "getCapabilities");
  if (!answer) return errors::Fail(answer.error());
  OpticsCapabilities out;
  out.apiVersion = answer->apiVersion;
  out.method = answer->method;
  gojson::FieldReader r;
  r.Int(answer->data, "numberOfOptics", out.numberOfOptics);
  // The lambda holds the same reader by reference, so a bad field inside any entry shows up in the
  // single check after the list is done.
  out.optics = OpticsList<OpticsCapabilityEntry>(r, answer->data, [&r](const json& e, OpticsCapabilityEntry& o) {
    r.Text(e, "opticsId", o.opticsId);
    r.Real(e, "maxMagnification", o.maxMagnification);
    r.Texts(e, "capabilities", o.capabilities);
  });
  // Must come before the emptiness test: a malformed answer can also leave the list empty, and
  // would otherwise be reported as a camera without optics.
  if (!r.ok()) return errors::Fail(Errorf("error during unmarshal: %v", r.Err()));
  if (out.optics.empty()) return errors::Fail(errors::Error::New("no optics found"));
  return out;
}

// Same sequence as getOpticsCapabilities, but for the current state of the lenses, which changes
// while a lens moves.
errors::Result<OpticsInfo> getOpticsInfo(const Context& ctx, devicerequester::Requester& req) {
  auto answer = Listing(ctx, req, "getOptics");
  if (!answer) return errors::Fail(answer.error());
  OpticsInfo out;
  out.apiVersion = answer->apiVersion;
  out.method = answer->method;
  gojson::FieldReader r;
  r.Int(answer->data, "numberOfOptics", out.numberOfOptics);
  out.optics = OpticsList<OpticsInfoEntry>(r, answer->data, [&r](const json& e, OpticsInfoEntry& o) {
    r.Text(e, "opticsId", o.opticsId);
    r.Real(e, "focusPosition", o.focusPosition);
    r.Bool(e, "focusMoving", o.focusMoving);
    r.Real(e, "focusWindowUpperLeftX", o.focusWindowUpperLeftX);
    r.Real(e, "focusWindowUpperLeftY", o.focusWindowUpperLeftY);
    r.Real(e, "focusWindowWidth", o.focusWindowWidth);
    r.Real(e, "focusWindowHeight", o.focusWindowHeight);
    r.Bool(e, "temperatureCompensation", o.temperatureCompensation);
    r.Bool(e, "irCompensation", o.irCompensation);
    r.Bool(e, "zoomTriggeredAF", o.zoomTriggeredAF);
    r.Real(e, "magnification", o.magnification);
    r.Bool(e, "zoomMoving", o.zoomMoving);
    r.Text(e, "irCutFilterState", o.irCutFilterState);
  });
  if (!r.ok()) return errors::Fail(Errorf("error during unmarshal: %v", r.Err()));
  if (out.optics.empty()) return errors::Fail(errors::Error::New("no optics found"));
  return out;
}

errors::Result<OpticsCapabilities> getOpticsCapabilitiesFromAnyData(const ReadData& data) {
  // Returns a copy of the list already held in the read data; only without one is the camera
  // asked. Without held data, every call costs another request.
  if (data.opticsCapabilities) return *data.opticsCapabilities;
  return getOpticsCapabilities(data.ctx, *data.req);
}
errors::Result<OpticsCapabilities> getOpticsCapabilitiesFromAnyData(const WriteData& data) {
  // Write data takes no shortcut through a held list, so the answer is fresh each time.
  return getOpticsCapabilities(data.ctx, *data.req);
}

errors::Result<OpticsInfo> getOpticsInfoFromAnyData(const ReadData& data) {
  if (data.opticsInfo) return *data.opticsInfo;
  return getOpticsInfo(data.ctx, *data.req);
}
// Always asks the camera. waitForOpticsToStopMoving depends on this: a held state would show the
// same position at every poll.
errors::Result<OpticsInfo> getOpticsInfoFromAnyData(const WriteData& data) { return getOpticsInfo(data.ctx, *data.req); }

namespace {

// The optics state's entry of a channel; an index the answer does not cover
// is refused rather than read.
errors::Result<const OpticsInfoEntry*> InfoEntry(const OpticsInfo& info, int64_t index) {
  // Valid indexes run from 0 to size - 1; with two lenses, index 2 is refused.
  if (index < 0 || index >= static_cast<int64_t>(info.optics.size())) {
    return errors::Fail(Errorf("optics index %d is beyond the %d optics of the optics state", index,
                               static_cast<int64_t>(info.optics.size())));
  }
  // Points into the caller's info, so it is valid only as long as that object lives and its list
  // is unchanged.
  return &info.optics[static_cast<size_t>(index)];
}

// The gate every optics Read passes: the optics list, and whether entry `index`
// offers the word (nullopt: go on; a capability: the empty one).
errors::Result<bool> Gate(const ReadData& readData, int64_t index, const char* word) {
  auto caps = getOpticsCapabilitiesFromAnyData(readData);
  if (!caps) return errors::Fail(Errorf("unable to get optics capabilities: %v", caps.error()));
  // A fetched list is never empty here, since getOpticsCapabilities refuses that; this catches an
  // empty list held in the read data.
  if (caps->optics.empty()) return errors::Fail(errors::Error::New("no optics found in capabilities"));
  // False is not an error: the readers turn it into an empty Capability, meaning the lens does not
  // offer the feature.
  return caps->HasCapability(index, word);
}

// The params of a request about one lens: its entry alone in "optics".
nlohmann::ordered_json OpticsParams(nlohmann::ordered_json entry) {
  return nlohmann::ordered_json{{"optics", nlohmann::ordered_json::array({std::move(entry)})}};
}

// The params that set one value of a lens; non-finite values cannot be encoded.
errors::Result<nlohmann::ordered_json> OneOptics(int64_t index, const char* key, double value) {
  // ParseReal lets "inf" and "nan" through, so they are stopped here, before any request is sent.
  if (!std::isfinite(value)) {
    return errors::Fail(Errorf("unable to create request: %w",
                               Errorf("encoding request payload failed: %w",
                                      Errorf("json: unsupported value: %s", format::FormatFloatShortest(value)))));
  }
  // The index is sent as the opticsId in decimal. Index 0 with key "position" and value 0.5 gives
  // {"optics":[{"opticsId":"0","position":0.5}]}.
  return OpticsParams({{"opticsId", std::to_string(index)}, {key, value}});
}

errors::Result<double> ParseReal(const std::string& value) {
  // The whole text as one number, no blank before or after: decimal or
  // hexadecimal, with an exponent or not, "inf" and "nan" included. Anything
  // else is "invalid syntax"; a finite text too large for a double is "value
  // out of range".
  if (value.empty()) return errors::Fail(Errorf("strconv.ParseFloat: parsing %q: invalid syntax", value));
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE must be
  // wiped first.
  errno = 0;
  double d = std::strtod(value.c_str(), &end);
  // strtod skips leading blanks and stops at the first character it cannot use. Comparing end with
  // the full length rejects "1.5x", and the isspace test rejects " 1.5".
  if (end != value.c_str() + value.size() || std::isspace(static_cast<unsigned char>(value[0]))) {
    return errors::Fail(Errorf("strconv.ParseFloat: parsing %q: invalid syntax", value));
  }
  // ERANGE is also possible for tiny values. Requiring infinity as well refuses "1e999" but
  // accepts "1e-999" as a value at or near zero, and leaves a literal "inf" alone, as that sets no
  // ERANGE.
  if (errno == ERANGE && std::isinf(d)) {
    return errors::Fail(Errorf("strconv.ParseFloat: parsing %q: value out of range", value));
  }
  return d;
}

// Shared path of focus and zoom writes: parse, send, then wait. The flag focus picks which
// reported field is compared with the target, and must match key.
errors::Result<void> SetAndWait(const WriteData& writeData, int64_t index, const std::string& value,
                                const char* what, const char* method, const char* key, bool focus) {
  auto target = ParseReal(value);
  if (!target) {
    return errors::Fail(Errorf("unable to parse %s from JSON request, error: %v", what, target.error()));
  }
  auto params = OneOptics(index, key, *target);
  // Joins encoding and sending into one result, so both failures get the same "unable to set"
  // message; with failed params no call is made.
  errors::Result<std::string> sent =
      params ? callJSONAPI(writeData.ctx, *writeData.req, kOpticsControl, method, *params)
             : errors::Result<std::string>(errors::Fail(params.error()));
  if (!sent) return errors::Fail(Errorf("unable to set %s, error: %v", what, sent.error()));
  double t = *target;
  // Standing still is not enough, because a poll may arrive before the lens starts to move. The
  // reported value must also be within 0.01 of the target: for 0.5, a reading of 0.495 passes and
  // 0.48 does not.
  return waitForOpticsToStopMoving(writeData, index, [index, t, focus](const std::vector<OpticsInfoEntry>& optics) {
    if (index < 0 || index >= static_cast<int64_t>(optics.size())) return false;
    const OpticsInfoEntry& e = optics[static_cast<size_t>(index)];
    return std::fabs((focus ? e.focusPosition : e.magnification) - t) <= 0.01;
  });
}

}  // namespace

errors::Result<void> setFocusPosition(const WriteData& writeData, int64_t index, const std::string& value) {
  return SetAndWait(writeData, index, value, "focus position", "setFocus", "position", true);
}

errors::Result<void> setMagnification(const WriteData& writeData, int64_t index, const std::string& value) {
  return SetAndWait(writeData, index, value, "magnification", "setMagnification", "magnification", false);
}

// Returns once the request has succeeded, without waiting for the lens to settle, as there is no
// target value to compare with.
errors::Result<void> performAutoFocus(const WriteData& writeData, int64_t index) {
  auto sent = callJSONAPI(writeData.ctx, *writeData.req, kOpticsControl, "performAutofocus",
                          OpticsParams({{"opticsId", std::to_string(index)}}));
  if (!sent) return errors::Fail(Errorf("unable to perform autofocus, error: %v", sent.error()));
  return errors::Ok();
}

// Polls at most 20 times, pausing opticsPollPause after each unsuccessful try. An empty accept
// means that only the end of zoom and focus movement counts; otherwise accept gets the whole list,
// not just this lens.
errors::Result<void> waitForOpticsToStopMoving(const WriteData& data, int64_t index, const opticsAcceptance& accept) {
  errors::Error last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto info = getOpticsInfoFromAnyData(data);
    // Replaced at every try, so a failed poll is forgotten once a later one succeeds. A failed
    // request or uncovered index does not end the loop.
    last = errors::ErrOf(info);
    if (info) {
      auto e = InfoEntry(*info, index);
      if (!e) {
        last = e.error();
      } else if (!(*e)->zoomMoving && !(*e)->focusMoving && (!accept || accept(info->optics))) {
        return errors::Ok();
      }
    }
    // A true result ends the wait early with the context's error, in place of any error from
    // polling.
    if (data.ctx.WaitFor(data.opticsPollPause)) return errors::Fail(data.ctx.Err());
  }
  // Reports the final poll's own error if it had one; the general message is left for polls that
  // worked but never met the conditions.
  if (last) return errors::Fail(last);
  return errors::Fail(
      errors::Error::New("waitForOpticsToStopMoving failed, optics are still moving or acceptance criteria did not pass"));
}

errors::Result<Capability> ChannelFocusPositionCapabilityProvider::Read(const ReadData& readData) {
  auto gate = Gate(readData, index_, "focus");
  if (!gate) return errors::Fail(gate.error());
  if (!*gate) return Capability{};
  auto info = getOpticsInfoFromAnyData(readData);
  if (!info) return errors::Fail(Errorf("unable to get optics info: %v", info.error()));
  auto e = InfoEntry(*info, index_);
  if (!e) return errors::Fail(Errorf("unable to get optics info: %v", e.error()));
  Capability c;
  c.CurrentValue = FormatOpticsValue((*e)->focusPosition);
  c.Type = capabilities::TypeDoubleRange;
  c.AllowedValues = capabilities::ToJSON(capabilities::DoubleRangeAllowedValues{0, 1});
  return c;
}

errors::Result<void> ChannelFocusPositionCapabilityProvider::Write(const WriteData& writeData,
                                                                   const std::string& value) {
  return setFocusPosition(writeData, index_, value);
}

// Needs both lists: the upper limit comes from the capabilities, the current value from the state.
// With nothing held in the read data this takes three requests, as the gate fetches the
// capabilities too.
errors::Result<Capability> ChannelMagnificationCapabilityProvider::Read(const ReadData& readData) {
  auto gate = Gate(readData, index_, "zoom");
  if (!gate) return errors::Fail(gate.error());
  if (!*gate) return Capability{};
  auto info = getOpticsInfoFromAnyData(readData);
  if (!info) return errors::Fail(Errorf("unable to get optics info: %v", info.error()));
  auto caps = getOpticsCapabilitiesFromAnyData(readData);
  if (!caps) return errors::Fail(Errorf("unable to get optics capabilities: %v", caps.error()));
  double maxMag = caps->optics[static_cast<size_t>(index_)].maxMagnification;
  // A maximum of 1 leaves no range to zoom over, so the capability is empty. The negated form also
  // catches NaN, which a test for maxMag <= 1 would let through.
  if (!(maxMag > 1)) return Capability{};
  auto e = InfoEntry(*info, index_);
  if (!e) return errors::Fail(Errorf("unable to get optics info: %v", e.error()));
  Capability c;
  c.CurrentValue = FormatOpticsValue((*e)->magnification);
  c.Type = capabilities::TypeDoubleRange;
  c.AllowedValues = capabilities::ToJSON(capabilities::DoubleRangeAllowedValues{1, maxMag});
  return c;
}

errors::Result<void> ChannelMagnificationCapabilityProvider::Write(const WriteData& writeData,
                                                                   const std::string& value) {
  return setMagnification(writeData, index_, value);
}

errors::Result<Capability> ChannelTriggerAutofocusCapabilityProvider::Read(const ReadData& readData) {
  auto gate = Gate(readData, index_, "focus");
  if (!gate) return errors::Fail(gate.error());
  if (!*gate) return Capability{};
  // Nothing in this answer depends on the camera's state, so it is built on the first read that
  // passes the gate and reused. The gate itself still runs on each read.
  if (!capability_) {
    Capability c;
    c.ReadOnly = true;
    c.CurrentValue = "false";
    c.Type = capabilities::TypeStringList;
    c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{{"false", "true"}});
    capability_ = c;
  }
  return *capability_;
}

// The written text is ignored; any write starts an autofocus run.
errors::Result<void> ChannelTriggerAutofocusCapabilityProvider::Write(const WriteData& writeData,
                                                                      const std::string&) {
  return performAutoFocus(writeData, index_);
}

// Created on first use and then kept, so Read and Write go through the same provider. Index 0
// gives the parameter root.ImageSource.I0.DayNight.IrCutFilter.
ParamCGICapabilityProvider& ChannelIRCutFilterCapabilityProvider::inner() {
  if (!inner_) {
    ParamCGICapabilityProvider::Flags f;
    f.useLut = true;
    inner_ = std::make_unique<ParamCGICapabilityProvider>(
        Sprintf("root.ImageSource.I%d.DayNight.IrCutFilter", index_), stringListFromEnumParams, f);
  }
  return *inner_;
}

// The optics list only decides whether the filter is offered; the value comes from the camera
// parameter, not from irCutFilterState in the optics state.
errors::Result<Capability> ChannelIRCutFilterCapabilityProvider::Read(const ReadData& readData) {
  auto gate = Gate(readData, index_, "irCutFilter");
  if (!gate) return errors::Fail(gate.error());
  if (!*gate) return Capability{};
  return inner().Read(readData);
}

errors::Result<void> ChannelIRCutFilterCapabilityProvider::Write(const WriteData& writeData, const std::string& value) {
  return inner().Write(writeData, value);
}

}  // namespace vexo::axis_capabilities
