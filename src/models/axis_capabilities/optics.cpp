#include "src/models/axis_capabilities/optics.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/interface/options/options.h"
#include "src/models/axis_capabilities/camera_requests.h"

namespace vexo::axis_capabilities {

namespace opt = interface_options;
using capabilities::Capability;
using json = nlohmann::json;

// Pause between two looks at a moving lens; tests shorten it.
std::atomic<int64_t> opticsPollPauseMs{100};

std::vector<std::string> OpticsCapabilities::OpticsIDs() const {
  std::vector<std::string> ids;
  ids.reserve(optics.size());
  for (const auto& o : optics) ids.push_back("I" + o.opticsId);
  return ids;
}

std::vector<std::string> OpticsIDs(const OpticsCapabilities* c) { return c ? c->OpticsIDs() : std::vector<std::string>{}; }

bool OpticsCapabilities::HasCapability(int64_t index, const std::string& word) const {
  if (index < 0 || index >= static_cast<int64_t>(optics.size())) return false;
  for (const auto& w : optics[static_cast<size_t>(index)].capabilities) {
    if (w == word) return true;
  }
  return false;
}

std::string FormatOpticsValue(double v) { return format::FormatFloatShortest(v); }

namespace {

// A decoder into typed fields: a member of the wrong kind fails the whole
// answer; absent or null members keep their zero value.
struct Decoder {
  errors::Error err;
  void Fail(const std::string& field, const char* type, const json& v) {
    if (!err) {
      err = Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", gojson::Kind(v), field, type);
    }
  }
  void Text(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_string()) return Fail(key, "string", *it);
    out = it->get<std::string>();
  }
  void Real(const json& o, const char* key, double& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_number()) return Fail(key, "float64", *it);
    out = it->get<double>();
  }
  void Int(const json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_number_integer()) return Fail(key, "int", *it);
    out = it->get<int64_t>();
  }
  void Bool(const json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_boolean()) return Fail(key, "bool", *it);
    out = it->get<bool>();
  }
  // The list under data.optics (null when absent).
  const json* List(const json& data) {
    auto it = data.find("optics");
    if (it == data.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      Fail("optics", "[]", *it);
      return nullptr;
    }
    return &*it;
  }
};

errors::Result<json> Exchange(const Context& ctx, devicerequester::Requester& req, const char* method) {
  nlohmann::ordered_json body{{"apiVersion", kOpticsAPIVersion}, {"method", method}};
  auto text = sendRequest(ctx, "POST", req, req.URL({"axis-cgi/opticscontrol.cgi"}), opt::JSON(body));
  if (!text) return errors::Fail(Errorf("error sending %s request: %v", method, text.error()));
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return errors::Fail(Errorf("error during unmarshal: %v", errors::Error::New("invalid JSON")));
  if (!j.is_object()) {
    return errors::Fail(Errorf("error during unmarshal: %v",
                               Errorf("json: cannot unmarshal %s into Go value of type struct", gojson::Kind(j))));
  }
  return j;
}

// The "data" object of an answer, or an empty object.
errors::Result<const json*> Data(const json& j, Decoder& d) {
  static const json kEmpty = json::object();
  auto it = j.find("data");
  if (it == j.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) {
    d.Fail("data", "struct", *it);
    return errors::Fail(Errorf("error during unmarshal: %v", d.err));
  }
  return &*it;
}

}  // namespace

errors::Result<OpticsCapabilities> getOpticsCapabilities(const Context& ctx, devicerequester::Requester& req) {
  auto j = Exchange(ctx, req, "getCapabilities");
  if (!j) return errors::Fail(j.error());
  Decoder d;
  OpticsCapabilities out;
  d.Text(*j, "apiVersion", out.apiVersion);
  d.Text(*j, "method", out.method);
  auto data = Data(*j, d);
  if (!data) return errors::Fail(data.error());
  d.Int(**data, "numberOfOptics", out.numberOfOptics);
  if (const json* list = d.List(**data)) {
    for (const auto& e : *list) {
      if (!e.is_object()) {
        d.Fail("optics", "struct", e);
        break;
      }
      OpticsCapabilityEntry o;
      d.Text(e, "opticsId", o.opticsId);
      d.Real(e, "maxMagnification", o.maxMagnification);
      auto caps = e.find("capabilities");
      if (caps != e.end() && !caps->is_null()) {
        if (!caps->is_array()) {
          d.Fail("capabilities", "[]string", *caps);
        } else {
          for (const auto& w : *caps) {
            if (!w.is_string()) {
              d.Fail("capabilities", "string", w);
              break;
            }
            o.capabilities.push_back(w.get<std::string>());
          }
        }
      }
      out.optics.push_back(std::move(o));
    }
  }
  if (d.err) return errors::Fail(Errorf("error during unmarshal: %v", d.err));
  if (out.optics.empty()) return errors::Fail(errors::Error::New("no optics found"));
  return out;
}

errors::Result<OpticsInfo> getOpticsInfo(const Context& ctx, devicerequester::Requester& req) {
  auto j = Exchange(ctx, req, "getOptics");
  if (!j) return errors::Fail(j.error());
  Decoder d;
  OpticsInfo out;
  d.Text(*j, "apiVersion", out.apiVersion);
  d.Text(*j, "method", out.method);
  auto data = Data(*j, d);
  if (!data) return errors::Fail(data.error());
  d.Int(**data, "numberOfOptics", out.numberOfOptics);
  if (const json* list = d.List(**data)) {
    for (const auto& e : *list) {
      if (!e.is_object()) {
        d.Fail("optics", "struct", e);
        break;
      }
      OpticsInfoEntry o;
      d.Text(e, "opticsId", o.opticsId);
      d.Real(e, "focusPosition", o.focusPosition);
      d.Bool(e, "focusMoving", o.focusMoving);
      d.Real(e, "focusWindowUpperLeftX", o.focusWindowUpperLeftX);
      d.Real(e, "focusWindowUpperLeftY", o.focusWindowUpperLeftY);
      d.Real(e, "focusWindowWidth", o.focusWindowWidth);
      d.Real(e, "focusWindowHeight", o.focusWindowHeight);
      d.Bool(e, "temperatureCompensation", o.temperatureCompensation);
      d.Bool(e, "irCompensation", o.irCompensation);
      d.Bool(e, "zoomTriggeredAF", o.zoomTriggeredAF);
      d.Real(e, "magnification", o.magnification);
      d.Bool(e, "zoomMoving", o.zoomMoving);
      d.Text(e, "irCutFilterState", o.irCutFilterState);
      out.optics.push_back(std::move(o));
    }
  }
  if (d.err) return errors::Fail(Errorf("error during unmarshal: %v", d.err));
  if (out.optics.empty()) return errors::Fail(errors::Error::New("no optics found"));
  return out;
}

errors::Result<OpticsCapabilities> getOpticsCapabilitiesFromAnyData(const std::any& data) {
  if (const ReadData* rd = AsReadData(data)) {
    if (rd->opticsCapabilities) return *rd->opticsCapabilities;
    return getOpticsCapabilities(rd->ctx, *rd->req);
  }
  if (const WriteData* wd = AsWriteData(data)) return getOpticsCapabilities(wd->ctx, *wd->req);
  return errors::Fail(errors::Error::New("unable to call opticscontrol.cgi: internal error in getOpticsCapabilities"));
}

errors::Result<OpticsInfo> getOpticsInfoFromAnyData(const std::any& data) {
  if (const ReadData* rd = AsReadData(data)) {
    if (rd->opticsInfo) return *rd->opticsInfo;
    return getOpticsInfo(rd->ctx, *rd->req);
  }
  if (const WriteData* wd = AsWriteData(data)) return getOpticsInfo(wd->ctx, *wd->req);
  return errors::Fail(errors::Error::New("unable to call opticscontrol.cgi: internal error in getOpticsInfo"));
}

namespace {

// The optics state's entry of a channel; an index the answer does not cover
// is refused rather than read.
errors::Result<const OpticsInfoEntry*> InfoEntry(const OpticsInfo& info, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(info.optics.size())) {
    return errors::Fail(Errorf("optics index %d is beyond the %d optics of the optics state", index,
                               static_cast<int64_t>(info.optics.size())));
  }
  return &info.optics[static_cast<size_t>(index)];
}

// The gate every optics Read passes: the optics list, and whether entry `index`
// offers the word (nullopt: go on; a capability: the empty one).
errors::Result<bool> Gate(const std::any& readData, int64_t index, const char* word) {
  auto caps = getOpticsCapabilitiesFromAnyData(readData);
  if (!caps) return errors::Fail(Errorf("unable to get optics capabilities: %v", caps.error()));
  if (caps->optics.empty()) return errors::Fail(errors::Error::New("no optics found in capabilities"));
  return caps->HasCapability(index, word);
}

// The request body with one optics entry; non-finite values cannot be encoded.
errors::Result<nlohmann::ordered_json> OneOptics(const char* method, int64_t index, const char* key, double value) {
  if (!std::isfinite(value)) {
    return errors::Fail(Errorf("unable to create request: %w",
                               Errorf("encoding request payload failed: %w",
                                      Errorf("json: unsupported value: %s", format::FormatFloatShortest(value)))));
  }
  nlohmann::ordered_json entry{{"opticsId", std::to_string(index)}, {key, value}};
  return nlohmann::ordered_json{{"apiVersion", kOpticsAPIVersion},
                                {"method", method},
                                {"params", {{"optics", nlohmann::ordered_json::array({entry})}}}};
}

errors::Result<double> ParseReal(const std::string& value) {
  // strconv.ParseFloat: the whole text, decimal or hexadecimal, "inf"/"nan" included.
  if (value.empty()) return errors::Fail(Errorf("strconv.ParseFloat: parsing %q: invalid syntax", value));
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size() || std::isspace(static_cast<unsigned char>(value[0]))) {
    return errors::Fail(Errorf("strconv.ParseFloat: parsing %q: invalid syntax", value));
  }
  if (errno == ERANGE && std::isinf(d)) {
    return errors::Fail(Errorf("strconv.ParseFloat: parsing %q: value out of range", value));
  }
  return d;
}

errors::Result<void> SetAndWait(const std::any& writeData, int64_t index, const std::string& value,
                                const char* what, const char* method, const char* key, bool focus) {
  auto target = ParseReal(value);
  if (!target) {
    return errors::Fail(Errorf("unable to parse %s from JSON request, error: %v", what, target.error()));
  }
  const WriteData* wd = AsWriteData(writeData);
  if (!wd) return errors::Fail(Errorf("unable to set %s: internal error", what));
  auto body = OneOptics(method, index, key, *target);
  errors::Result<std::string> sent = body ? sendRequest(wd->ctx, "POST", *wd->req,
                                                        wd->req->URL({"axis-cgi/opticscontrol.cgi"}), opt::JSON(*body))
                                          : errors::Result<std::string>(errors::Fail(body.error()));
  if (!sent) return errors::Fail(Errorf("unable to set %s, error: %v", what, sent.error()));
  double t = *target;
  return waitForOpticsToStopMoving(writeData, index, [index, t, focus](const std::vector<OpticsInfoEntry>& optics) {
    if (index < 0 || index >= static_cast<int64_t>(optics.size())) return false;
    const OpticsInfoEntry& e = optics[static_cast<size_t>(index)];
    return std::fabs((focus ? e.focusPosition : e.magnification) - t) <= 0.01;
  });
}

}  // namespace

errors::Result<void> setFocusPosition(const std::any& writeData, int64_t index, const std::string& value) {
  return SetAndWait(writeData, index, value, "focus position", "setFocus", "position", true);
}

errors::Result<void> setMagnification(const std::any& writeData, int64_t index, const std::string& value) {
  return SetAndWait(writeData, index, value, "magnification", "setMagnification", "magnification", false);
}

errors::Result<void> performAutoFocus(const std::any& writeData, int64_t index) {
  const WriteData* wd = AsWriteData(writeData);
  if (!wd) return errors::Fail(errors::Error::New("unable to perform autofocus: internal error"));
  nlohmann::ordered_json entry{{"opticsId", std::to_string(index)}};
  nlohmann::ordered_json body{{"apiVersion", kOpticsAPIVersion},
                              {"method", "performAutofocus"},
                              {"params", {{"optics", nlohmann::ordered_json::array({entry})}}}};
  auto sent = sendRequest(wd->ctx, "POST", *wd->req, wd->req->URL({"axis-cgi/opticscontrol.cgi"}), opt::JSON(body));
  if (!sent) return errors::Fail(Errorf("unable to perform autofocus, error: %v", sent.error()));
  return errors::Ok();
}

errors::Result<void> waitForOpticsToStopMoving(const std::any& data, int64_t index, const opticsAcceptance& accept) {
  errors::Error last;
  const Context* ctx = nullptr;
  if (const ReadData* rd = AsReadData(data)) ctx = &rd->ctx;
  if (const WriteData* wd = AsWriteData(data)) ctx = &wd->ctx;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto info = getOpticsInfoFromAnyData(data);
    last = errors::ErrOf(info);
    if (info) {
      auto e = InfoEntry(*info, index);
      if (!e) {
        last = e.error();
      } else if (!(*e)->zoomMoving && !(*e)->focusMoving && (!accept || accept(info->optics))) {
        return errors::Ok();
      }
    }
    auto pause = std::chrono::milliseconds(opticsPollPauseMs.load());
    if (ctx) {
      if (ctx->WaitFor(pause)) return errors::Fail(ctx->Err());
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  if (last) return errors::Fail(last);
  return errors::Fail(
      errors::Error::New("waitForOpticsToStopMoving failed, optics are still moving or acceptance criteria did not pass"));
}

errors::Result<Capability> ChannelFocusPositionCapabilityProvider::Read(const std::any& readData) {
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

errors::Result<void> ChannelFocusPositionCapabilityProvider::Write(const std::any& writeData,
                                                                   const std::string& value) {
  return setFocusPosition(writeData, index_, value);
}

errors::Result<Capability> ChannelMagnificationCapabilityProvider::Read(const std::any& readData) {
  auto gate = Gate(readData, index_, "zoom");
  if (!gate) return errors::Fail(gate.error());
  if (!*gate) return Capability{};
  auto info = getOpticsInfoFromAnyData(readData);
  if (!info) return errors::Fail(Errorf("unable to get optics info: %v", info.error()));
  auto caps = getOpticsCapabilitiesFromAnyData(readData);
  if (!caps) return errors::Fail(Errorf("unable to get optics capabilities: %v", caps.error()));
  double maxMag = caps->optics[static_cast<size_t>(index_)].maxMagnification;
  if (!(maxMag > 1)) return Capability{};
  auto e = InfoEntry(*info, index_);
  if (!e) return errors::Fail(Errorf("unable to get optics info: %v", e.error()));
  Capability c;
  c.CurrentValue = FormatOpticsValue((*e)->magnification);
  c.Type = capabilities::TypeDoubleRange;
  c.AllowedValues = capabilities::ToJSON(capabilities::DoubleRangeAllowedValues{1, maxMag});
  return c;
}

errors::Result<void> ChannelMagnificationCapabilityProvider::Write(const std::any& writeData,
                                                                   const std::string& value) {
  return setMagnification(writeData, index_, value);
}

errors::Result<Capability> ChannelTriggerAutofocusCapabilityProvider::Read(const std::any& readData) {
  auto gate = Gate(readData, index_, "focus");
  if (!gate) return errors::Fail(gate.error());
  if (!*gate) return Capability{};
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

errors::Result<void> ChannelTriggerAutofocusCapabilityProvider::Write(const std::any& writeData,
                                                                      const std::string&) {
  return performAutoFocus(writeData, index_);
}

ParamCGICapabilityProvider& ChannelIRCutFilterCapabilityProvider::inner() {
  if (!inner_) {
    ParamCGICapabilityProvider::Flags f;
    f.useLut = true;
    inner_ = std::make_unique<ParamCGICapabilityProvider>(
        Sprintf("root.ImageSource.I%d.DayNight.IrCutFilter", index_), stringListFromEnumParams, f);
  }
  return *inner_;
}

errors::Result<Capability> ChannelIRCutFilterCapabilityProvider::Read(const std::any& readData) {
  auto gate = Gate(readData, index_, "irCutFilter");
  if (!gate) return errors::Fail(gate.error());
  if (!*gate) return Capability{};
  return inner().Read(readData);
}

errors::Result<void> ChannelIRCutFilterCapabilityProvider::Write(const std::any& writeData, const std::string& value) {
  return inner().Write(writeData, value);
}

}  // namespace vexo::axis_capabilities
