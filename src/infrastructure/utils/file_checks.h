// Checks of files: the registration files that must be present once the device
// is onboarded, and room on flash and in memory for a download.
#pragma once

#include <cstdint>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "src/infrastructure/flash/flash.h"

namespace vexo::utils {

// The files under FLASH_LOCATION that the onboarded device needs, in check order.
inline constexpr const char* kCriticalFiles[] = {"registration/claims.json", "registration/registration.txt",
                                                 "registration/device.cert", "registration/pk.pem"};

// Each file must open and be non-empty; all failures joined (one per line).
errors::Result<void> VerifyCriticalFiles(const std::string& flashLocation);

// Where the space figures come from; tests point them at fixture trees.
struct SpaceSources {
  flash::Sources flash;
  std::string meminfo = "/proc/meminfo";
};

// How much room a download needs besides its size: the size times these
// multipliers on flash and in memory; a multiplier of 0 skips that check.
struct DownloadReserve {
  uint64_t flashMultiplier = 0;   // FLASH_RESERVE_MULTIPLIER
  uint64_t memoryMultiplier = 0;  // MEMORY_RESERVE_MULTIPLIER
};

// Asks for the download's size (HEAD, 10 s) and checks that the size times the
// reserve multipliers fits in free memory and, when checkFlash, on flash.
errors::Result<void> VerifyFileForDownload(const Context& ctx, http::Client& client, const std::string& url,
                                           bool checkFlash, const DownloadReserve& reserve,
                                           const SpaceSources& sources = {});

}  // namespace vexo::utils
