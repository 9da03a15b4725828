// The SD-card encryption passphrase: generated here, handed to the camera, kept
// in a local file (mode 0600) until the cloud holds a copy, then removed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/passphrase/generator.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/device_id_source.h"

namespace vexo::passphrase {

// Relative to the working directory (the package directory).
inline constexpr const char* kPassphraseFile = "./localdata/passphrase.txt";
inline constexpr const char* kSDDiskID = "SD_DISK";

struct ManagerOptions {
  std::string path = kPassphraseFile;
  // The device id for the cloud backup (the one start-up holds), empty while
  // the device has none or when not given.
  identity::DeviceIDSource DeviceID;
  GeneratorOptions generator;
};

class PassphraseManager {
 public:
  PassphraseManager(std::shared_ptr<devicerequester::Requester> deviceRequester,
                    std::shared_ptr<devicerequester::Requester> grRequester, ManagerOptions opts = {});

  // The passphrase the file keeps, or a new one (not stored anywhere yet).
  errors::Result<std::string> GetPassphrase();
  // Keeps the passphrase in the file first, then asks the camera to enable the
  // card's encryption with it. Only an answer that says the camera did not take
  // it (a 4xx status, or an "Error" element) removes the copy again (unless the
  // file already held it before this call); after any other failure (no answer,
  // a 5xx, an answer that cannot be read) the copy stays, as the camera may have
  // applied it.
  errors::Result<void> ApplyAndSave(const Context& ctx, const std::string& passphrase);
  // Sends the kept passphrase to the cloud and, once the cloud accepted it,
  // removes the file if it still holds that passphrase (a card set up while the
  // request was out may have kept another one, which stays for the next
  // backup). Without a file (or with an empty one) nothing is sent. The file is
  // not locked while the cloud is asked, so a card's set-up never waits for it.
  errors::Result<void> BackupToCloud(const Context& ctx);

 private:
  // The file's passphrase without one trailing "\n"; empty when there is no file.
  errors::Result<std::string> readFile() const;
  errors::Result<void> removeFile() const;

  const std::shared_ptr<devicerequester::Requester> deviceRequester_;
  const std::shared_ptr<devicerequester::Requester> grRequester_;
  PassphrasePasswordGenerator passphraseGen_;
  const std::string path_;
  const identity::DeviceIDSource deviceID_;
  // Serialises every read, write and removal of the file. ApplyAndSave holds
  // it across its camera request, so a backup never sends a passphrase that the
  // camera then refuses and its copy goes; BackupToCloud holds it only to read
  // the file and, after the cloud's answer, to remove it if it is unchanged, so
  // a slow cloud never holds up a card's set-up.
  std::mutex fileLock_;
};

std::shared_ptr<PassphraseManager> NewPassphraseManager(std::shared_ptr<devicerequester::Requester> deviceRequester,
                                                        std::shared_ptr<devicerequester::Requester> grRequester,
                                                        ManagerOptions opts = {});

}  // namespace vexo::passphrase
