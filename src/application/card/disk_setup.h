// Brings the camera's SD card to an encrypted, mounted ext4 disk and waits until
// the camera reports it ready. The camera does the disk work as jobs of its disk
// API; each step here starts one, follows it to its end, and mirrors it in a job
// of the agent's broker so that the status page lists it.
#pragma once

#include <chrono>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/passphrase/passphrase.h"
#include "src/infrastructure/sd/sd.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/jobmonitor/job_monitor.h"
#include "src/application/lifecycle/seams.h"

namespace vexo::card {

// The agent's jobs of the SD card.
inline constexpr const char* kJobSDCardReadiness = "SD Card Readiness Check";
inline constexpr const char* kJobMountSDCard = "Mount SD Card";
inline constexpr const char* kJobUnmountSDCard = "Unmount SD Card";
inline constexpr const char* kJobFormatSDCard = "Format SD Card";

// "no SD card detected", returned as it is so that callers can compare with Is.
const errors::Error& ErrNoSDCardDetected();

// The pauses of the disk code; tests shorten them.
struct DiskTimings {
  context::Clock::duration jobPoll = std::chrono::seconds(10);     // between polls of a camera job
  context::Clock::duration readyPoll = std::chrono::seconds(30);  // between readiness checks
};

// Ready: encryption enabled, disk encrypted, ext4, and the status exactly "OK".
bool DiskReady(const sd::SDDiskInfo& info);

// Blocks until the camera reports the card ready; fails only when the context
// ends.
errors::Result<void> WaitForDiskReady(const Context& ctx, devicerequester::Requester& deviceRequester,
                                      jobmonitor::Broker& broker, const DiskTimings& timings = {});

// Turns a card that is not yet an encrypted ext4 disk into one: unmount, enable
// encryption with the agent's passphrase when it is off, format as ext4, and
// mount again (once the unmount succeeded, whatever happens after it).
// ErrNoSDCardDetected when the camera reports no card. Says whether the card was
// left as it was or mounted again.
errors::Result<lifecycle::CardSetUp> EnsureDiskSetup(const Context& ctx, devicerequester::Requester& deviceRequester,
                                     passphrase::PassphraseManager& passphraseManager, jobmonitor::Broker& broker,
                                     const DiskTimings& timings = {});

errors::Result<void> MountDisk(const Context& ctx, devicerequester::Requester& deviceRequester,
                               jobmonitor::Broker& broker, const DiskTimings& timings = {});
errors::Result<void> UnmountDisk(const Context& ctx, devicerequester::Requester& deviceRequester,
                                 jobmonitor::Broker& broker, const DiskTimings& timings = {});
errors::Result<void> FormatDisk(const Context& ctx, devicerequester::Requester& deviceRequester,
                                jobmonitor::Broker& broker, const DiskTimings& timings = {});

// Sets the card's cleanup maximum age (days, as text).
errors::Result<void> SetMaxAgeDefault(const Context& ctx, devicerequester::Requester& deviceRequester,
                                      const std::string& maxAge);

// Storage as start-up sees it: the SD-card passphrase keeper and the disk set-up
// over the same keeper, the card slot on DISK_LOCATION, the critical files on
// the flash and the file log.
class StorageParts : public lifecycle::StorageGroup {
 public:
  StorageParts(std::string flashLocation, std::string diskLocation)
      : flashLocation_(std::move(flashLocation)), diskLocation_(std::move(diskLocation)) {}
  std::shared_ptr<lifecycle::Storage> NewStorage(lifecycle::RequesterPtr camera, lifecycle::RequesterPtr registry,
                                                 std::shared_ptr<jobmonitor::Broker> broker,
                                                 std::shared_ptr<const lifecycle::DeviceIdentity> identity) override;

 private:
  const std::string flashLocation_;
  const std::string diskLocation_;
};

}  // namespace vexo::card
