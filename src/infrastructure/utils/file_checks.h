// Checks of files: the registration files that must be present once the device
// is onboarded, and room on flash, in memory and on the card for a download.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Free and total bytes of the file system that holds dir, or of its nearest
// folder that exists (a download folder not made yet lands where its parent is).
errors::Result<flash::FlashInfo> DiskSpace(const std::string& dir);

// Where the space figures come from; tests point them at fixture trees.
struct SpaceSources {
  flash::Sources flash;
  std::string meminfo = "/proc/meminfo";
  // The folder a download lands in: its file system (the SD card) must have room
  // for the download and the card reserve besides. Not checked when empty.
  std::string download_dir;
  // Reads the figures of the file system holding a folder; tests make a card of
  // any size with it.
  std::function<errors::Result<flash::FlashInfo>(const std::string& dir)> disk_space = DiskSpace;
};

// Room a download leaves on the card the recordings go to: 64 MiB, about a minute
// of recording at a high bit rate, time for the camera's own clean-up to make
// room, and under 1 % of the smallest card a camera takes, so that a card kept
// nearly full by the recording policy still takes packages.
inline constexpr uint64_t kDiskReserveBytes = uint64_t{64} << 20;

// How much room a download needs besides its size: the size times these
// multipliers on flash and in memory (a multiplier of 0 skips that check), and
// diskBytes left free on the file system it lands on.
struct DownloadReserve {
  uint64_t flashMultiplier = 0;   // FLASH_RESERVE_MULTIPLIER
  uint64_t memoryMultiplier = 0;  // MEMORY_RESERVE_MULTIPLIER
  uint64_t diskBytes = kDiskReserveBytes;
};

// Asks for the download's size (HEAD, 10 s) and checks that the size times the
// reserve multipliers fits in free memory and, when checkFlash, on flash, and
// that the size and the disk reserve fit on the download folder's file system
// when sources name one. When the size reads as a number, announced gets it.
errors::Result<void> VerifyFileForDownload(const Context& ctx, http::Client& client, const std::string& url,
                                           bool checkFlash, const DownloadReserve& reserve,
                                           const SpaceSources& sources = {},
                                           std::optional<uint64_t>* announced = nullptr);

}  // namespace vexo::utils
