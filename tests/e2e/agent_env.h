// The agent's configuration for a run against the onboarding doubles: every path
// in the test's working directory, every peer a double, short start-up waits and
// a package folder of its own (test-only settings). The caller makes the
// directories "localdata", "flash" and "sd" in wd.
#pragma once

#include <map>
#include <string>

#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/video_manager_double.h"

namespace vexo::e2e {

inline std::map<std::string, std::string> AgentEnv(const fakes::OnboardingDoubles& doubles, const std::string& wd,
                                                   int localPort, const std::string& initialPassword) {
  return {
      {"K3K_DEVICE_REGISTRATION_HOST", doubles.CloudHost()},
      {"DEVICE_URL", doubles.CameraURL()},
      {"VAPIX_BASE_URL_DYNAMIC_USER", doubles.CameraURL()},
      {"DEVICE_DEFAULT_PASSWORD", initialPassword},
      {"PUBLIC_ADDRESS", "127.0.0.1:" + std::to_string(localPort)},
      {"PUBLIC_HTTPS_ADDRESS", "127.0.0.1:0"},
      {"FLASH_LOCATION", wd + "/flash"},
      {"DISK_LOCATION", wd + "/sd"},
      {"LOG_CONSOLE_LEVEL", "debug"},
      {"REGISTRATION_CONFLICT_PAUSE_DURATION", "10ms"},
      {"INITIAL_PASSWORD_ROTATION_PAUSE_DURATION", "10ms"},
      {"SSL_CERT_FILE", doubles.CAFile()},
      {"VEXO_TEST_STARTUP_BACKOFF", "20ms"},
      // The package folder that start-up opens to everyone (test-only setting).
      {"VEXO_TEST_PACKAGE_DIR", wd + "/package"},
  };
}

// The settings that point an agent at a video manager double on a port of its
// own: the health route (a test-only setting in place of the fixed port 8010,
// which another process on the machine may hold) and the API.
inline std::map<std::string, std::string> VideoManagerAt(const fakes::VideoManagerDouble& vm) {
  return {
      {"VEXO_TEST_VIDEO_MANAGER_PORT", std::to_string(vm.Port())},
      {"VIDEO_MANAGER_API", vm.Addr()},
  };
}

}  // namespace vexo::e2e
