// A card for an agent under test: the test in a mount namespace of its own,
// in which a folder is mounted (a bind mount) on the agent's DISK_LOCATION.
// Taking it out leaves the bare folder under it, the device's own storage, as
// on the camera. Making the namespace needs root; where it cannot be made the
// caller skips.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace vexo::e2e {

// Puts the calling thread, and the agents it starts from then on, in a mount
// namespace of its own whose mounts reach no other. False where none can be made.
inline bool PrivateMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The folder card mounted on at, or taken out; out for good when it goes.
class CardMount {
 public:
  CardMount(std::filesystem::path card, std::filesystem::path at) : card_(std::move(card)), at_(std::move(at)) {}
  ~CardMount() {
    while (::umount2(at_.c_str(), MNT_DETACH) == 0) {
    }
  }
  CardMount(const CardMount&) = delete;
  CardMount& operator=(const CardMount&) = delete;

  bool In() { return ::mount(card_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0; }
  bool Out() { return ::umount2(at_.c_str(), MNT_DETACH) == 0; }

 private:
  const std::filesystem::path card_;
  const std::filesystem::path at_;
};

// Everything below a folder: the number of entries and the bytes of its files
// (what an agent left on the bare folder of a card that is out).
struct Contents {
  size_t entries = 0;
  uintmax_t bytes = 0;
};
inline Contents Under(const std::filesystem::path& dir) {
  Contents c;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    c.entries++;
    if (it->is_regular_file(ec)) c.bytes += it->file_size(ec);
  }
  return c;
}

}  // namespace vexo::e2e
