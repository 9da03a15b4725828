// The agent's folder on the SD card: "velmora" under DISK_LOCATION, the package
// downloads' folder (acap::DownloadDirectory), with the file log and the
// profiles below it. It is made here and nowhere else as the card's own, at mode
// 0777 (the other apps share it), and only on a card mounted on DISK_LOCATION
// now: the bare folder under the mount point is the device's own storage. The
// card's set-up makes it for each card it sets up (Storage::PrepareCard), and
// the orchestrator, handed this by the wiring, asks for it before its checks
// until it is once made. What writes below it (a download, the file log, a
// profile) asks the card check (files::RequireCard) before it writes, and makes
// only the folders of its own file.
#pragma once

#include <string>

#include "lib/platform/errors/error.h"
#include "lib/platform/files/mounts.h"

namespace vexo::card {

// The folder under diskLocation, made with its parents when missing and set to
// 0777 when its mode is narrower; nothing is made without a card mounted on
// diskLocation in the mount table now.
errors::Result<void> EnsureFolder(const std::string& diskLocation,
                                  const std::string& mountTable = std::string(files::kMountTable));

}  // namespace vexo::card
