// Matchers of the configured model and firmware lists (";"-separated entries).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo::utils {

// Models: entries like "P3265-*" (any variant) or "F9111-R Mk II" (one variant).
bool DeviceModelInList(std::string_view list, std::string_view model);
// True when some entry shares the model's first n characters.
bool DeviceModelPrefixInList(std::string_view list, std::string_view model, int n);
// Firmware: entries like "11.11.*" or "12.6.*-12.11.*"; each component is
// compared on its own, so a range is a box of component intervals.
bool FirmwareInList(std::string_view list, std::string_view version);

bool isValidMin(std::string_view pattern, std::string_view part);
bool isValidMax(std::string_view pattern, std::string_view part);
bool isValidRange(std::string_view minPattern, std::string_view maxPattern, const std::vector<std::string>& parts);

}  // namespace vexo::utils
