/*
 * Decides whether a device model or a firmware version is covered by a configured text list. Each
 * matcher cuts the list at every ';' and returns true at the first entry that fits. Model entries
 * are cut again into a base and an optional variant, firmware entries into a lower and an upper
 * bound whose dotted components are checked one by one. No state is kept between calls.
 */
#include "src/infrastructure/utils/lists.h"

#include <optional>

#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"

namespace vexo::utils {

namespace {

// Empty fields are kept and the result has at least one element: "11.11.*;" gives "11.11.*" and
// "", and an empty text gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

struct Model {
  std::string_view base;
  std::optional<std::string_view> variant;
};

// Cuts at the first dash only, so "F9111-R Mk II" gives "F9111" and "R Mk II". Both views point
// into m, whose text must outlive the result.
Model SplitModel(std::string_view m) {
  size_t pos = m.find('-');
  if (pos == std::string_view::npos) return {m, std::nullopt};
  return {m.substr(0, pos), m.substr(pos + 1)};
}

}  // namespace

bool DeviceModelInList(std::string_view list, std::string_view model) {
  if (list.empty() || model.empty()) return false;
  const Model m = SplitModel(model);
  for (const auto& entry : Split(list, ';')) {
    const Model e = SplitModel(entry);
    if (e.base != m.base) continue;
    if (!m.variant) {
      if (!e.variant || *e.variant == "*") return true;
      continue;
    }
    // A bare entry names only the base model: a variant is not covered, and
    // the search ends here.
    if (!e.variant) return false;
    if (*e.variant == "*" || *e.variant == *m.variant) return true;
  }
  return false;
}

bool DeviceModelPrefixInList(std::string_view list, std::string_view model, int n) {
  if (list.empty() || model.empty() || n <= 0) return false;
  const size_t len = static_cast<size_t>(n);
  if (model.size() < len) {
    logger::Warn("Device model is shorter than expected prefix length",
                 {logger::String("model", model), logger::Int("prefixLength", n)});
    return false;
  }
  for (const auto& entry : Split(list, ';')) {
    // The comparison is by exact characters: with n = 3, "P3299-Z" matches the entry "P3265-*"
    // through "P32".
    if (entry.size() >= len && std::string_view(entry).substr(0, len) == model.substr(0, len)) return true;
  }
  return false;
}

// Both components are decimal integers (an optional sign, digits only, within
// the 64-bit range); anything else holds no version.
bool isValidMin(std::string_view pattern, std::string_view part) {
  // The wildcard returns before part is parsed, so it accepts any text there.
  if (pattern == "*") return true;
  auto p = strings::Atoi(pattern), v = strings::Atoi(part);
  return p && v && *v >= *p;
}

bool isValidMax(std::string_view pattern, std::string_view part) {
  if (pattern == "*") return true;
  auto p = strings::Atoi(pattern), v = strings::Atoi(part);
  return p && v && *v <= *p;
}

bool isValidRange(std::string_view minPattern, std::string_view maxPattern, const std::vector<std::string>& parts) {
  const auto mins = Split(minPattern, '.');
  if (mins.size() != parts.size()) {
    logger::Warn("ignoring bad config value for supported firmware min", {logger::String("minVersion", minPattern)});
    return false;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!isValidMin(mins[k], parts[k])) return false;
  }
  // The maximum is looked at only once every minimum component has passed, so a malformed one is
  // not logged for versions that fail the minimum.
  const auto maxs = Split(maxPattern, '.');
  if (maxs.size() != parts.size()) {
    logger::Warn("ignoring bad config value for supported firmware max", {logger::String("maxVersion", maxPattern)});
    return false;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!isValidMax(maxs[k], parts[k])) return false;
  }
  return true;
}

bool FirmwareInList(std::string_view list, std::string_view version) {
  const auto parts = Split(version, '.');
  if (parts.size() != 3) {
    logger::Error("unrecognized firmware version, expected X.Y.Z", {logger::String("version", version)});
    return false;
  }
  for (const auto& entry : Split(list, ';')) {
    const auto bounds = Split(entry, '-');
    if (bounds.size() > 2) {
      logger::Warn("ignoring bad config value for out of range firmware", {logger::String("range", entry)});
      continue;
    }
    const std::string& lo = bounds[0];
    // A lone entry serves as both bounds: "11.11.*" needs 11 >= 11 and 11 <= 11 in the first two
    // components and takes any third.
    const std::string& hi = bounds.size() == 2 ? bounds[1] : bounds[0];
    if (isValidRange(lo, hi, parts)) return true;
  }
  return false;
}

}  // namespace vexo::utils
