// The HTTPS listener's self-signed certificate: made the first time, reused while it
// stays fit, made anew when it nears its end or misses one of the camera's
// addresses. Runs once, when the local server is created.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::controller {

// Where the certificate's inputs come from; tests replace them.
struct CertSources {
  std::function<std::chrono::system_clock::time_point()> now;
  // The camera's interface addresses that carry a network mask, as text; an error
  // adds nothing.
  std::function<errors::Result<std::vector<std::string>>()> interfaceAddrs;
  std::function<errors::Result<std::string>()> hostname;
};
// The system clock, getifaddrs and gethostname.
CertSources SystemCertSources();

// Makes sure certPath and keyPath hold a usable certificate and P-256 key.
errors::Result<void> EnsureSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                          const std::string& flashRoot, const std::vector<std::string>& extraHostnames);
errors::Result<void> EnsureSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                          const std::string& flashRoot, const std::vector<std::string>& extraHostnames,
                                          const CertSources& src);

// The parts, exposed for tests.
errors::Result<void> ensurePrivateKeyDir(const std::string& dir, const std::string& flashRoot);
bool certValid(const std::string& certPath, const std::string& keyPath, const CertSources& src);
// DNS names and IP address texts the certificate must carry, without duplicates.
std::pair<std::vector<std::string>, std::vector<std::string>> resolveSANs(const std::vector<std::string>& extra,
                                                                           const CertSources& src);
// One PEM block written whole (temporary file, fsync, rename) with the mode.
errors::Result<void> writePEM(const std::string& path, const std::string& blockType, const std::string& der,
                              mode_t mode);

// "-rwxr-xr-x": the permission bits as ten characters.
std::string ModeText(mode_t mode);

}  // namespace vexo::controller
