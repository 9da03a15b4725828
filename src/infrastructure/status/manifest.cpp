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
#include "src/util/close.h"

namespace vexo::status {

namespace {

constexpr const char* kManifestFile = "manifest.json";

using Json = nlohmann::json;

// Field decoding in the manner of a typed JSON decoder: absent or null keeps the
// zero value, a value of another type is an error.
errors::Result<void> GetString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Fail(Errorf("json: cannot unmarshal %s into field %s of type string", it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

// Returns the object under key, nullptr when absent or null; an error for another type.
errors::Result<const Json*> GetObject(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    return errors::Fail(Errorf("json: cannot unmarshal %s into field %s of type object", it->type_name(), key));
  }
  return &*it;
}

}  // namespace

errors::Result<AcapManifestFile> AcapManifestFile::Parse(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errors::Fail(errors::Error::New("invalid JSON in manifest"));
  AcapManifestFile m;
  if (j.is_null()) return m;
  if (!j.is_object()) return errors::Fail(Errorf("json: cannot unmarshal %s into a manifest", j.type_name()));
  if (auto r = GetString(j, "schemaVersion", m.SchemaVersion); !r) return errors::Fail(r.error());
  auto conf = GetObject(j, "acapPackageConf");
  if (!conf) return errors::Fail(conf.error());
  if (!*conf) return m;
  auto setup = GetObject(**conf, "setup");
  if (!setup) return errors::Fail(setup.error());
  if (!*setup) return m;
  const Json& s = **setup;
  SetupConf& out = m.AcapPackageConf.Setup;
  for (auto [key, field] : {std::pair{"appName", &out.AppName}, std::pair{"vendor", &out.Vendor},
                            std::pair{"embeddedSdkVersion", &out.EmbeddedSdkVersion},
                            std::pair{"runMode", &out.RunMode}, std::pair{"version", &out.Version}}) {
    if (auto r = GetString(s, key, *field); !r) return errors::Fail(r.error());
  }
  auto user = GetObject(s, "user");
  if (!user) return errors::Fail(user.error());
  if (*user) {
    if (auto r = GetString(**user, "group", out.User.Group); !r) return errors::Fail(r.error());
    if (auto r = GetString(**user, "username", out.User.Username); !r) return errors::Fail(r.error());
  }
  return m;
}

errors::Result<std::string> LookupManifest() {
  std::vector<char> buf(PATH_MAX + 1);
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    int e = errno;
    return errors::Fail(errors::Error::New(files::ErrnoText(e)));
  }
  std::string wd(buf.data());

  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = wd.find('/', start);
    parts.push_back(wd.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }

  for (long k = static_cast<long>(parts.size()) - 2; k >= 0; k--) {
    std::string candidate;
    for (long i = 0; i < k; i++) candidate += parts[static_cast<size_t>(i)] + "/";
    candidate += kManifestFile;
    struct stat st {};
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
      if (errno == EINTR) continue;
      read_ok = false;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  util::CloseOrLog(
      [&]() -> errors::Result<void> {
        if (::close(fd) != 0) return errors::Fail(files::PathError("close", *path, errno));
        return errors::Ok();
      },
      "ReadVersion");
  if (!read_ok) return "unknown-version";

  auto manifest = AcapManifestFile::Parse(text);
  if (!manifest) return "unknown-version";
  return manifest->AcapPackageConf.Setup.Version;
}

}  // namespace vexo::status
