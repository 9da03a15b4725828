// Modes of the agent's flash data tree: most of it open to the camera's other
// applications, a few private files (the device key, the local server's TLS key)
// kept tight, and the secrets left exactly as they were written.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::storage {

// The default flash root (also the default of FLASH_LOCATION).
inline constexpr std::string_view DefaultFlashRoot = "/usr/local/packages/vexo_edge_poc/localdata";
// The device users' secrets folder below the flash root, the one spelling of it:
// the device-user manager keeps the passwords there and the diagnostics read
// them; the permission walk never changes nor enters it.
inline constexpr std::string_view SecretsFolder = "velmora/secrets";
// The SD-card passphrase file, relative to the working directory: never changed.
inline constexpr std::string_view PassphraseFile = "./localdata/passphrase.txt";

struct FlashPermissions {
  std::string Root;                           // empty: the default flash root
  std::map<std::string, mode_t> PrivateFiles;  // path to its mode
};

// The record used without HTTPS support: the default root and the device key at
// its default place (0640).
FlashPermissions LegacyFlashPermissions();

// The record from the configuration. With HTTPS support: the configured flash
// root, the device key FlashLocation/registration/<keyFile> (0640) and the TLS
// key (0600). Without it: the legacy record, to which the configured device key
// and the TLS key are added too, so that neither is ever opened to everyone.
// Empty paths are left out.
FlashPermissions FlashPermissionsFor(bool enableHTTPSSupport, const std::string& flashLocation,
                                     const std::string& privateKeyFilename, const std::string& publicTLSKeyPath);

// filepath.Clean: the shortest equivalent path ("" gives ".").
std::string CleanPath(std::string_view p);
// The default flash root for an empty root, else the root cleaned.
std::string resolveRoot(std::string_view root);
// True when the cleaned path equals the resolved root.
bool IsFlashRoot(std::string_view path, std::string_view root);

// Walks the resolved root (the root first, then each directory's entries in
// lexical order) and sets modes: private directories 0700, other directories
// 0777, private files their listed mode, other files 0666. Symbolic links are
// neither changed nor followed, the secrets folder is not entered and the
// passphrase file is not changed. Stops at the first failure.
errors::Result<void> AdjustFlashPermissions(const std::string& root, const std::map<std::string, mode_t>& privateFiles);

// The same walk with the passphrase file given explicitly (for tests and callers
// whose working directory is not the package directory).
errors::Result<void> AdjustFlashPermissionsWith(const std::string& root,
                                                const std::map<std::string, mode_t>& privateFiles,
                                                const std::string& passphraseFile);

}  // namespace vexo::storage
