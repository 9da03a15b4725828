// A temporary directory for one test, removed with everything in it (even
// entries whose modes shut the owner out) when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace vexo::support {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) as <prefix>-XXXXXX.
  explicit TempDir(std::string_view prefix = "vexo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of an entry inside the directory.
  std::string operator/(std::string_view rel) const;
  // Writes text to the entry (made or truncated, mode 0644 under the umask).
  void Write(std::string_view rel, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace vexo::support
