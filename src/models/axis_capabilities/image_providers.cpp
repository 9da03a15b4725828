/*
 * Reads and writes channel settings whose pieces lie in the camera's parameters, its recording
 * stream profile and its list of recordings. A Read takes the allowed values from a parameter or a
 * camera request, then the current value from the profile or the running recording. A Write turns
 * the shown value into the camera's own and hands it to updateStreamProfile under the optic's ID,
 * except that rotation goes to parameters alone and overlays go to both. Compression and frame
 * rate check a Write against the range their last Read stored, so a Read has to come first.
 */
#include "src/models/axis_capabilities/image_providers.h"

#include <algorithm>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"
#include "src/models/axis_capabilities/camera_requests.h"
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

namespace opt = interface_options;
using capabilities::Capability;

namespace {

// Drops the parser's error and keeps only whether there was a number, so each caller words its own
// failure or leaves the value empty.
std::optional<int64_t> ParseInt(std::string_view s) {
  auto n = strings::Atoi(s);
  if (!n) return std::nullopt;
  return *n;
}

// Index 0 gives "I0", the key under which recording configs, recordings and stream profile updates
// are looked up in this code.
std::string OnDeviceID(int64_t index) { return Sprintf("I%d", index); }

// One setting of the channel's recording stream profile (the default profile's
// parameters when the camera lacks that profile).
errors::Result<std::string> profileValue(const ReadData& rd, int64_t index, const std::string& setting,
                                         const std::string& what) {
  auto profiles = rd.streamProfiles();
  if (!profiles) return errors::Fail(Errorf("unable to get %s, error reading stream profiles: %w", what, profiles.error()));
  // The optic's recording config is needed first because it names the profile whose parameters are
  // read.
  auto [rc, found] = RecordingConfigOf(rd.recordingConfigs.get(), OnDeviceID(index));
  if (!found) return errors::Fail(Errorf("unable to get %s, no recording config for optic %s", what, OnDeviceID(index)));
  std::string params;
  auto p = profiles->find(rc.RecordingProfileName);
  // An entry may be present yet marked as not existing, which counts the same as no entry. The
  // fallback dereferences defaultConfig unchecked, so a caller must have tested it for null
  // beforehand.
  if (p == profiles->end() || !p->second.Exists) {
    params = rd.defaultConfig->DefaultProfileParameters();
  } else {
    params = p->second.Parameters;
  }
  // Profile parameters are written like a URL query, for example "compression=30&fps=15", so the
  // query parser splits them.
  auto q = http::Values::Parse(params);
  if (!q) return errors::Fail(Errorf("unable to get %s, error parsing profile parameters: %w", what, q.error()));
  // An empty result is not an error here; the callers replace it with their own default, "0" for
  // compression and "off" for zipstream strength.
  return q->Get(setting);
}

// The range of an int parameter: from the previous capability and the list, else
// from its definition.
errors::Result<Capability> rangeOf(const ReadData& readData, const std::string& name) {
  if (auto cached = cachedValueLut(readData, name, nullptr)) return *cached;
  auto ac = capabilityFromParams(readData, name, false, docToIntRange);
  if (!ac) return errors::Fail(ac.error());
  return ac->capability;
}

// Accepts just an object of two integer members: {"min_value":0,"max_value":100} gives 0 and 100,
// while a third member or a fractional bound gives none. The contains tests must stay ahead of the
// lookups, because indexing a const JSON object with an absent key is undefined.
std::optional<capabilities::IntRangeAllowedValues> IntRange(const nlohmann::ordered_json& j) {
  if (!j.is_object() || !j.contains("min_value") || !j.contains("max_value") || !j["min_value"].is_number_integer() ||
      !j["max_value"].is_number_integer() || j.size() != 2) {
    return std::nullopt;
  }
  return capabilities::IntRangeAllowedValues{j["min_value"].get<int64_t>(), j["max_value"].get<int64_t>()};
}

}  // namespace

lookupTable& zipStreamStrengthTable() {
  // Built once on first use and never freed, so the reference stays valid even while other static
  // objects are destroyed at exit. All callers share the one table.
  static lookupTable* t = [] {
    auto* table = new lookupTable;
    for (auto [api, display] : std::initializer_list<std::pair<const char*, const char*>>{
             {"off", "Off"}, {"10", "Low"}, {"20", "Medium"}, {"30", "High"}, {"40", "Higher"}, {"50", "Extreme"}}) {
      table->add(api, display);
    }
    return table;
  }();
  return *t;
}

// These are the camera-side names of the table above. The two lists have to change together, and
// so does the count of six that the zipstream Read compares with.
const std::vector<std::string>& validZipStreamStrengths() {
  static const std::vector<std::string> v = {"off", "10", "20", "30", "40", "50"};
  return v;
}

// Several camera values may share one profile value: "all" and "all-sync" both become "all", since
// the profile side has no "-sync" form here.
std::map<std::string, std::string> overlayStreamLookup() {
  return {{"all", "all"},   {"all-sync", "all"},       {"off", "off"},
          {"text", "text"}, {"image", "image"},        {"application", "application"},
          {"application-sync", "application"}};
}

// --- overlays -------------------------------------------------------------

errors::Result<std::string> ChannelOverlayCapabilityProvider::getStreamSetting(const std::string& cameraValue) const {
  // A camera value without an entry is an error and is not passed through, so an unknown overlay
  // setting cannot reach the stream profile.
  auto it = streamLookup_.find(cameraValue);
  if (it == streamLookup_.end()) return errors::Fail(Errorf("unable to map [%v] to a stream profile setting", cameraValue));
  return it->second;
}

errors::Result<std::pair<std::string, std::string>> ChannelOverlayCapabilityProvider::lookupValues(
    const std::string& value) const {
  auto lut = base_->lut();
  // Without a lookup table the shown value already is the camera's value and is used as it stands.
  std::string cameraValue = lut ? lut->getAPIValue(value) : value;
  auto stream = getStreamSetting(cameraValue);
  if (!stream) return errors::Fail(stream.error());
  return std::make_pair(cameraValue, *stream);
}

errors::Result<void> ChannelOverlayCapabilityProvider::Write(const WriteData& writeData, const std::string& value) {
  // Both values are worked out before anything is sent, so a value that cannot be mapped leaves
  // the camera unchanged.
  auto values = lookupValues(value);
  if (!values) return errors::Fail(Errorf("[Write] %w", values.error()));
  // The image parameter goes first, and the profile is updated only once that write has succeeded.
  // The base provider gets the camera value, already translated.
  if (auto r = base_->Write(writeData, values->first); !r) {
    return errors::Fail(Errorf("failed to write param.cgi; %w", r.error()));
  }
  return updateStreamProfile(writeData, {{"overlays", values->second}}, OnDeviceID(index_));
}

// --- compression ------------------------------------------------------------

errors::Result<Capability> ChannelRecordingCompressionCapabilityProvider::Read(const ReadData& readData) {
  // Tested up front because profileValue falls back on defaultConfig when the camera lacks the
  // recording profile.
  if (!readData.defaultConfig) return errors::Fail(errors::Error::New("unable to get recording compression, defaultConfig is nil"));
  auto range = rangeOf(readData, Sprintf("root.Image.I%d.Appearance.Compression", index_));
  if (!range) return errors::Fail(Errorf("unable to get recording compression range: %w", range.error()));
  auto allowed = IntRange(range->AllowedValues);
  if (!allowed) return errors::Fail(errors::Error::New("unable to get recording compression, unexpected allowed values type"));
  // Kept for Write, which has no ReadData from which to work out the range.
  allowedValues_ = *allowed;
  auto value = profileValue(readData, index_, "compression", "recording compression");
  if (!value) return errors::Fail(value.error());
  Capability c;
  // Only the range, type and settable flag come from the image parameter; its own current value is
  // ignored in favour of the recording profile's.
  c.SetValue = range->SetValue;
  c.Type = range->Type;
  c.CurrentValue = value->empty() ? "0" : *value;
  c.AllowedValues = capabilities::ToJSON(*allowed);
  return c;
}

errors::Result<void> ChannelRecordingCompressionCapabilityProvider::Write(const WriteData& writeData,
                                                                          const std::string& value) {
  auto n = ParseInt(value);
  if (!n) return errors::Fail(Errorf("invalid compression value %q: must be an integer", value));
  // Both ends are allowed: with a range of 0 to 100, "100" passes and "101" is refused.
  if (*n < allowedValues_.MinValue || *n > allowedValues_.MaxValue) {
    return errors::Fail(Errorf("invalid compression value %q: must be in range [%d-%d]", value, allowedValues_.MinValue,
                               allowedValues_.MaxValue));
  }
  return updateStreamProfile(writeData, {{"compression", value}}, OnDeviceID(index_));
}

// --- frame rate -------------------------------------------------------------

const errors::Error& ErrFPSOutOfRange() {
  // One shared object, because callers recognise this error by identity; checkFPSValue wraps it
  // with %w to add the numbers.
  static const errors::Error e = errors::Error::New("fps value is out of the allowed range");
  return e;
}

errors::Result<std::pair<int64_t, int64_t>> setMinValue(const nlohmann::ordered_json& allowedValues) {
  auto r = IntRange(allowedValues);
  if (!r) return errors::Fail(errors::Error::New("programming error allowed value not of int range type"));
  // Only the lower end moves: 0 to 30 becomes 2 to 30, while 5 to 30 stays as it is.
  return std::make_pair(std::max<int64_t>(r->MinValue, 2), r->MaxValue);
}

errors::Result<Capability> ChannelRecordingFPSCapabilityProvider::Read(const ReadData& readData) {
  auto range = rangeOf(readData, Sprintf("root.Image.I%d.Stream.FPS", index_));
  if (!range) return errors::Fail(range.error());
  auto adjusted = setMinValue(range->AllowedValues);
  if (!adjusted) return errors::Fail(Errorf("failed to set min value for fps %w", adjusted.error()));
  // The raised minimum is stored, so Write refuses an fps of 1 even where the camera's own range
  // starts at 0.
  allowedValues_ = {adjusted->first, adjusted->second};
  Capability c;
  c.ReadOnly = true;
  c.SetValue = range->SetValue;
  c.Type = range->Type;
  c.AllowedValues = capabilities::ToJSON(allowedValues_);
  const recordings::Recording* rec = nullptr;
  if (readData.recordings) {
    auto it = readData.recordings->find(OnDeviceID(index_));
    if (it != readData.recordings->end()) rec = &it->second;
  }
  // A missing recording is logged and not treated as a failure: the caller still gets the range,
  // with no current value filled in.
  if (!rec) {
    logger::Warn("recordings FPS data not found for camera optic", {logger::Int("index", index_)});
  } else {
    std::string fps = rec->FrameRate;
    // A whole rate given as a ratio loses its divisor, "25:1" becoming "25", while "30000:1001" is
    // left alone. The length test comes first so that size() - 2 cannot wrap around on a shorter
    // text.
    if (fps.size() >= 2 && fps.compare(fps.size() - 2, 2, ":1") == 0) fps.resize(fps.size() - 2);
    c.CurrentValue = fps;
  }
  return c;
}

errors::Result<void> ChannelRecordingFPSCapabilityProvider::checkFPSValue(const std::string& value) const {
  // Text that is no number gets a plain error, apart from ErrFPSOutOfRange, so a caller can tell
  // the two refusals apart.
  auto n = ParseInt(value);
  if (!n) return errors::Fail(errors::Error::New("fps value is not a number"));
  if (*n < allowedValues_.MinValue || *n > allowedValues_.MaxValue) {
    return errors::Fail(Errorf("%w: '%d' is not in the range [%d-%d]", ErrFPSOutOfRange(), *n,
                               allowedValues_.MinValue, allowedValues_.MaxValue));
  }
  return errors::Ok();
}

errors::Result<void> ChannelRecordingFPSCapabilityProvider::Write(const WriteData& writeData, const std::string& value) {
  if (auto r = checkFPSValue(value); !r) return r;
  // The key frame interval follows the frame rate: writing "15" sends both fps and
  // videokeyframeinterval as 15.
  return updateStreamProfile(writeData, {{"fps", value}, {"videokeyframeinterval", value}}, OnDeviceID(index_));
}

// --- resolution -------------------------------------------------------------

errors::Result<Capability> ChannelRecordingResolutionCapabilityProvider::Read(const ReadData& readData) {
  const std::string name = Sprintf("root.Image.I%d.Appearance.Resolution", index_);
  Capability c;
  // A cached capability brings no lookup table with it, so on this path lut_ stays as an earlier
  // read left it.
  if (auto cached = cachedValueLut(readData, name, nullptr)) {
    c = *cached;
  } else {
    auto ac = capabilityFromParams(readData, name, false, docEnumToStringList);
    if (!ac) return errors::Fail(ac.error());
    // The first table obtained is kept for the provider's life, as both the display below and
    // Write translate through it.
    if (!lut_) lut_ = ac->lut;
    c = ac->capability;
  }
  c.ReadOnly = true;
  // The value found so far describes the image parameter, not the recording, so it is cleared. It
  // stays empty when there is no recording or when its width or height is not a number.
  c.CurrentValue.clear();
  const recordings::Recording* rec = nullptr;
  if (readData.recordings) {
    auto it = readData.recordings->find(OnDeviceID(index_));
    if (it != readData.recordings->end()) rec = &it->second;
  }
  if (!rec) {
    logger::Warn("recordings resolution data not found for camera optic",
                 {logger::String("cameraOptic", OnDeviceID(index_))});
  } else {
    auto w = ParseInt(rec->Width), h = ParseInt(rec->Height);
    if (w && h) {
      // The larger side is put first, so a recording of 1080 by 1920 from a turned image shows as
      // "1920x1080". The display lookup comes after this, since it needs the joined form.
      c.CurrentValue = Sprintf("%dx%d", std::max(*w, *h), std::min(*w, *h));
      if (lut_) c.CurrentValue = lut_->getDisplayValue(c.CurrentValue);
    }
  }
  return c;
}

errors::Result<void> ChannelRecordingResolutionCapabilityProvider::Write(const WriteData& writeData,
                                                                         const std::string& value) {
  std::string v = lut_ ? lut_->getAPIValue(value) : value;
  return updateStreamProfile(writeData, {{"resolution", v}}, OnDeviceID(index_));
}

// --- zipstream strength -------------------------------------------------------

errors::Result<std::vector<std::string>> ChannelRecordingZipStreamStrengthCapabilityProvider::getAllowedStrengths(
    const ReadData& readData) {
  // Held during the request as well, so callers arriving together wait for one answer and do not
  // each ask the camera.
  std::lock_guard lk(lock_);
  if (allowedStrengths_) return *allowedStrengths_;
  auto text = sendRequest(readData.ctx, vapix::kZipstreamStrengths.Method, *readData.req,
                          readData.req->URL({std::string(vapix::kZipstreamStrengths.Path)}), std::nullopt, {opt::Query("schemaversion", "1")});
  if (!text) return errors::Fail(Errorf("unable to get recording zipstream strength allowed values: %w", text.error()));
  auto doc = Document::LoadXML(*text);
  if (!doc) return errors::Fail(Errorf("unable to parse recording zipstream strength allowed values: %w", doc.error()));
  std::vector<std::string> strengths;
  // Root() stands for the top element whatever its name, so the path begins with its child. The
  // empty path given to Text below reads the listed element's own text.
  for (const Document& s : doc->Root().List("Success.ListStrengthsSuccess.Strength")) {
    strengths.push_back(s.Text("").value_or(""));
  }
  // Returning before the list is stored means that neither an empty answer nor a failed request is
  // remembered; the next call asks the camera again. A list that is stored lasts as long as the
  // provider.
  if (strengths.empty()) {
    return errors::Fail(errors::Error::New("recording zipstream strength: no strength values returned by device"));
  }
  allowedStrengths_ = strengths;
  return strengths;
}

errors::Result<Capability> ChannelRecordingZipStreamStrengthCapabilityProvider::Read(const ReadData& readData) {
  if (!readData.defaultConfig) {
    return errors::Fail(errors::Error::New("unable to get recording zipstream strength, defaultConfig is nil"));
  }
  auto strengths = getAllowedStrengths(readData);
  if (!strengths) return errors::Fail(strengths.error());
  auto value = profileValue(readData, index_, "videozstrength", "recording zipstream strength");
  if (!value) return errors::Fail(value.error());
  std::string current = value->empty() ? "off" : *value;
  std::vector<std::string> allowed = *strengths;
  const auto& valid = validZipStreamStrengths();
  // Display names are used only if the camera reports six strengths and each is a known one. A
  // camera listing five, or an unfamiliar name, has its values shown as they are.
  bool known = allowed.size() == 6 && std::all_of(allowed.begin(), allowed.end(), [&](const std::string& s) {
                 return std::find(valid.begin(), valid.end(), s) != valid.end();
               });
  if (known) {
    // The allowed list and the current value are translated together, so that the current value
    // can still be found among the allowed ones.
    for (auto& s : allowed) s = zipStreamStrengthTable().getDisplayValue(s);
    current = zipStreamStrengthTable().getDisplayValue(current);
  }
  Capability c;
  c.CurrentValue = current;
  c.Type = capabilities::TypeStringList;
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{allowed});
  return c;
}

std::string ChannelRecordingZipStreamStrengthCapabilityProvider::NormaliseValue(const std::string& value) {
  // Goes to the camera's name and back to get the table's spelling: "High" becomes "30" and then
  // "High" again.
  return zipStreamStrengthTable().getDisplayValue(zipStreamStrengthTable().getAPIValueFold(value));
}

errors::Result<void> ChannelRecordingZipStreamStrengthCapabilityProvider::Write(const WriteData& writeData,
                                                                                const std::string& value) {
  std::string cameraValue = zipStreamStrengthTable().getAPIValueFold(value);
  const auto& valid = validZipStreamStrengths();
  // The check is made on the translated value and against the fixed list, not the camera's answer,
  // so it does not depend on an earlier Read. The error then lists the display names, which are
  // what the user can choose from.
  if (std::find(valid.begin(), valid.end(), cameraValue) == valid.end()) {
    return errors::Fail(Errorf("invalid zipstream strength %q: must be one of %v", value,
                               zipStreamStrengthTable().displayValues()));
  }
  return updateStreamProfile(writeData, {{"videozstrength", cameraValue}}, OnDeviceID(index_));
}

// --- rotation -----------------------------------------------------------------

errors::Result<Capability> ChannelRotationCapabilityProvider::Read(const ReadData& readData) {
  const std::string rotation = Sprintf("root.Image.I%d.Appearance.Rotation", index_);
  const std::string autoRotation = Sprintf("root.Image.I%d.Appearance.AutoRotationEnabled", index_);
  // With a cached capability only the current value has to be renewed from the parameter list. The
  // automatic switch is looked at first because, when on, it takes precedence over the fixed
  // angle. If neither parameter is in the list, the definitions are read as below.
  if (readData.cachedCapability) {
    auto a = readData.parameters->find(autoRotation);
    if (a != readData.parameters->end() && a->second == "yes") {
      Capability c = *readData.cachedCapability;
      c.CurrentValue = "Auto";
      return c;
    }
    auto r = readData.parameters->find(rotation);
    if (r != readData.parameters->end()) {
      Capability c = *readData.cachedCapability;
      c.CurrentValue = r->second;
      return c;
    }
  }
  auto rot = capabilityFromParams(readData, rotation, false, docEnumToStringList);
  if (!rot) return errors::Fail(rot.error());
  auto aut = capabilityFromParams(readData, autoRotation, false, docBoolToStringList);
  // Failing to read the automatic switch is no error: the plain rotation is returned, and "Auto"
  // is not offered.
  if (!aut) return rot->capability;
  Capability c = rot->capability;
  // This refers into c itself, so the old values are copied out before AllowedValues is replaced.
  // A null list counts as empty and leaves "Auto" as the sole choice.
  const auto& av = c.AllowedValues;
  if (!av.is_object() || !av.contains("values") || !(av["values"].is_array() || av["values"].is_null())) {
    return errors::Fail(errors::Error::New("internal error adding automatic rotation"));
  }
  // "Auto" leads the list: "0" and "90" become "Auto", "0", "90".
  std::vector<std::string> values{"Auto"};
  if (av["values"].is_array()) {
    for (const auto& v : av["values"]) values.push_back(v.get<std::string>());
  }
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{values});
  if (aut->capability.CurrentValue == "yes") c.CurrentValue = "Auto";
  return c;
}

errors::Result<void> ChannelRotationCapabilityProvider::Write(const WriteData& writeData, const std::string& value) {
  // "Auto" is no angle the Rotation parameter offers but was added by Read, so in any letter case
  // it is turned into "yes" for the separate switch.
  if (EqualFold(value, "Auto")) {
    return updateParamCGI(writeData, Sprintf("root.Image.I%d.Appearance.AutoRotationEnabled", index_), "yes");
  }
  return updateParamCGI(writeData, Sprintf("root.Image.I%d.Appearance.Rotation", index_), value);
}

}  // namespace vexo::axis_capabilities
