/*
 * Finds the package manifest near the working directory and reads the program's version from it.
 * ReadVersion drives the rest: LookupManifest supplies the path, the file is read whole, and
 * AcapManifestFile::Parse decodes the text. Failures travel as error results up to ReadVersion,
 * which turns each stage into its own fixed text. The lookup depends on the working directory at
 * the time of the call, and nothing is cached between calls.
 */
#include "src/infrastructure/status/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "src/util/close.h"

namespace vexo::status {

namespace {

constexpr const char* kManifestFile = "manifest.json";

using Json = nlohmann::json;

}  // namespace

// Mismatches are collected by the readers while the walk goes on and are checked once at the end,
// so a wrong type in an unused member such as "user" fails the parse too. Missing or null objects
// leave empty strings.
errors::Result<AcapManifestFile> AcapManifestFile::Parse(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errors::Fail(errors::Error::New("invalid JSON in manifest"));
  AcapManifestFile m;
  gojson::FieldReader r("AcapManifestFile.");
  if (r.Whole(j, "status.AcapManifestFile")) {
    r.Text(j, "schemaVersion", m.SchemaVersion);
    const Json* conf = r.Object(j, "acapPackageConf", "status.PackageConf");
    gojson::FieldReader inConf = r.In("acapPackageConf");
    if (const Json* s = conf ? inConf.Object(*conf, "setup", "status.SetupConf") : nullptr) {
      SetupConf& out = m.AcapPackageConf.Setup;
      gojson::FieldReader inSetup = inConf.In("setup");
      inSetup.Text(*s, "appName", out.AppName);
      inSetup.Text(*s, "vendor", out.Vendor);
      inSetup.Text(*s, "embeddedSdkVersion", out.EmbeddedSdkVersion);
      inSetup.Text(*s, "runMode", out.RunMode);
      inSetup.Text(*s, "version", out.Version);
      if (const Json* user = inSetup.Object(*s, "user", "status.UserConf")) {
        gojson::FieldReader inUser = inSetup.In("user");
        inUser.Text(*user, "group", out.User.Group);
        inUser.Text(*user, "username", out.User.Username);
      }
    }
  }
  if (!r.ok()) return errors::Fail(r.Err());
  return m;
}

errors::Result<std::string> LookupManifest() {
  std::vector<char> buf(PATH_MAX + 1);
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    // errno is saved at once, before a later call can change it.
    int e = errno;
    return errors::Fail(errors::Error::New(files::ErrnoText(e)));
  }
  std::string wd(buf.data());

  // Splits at each slash, the leading one giving an empty first part: "/a/b/c" becomes "", "a",
  // "b", "c".
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = wd.find('/', start);
    parts.push_back(wd.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }

  // k is the number of leading parts kept. For "/a/b/c" it runs from 2 to 0 and tries
  // "/a/manifest.json", "/manifest.json" and "manifest.json". Starting at size minus 2 leaves out
  // the working directory's absolute path and its parent.
  for (long k = static_cast<long>(parts.size()) - 2; k >= 0; k--) {
    std::string candidate;
    for (long i = 0; i < k; i++) candidate += parts[static_cast<size_t>(i)] + "/";
    candidate += kManifestFile;
    struct stat st {};
    // Any kind of entry counts as found, even a directory; whether it can be read shows only in
    // ReadVersion.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return errors::Fail(Errorf("could not found '%s' file", kManifestFile));
}

std::string ReadVersion() {
  auto path = LookupManifest();
  if (!path) return "unknown-manifest";

  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown-package";

  std::string text;
  bool read_ok = true;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal is tried again and is no failure.
      if (errno == EINTR) continue;
      read_ok = false;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  // Closing comes before the read_ok check so that the descriptor is released on both paths. A
  // failed close does not change the result.
  util::CloseOrLog(
      [&]() -> errors::Result<void> {
        if (::close(fd) != 0) return errors::Fail(files::PathError("close", *path, errno));
        return errors::Ok();
      },
      "ReadVersion");
  if (!read_ok) return "unknown-version";

  auto manifest = AcapManifestFile::Parse(text);
  if (!manifest) return "unknown-version";
  // A valid manifest without a version gives an empty string, not "unknown-version".
  return manifest->AcapPackageConf.Setup.Version;
}

}  // namespace vexo::status
