// The state of a monitored loop, as the orchestrator exposes it.
#pragma once

#include <string>
#include <string_view>

namespace vexo::monitor {

using State = std::string;
inline constexpr std::string_view StatePending = "pending";
inline constexpr std::string_view StateSleeping = "sleeping";
inline constexpr std::string_view StateRunning = "running";
inline constexpr std::string_view StateTerminated = "terminated";
inline constexpr std::string_view StateFailed = "failed";

}  // namespace vexo::monitor
