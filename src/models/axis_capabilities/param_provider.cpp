/*
 * Turns the XML definition of one camera parameter into a capability, and writes new values back
 * to that parameter. A read first tries values already fetched; otherwise it requests the
 * definition, finds the parameter in it and lets a converter build the type and allowed values.
 * The enum converter also builds a table pairing the camera's values with display names. The
 * provider keeps that table from a read and uses it to show names and, on a write, to turn a name
 * back into the camera's value.
 */
#include "src/models/axis_capabilities/param_provider.h"

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "src/interface/options/options.h"
#include "src/models/axis_capabilities/camera_requests.h"
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

namespace opt = interface_options;
using capabilities::Capability;

// Duplicates are not rejected. Lookups scan from the front, so the earliest entry with a given
// value or name wins.
void lookupTable::add(std::string apiValue, std::string displayValue) {
  std::lock_guard lk(lock_);
  entries_.push_back({std::move(apiValue), std::move(displayValue)});
}

// An unknown value comes back unchanged, so a camera value without a display name is still shown.
std::string lookupTable::getDisplayValue(const std::string& value) const {
  std::lock_guard lk(lock_);
  for (const auto& e : entries_) {
    if (e.apiValue == value) return e.displayValue;
  }
  return value;
}

// The reverse lookup, also passing unknown text through: with the pair "no" and "Off", "Off" gives
// "no" and "no" stays "no".
std::string lookupTable::getAPIValue(const std::string& value) const {
  std::lock_guard lk(lock_);
  for (const auto& e : entries_) {
    if (e.displayValue == value) return e.apiValue;
  }
  return value;
}

// Like getAPIValue but ignoring letter case, so "OFF" also finds "Off".
std::string lookupTable::getAPIValueFold(const std::string& value) const {
  std::lock_guard lk(lock_);
  for (const auto& e : entries_) {
    if (EqualFold(e.displayValue, value)) return e.apiValue;
  }
  return value;
}

// Returns a copy made under the lock, in the order of adding, so callers can use it while other
// threads add entries.
std::vector<std::string> lookupTable::displayValues() const {
  std::lock_guard lk(lock_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.displayValue);
  return out;
}

namespace {

// Next code point of UTF-8 text; an invalid byte stands for itself.
uint32_t NextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The number of continuation bytes that the lead byte announces; -1 marks a byte that cannot
  // start a character.
  int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (n == 0) {
    ++i;
    return c;
  }
  // Invalid bytes compare as themselves, apart from every code point.
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) {
    ++i;
    // Code points end at 0x10FFFF, so adding 0x110000 keeps a bad byte from matching a real
    // character: byte 0xFF becomes 0x1100FF.
    return 0x110000u + c;
  }
  // Keeps the payload bits of the lead byte: 5, 4 or 3 for one, two or three continuation bytes.
  // For the bytes C3 84 this gives 3, and the loop then makes (3 << 6) | 4 = 0xC4.
  uint32_t cp = c & (0x3Fu >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the byte that broke the sequence is decoded afresh by
      // the next call.
      ++i;
      return 0x110000u + c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<size_t>(n) + 1;
  return cp;
}

// Simple case folding for the scripts camera values use (Latin, Greek,
// Cyrillic); other code points fold to themselves.
uint32_t Fold(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // 0xD7 is the multiplication sign, which sits among the capital letters but has no lower case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
    // In this block capitals and small letters alternate, but which of them is even changes along
    // the way: 0x100 folds to 0x101, while 0x139 folds to 0x13A. The code points excluded above do
    // not follow the pairing.
    bool evenUpper = (r < 0x138) || (r > 0x149 && r < 0x178);
    if (evenUpper ? (r % 2 == 0) : (r % 2 == 1)) return r + 1;
    return r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  // These Cyrillic capitals lie 80 below their small letters, not 32: 0x401 folds to 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  // The long s, the Kelvin sign and the final sigma are variants that fold to the ordinary small
  // letter.
  if (r == 0x17F) return 's';
  if (r == 0x212A) return 'k';
  if (r == 0x3C2) return 0x3C3;
  return r;
}

}  // namespace

// Each text has its own index because equal characters may differ in byte length: the Kelvin sign
// takes three bytes and matches a one-byte k. Both must end together, so a prefix is not equal to
// the longer text.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(NextRune(a, i)) != Fold(NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// The simplest converter: it needs nothing further from the document, sets no allowed values and
// returns no table.
errors::Result<axisCapability> docToString(const Document&, const std::string&, const std::string& current,
                                           bool readOnly) {
  Capability c;
  c.ReadOnly = readOnly;
  c.CurrentValue = current;
  c.Type = capabilities::TypeStringValue;
  return axisCapability{c, nullptr};
}

errors::Result<axisCapability> docBoolToStringList(const Document& doc, const std::string& prefix,
                                                   const std::string& current, bool readOnly) {
  // The two words come from the definition, since parameters may spell them differently. The false
  // word is listed first, and the current value is left as the camera gave it.
  auto f = doc.Text(prefix + "type.bool.-false");
  if (!f) return errors::Fail(errors::Error::New("could not read 'false' value from xml"));
  auto t = doc.Text(prefix + "type.bool.-true");
  if (!t) return errors::Fail(errors::Error::New("could not read 'true' value from xml"));
  Capability c;
  c.ReadOnly = readOnly;
  c.CurrentValue = current;
  c.Type = capabilities::TypeStringList;
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{{*f, *t}});
  return axisCapability{c, nullptr};
}

// Lists the display names as allowed values but leaves CurrentValue as the camera's own value; the
// provider translates it with the returned table. One incomplete entry fails the whole conversion,
// so no choice is silently dropped.
errors::Result<axisCapability> docEnumToStringList(const Document& doc, const std::string& prefix,
                                                   const std::string& current, bool readOnly) {
  std::vector<Document> entries = doc.List(prefix + "type.enum.entry");
  if (entries.empty()) return errors::Fail(errors::Error::New("could not read enum entries from xml"));
  auto table = std::make_shared<lookupTable>();
  std::vector<std::string> nice;
  for (const Document& e : entries) {
    auto v = e.Text("-value");
    if (!v) return errors::Fail(errors::Error::New("could not read enum value from xml"));
    auto n = e.Text("-niceValue");
    if (!n) return errors::Fail(errors::Error::New("could not read enum nice value from xml"));
    table->add(*v, *n);
    nice.push_back(*n);
  }
  Capability c;
  c.ReadOnly = readOnly;
  c.CurrentValue = current;
  c.Type = capabilities::TypeStringList;
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{std::move(nice)});
  return axisCapability{c, table};
}

errors::Result<axisCapability> docToIntRange(const Document& doc, const std::string& prefix,
                                             const std::string& current, bool readOnly) {
  // Both limits are required; a definition lacking either one is an error, not an open range.
  auto mn = doc.Int(prefix + "type.int.-min");
  if (!mn) return errors::Fail(errors::Error::New("could not read min value from xml"));
  auto mx = doc.Int(prefix + "type.int.-max");
  if (!mx) return errors::Fail(errors::Error::New("could not read max value from xml"));
  Capability c;
  c.ReadOnly = readOnly;
  c.CurrentValue = current;
  c.Type = capabilities::TypeIntRange;
  c.AllowedValues = capabilities::ToJSON(capabilities::IntRangeAllowedValues{*mn, *mx});
  return axisCapability{c, nullptr};
}

errors::Result<axisCapability> capabilityFromXml(std::string xml, const std::string& name, bool readOnly,
                                                 const converterFunc& converter) {
  auto doc = Document::LoadXML(std::move(xml));
  if (!doc) return errors::Fail(Errorf("unable to get parameter '%s', error: %v", name, doc.error()));
  if (doc->Empty()) return errors::Fail(errors::Error::New("invalid xml object"));
  // Builds the path from the nesting depth: each dot in the name stands for one enclosing group. A
  // name with two dots gives "parameterDefinitions.group.group.parameter.", to which the
  // converters append their type members.
  std::string prefix = "parameterDefinitions.";
  for (char c : name) {
    if (c == '.') prefix += "group.";
  }
  prefix += "parameter.";
  auto current = doc->Text(prefix + "-value");
  if (!current) return errors::Fail(errors::Error::New("could not read current value from xml"));
  return converter(*doc, prefix, *current, readOnly);
}

errors::Result<axisCapability> capabilityFromParams(const ReadData& readData, const std::string& name, bool readOnly,
                                                    const converterFunc& converter) {
  // Asks for the definition of this one parameter, not just its value, since the type and limits
  // are needed too. The request pointer is dereferenced here and must be set.
  auto text = sendRequest(readData.ctx, vapix::kParam.Method, *readData.req,
                          readData.req->URL({std::string(vapix::kParam.Path)}), std::nullopt,
                          {opt::Query("action", "listdefinitions"), opt::Query("listformat", "xmlschema"),
                           opt::Query("group", name)});
  if (!text) return errors::Fail(Errorf("unable to get parameter '%s', error: %v", name, text.error()));
  return capabilityFromXml(std::move(*text), name, readOnly, converter);
}

// This function and the three after it have the form the provider calls as createCapability_; they
// differ only in the converter they pass on.
errors::Result<axisCapability> stringValueFromParams(const ReadData& rd, const std::string& name, bool readOnly) {
  return capabilityFromParams(rd, name, readOnly, docToString);
}
errors::Result<axisCapability> stringListFromBoolParams(const ReadData& rd, const std::string& name, bool readOnly) {
  return capabilityFromParams(rd, name, readOnly, docBoolToStringList);
}
errors::Result<axisCapability> stringListFromEnumParams(const ReadData& rd, const std::string& name, bool readOnly) {
  return capabilityFromParams(rd, name, readOnly, docEnumToStringList);
}
errors::Result<axisCapability> intRangeFromParams(const ReadData& rd, const std::string& name, bool readOnly) {
  return capabilityFromParams(rd, name, readOnly, docToIntRange);
}

// Needs both an earlier capability and the fetched parameters; if either is absent, or the name is
// not among them, the caller has to ask the camera. On a hit the type and limits are copied and
// just the current value is replaced.
std::optional<Capability> cachedValueLut(const ReadData& readData, const std::string& name, const lookupTable* table) {
  if (!readData.cachedCapability || !readData.parameters) return std::nullopt;
  auto it = readData.parameters->find(name);
  if (it == readData.parameters->end()) return std::nullopt;
  Capability c = *readData.cachedCapability;
  c.CurrentValue = table ? table->getDisplayValue(it->second) : it->second;
  return c;
}

// The three after-write flags are passed to the base by position, so their order must match its
// fields. The full set is kept as well, because readOnly and useLut are needed later.
ParamCGICapabilityProvider::ParamCGICapabilityProvider(std::string axisGroup, createCapabilityFunc createCapability,
                                                       Flags flags)
    : FlaggedProvider({flags.restartRecordingsAfterWrite, flags.restartStreamAfterWrite, flags.verifyAfterWrite}),
      axisGroup_(std::move(axisGroup)),
      createCapability_(std::move(createCapability)),
      flags_(flags) {}

errors::Result<Capability> ParamCGICapabilityProvider::Read(const ReadData& readData) {
  if (auto cached = cachedValueLut(readData, axisGroup_, lut_.get())) return *cached;
  auto ac = createCapability_(readData, axisGroup_, flags_.readOnly);
  if (!ac) return errors::Fail(ac.error());
  // The table is taken from the first read that supplies one and then kept, so later reads and
  // writes translate with the same names.
  if (!lut_ && flags_.useLut) lut_ = ac->lut;
  Capability c = std::move(ac->capability);
  if (lut_) c.CurrentValue = lut_->getDisplayValue(c.CurrentValue);
  c.SetValue.clear();
  return c;
}

errors::Result<void> ParamCGICapabilityProvider::Write(const WriteData& writeData, const std::string& value) {
  // Refused before anything is sent to the camera.
  if (flags_.readOnly) {
    return errors::Fail(Errorf("unable to write to parameter %s because it is read-only", axisGroup_));
  }
  // Without a table the value is sent as given; with one, a display name becomes the camera's
  // value and other text passes through.
  std::string v = lut_ ? lut_->getAPIValue(value) : value;
  return updateParamCGI(writeData, axisGroup_, v);
}

}  // namespace vexo::axis_capabilities
