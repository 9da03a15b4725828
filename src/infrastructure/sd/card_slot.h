// The card slot as the system sees it: the file system mounted on the card's
// mount point (DISK_LOCATION), if any, read from the process's mount table, and
// a watch on that table. The kernel marks the table's file exceptional (POLLPRI)
// at every mount and unmount in the process's mount namespace, so the watch is
// one descriptor on the I/O runtime and no timer: a slot where nothing happens
// costs nothing.
//
// A card is a mount on exactly the mount point; the bare folder under it (the
// device's own storage) is no card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"
#include "lib/platform/files/mounts.h"
#include "lib/platform/runtime/runtime.h"

namespace vexo::sd {

using files::Mount;

// The check before anything is made under DISK_LOCATION (see files::RequireCard).
using files::RequireCard;

// A card in the slot: its mount, and the number of its arrival. Each time the
// slot finds a mount on the mount point where it last found none, or another
// one, the number goes up: a card put in, the same card back, or a card mounted
// again. (The kernel's mount ids are handed out again, so they tell no two
// arrivals apart.)
struct CardMount {
  uint64_t Arrival = 0;
  sd::Mount Mount;
  bool operator==(const CardMount&) const = default;
};

class CardSlot {
 public:
  struct Options {
    std::string MountPoint;  // DISK_LOCATION
    std::string MountTable = std::string(files::kMountTable);
    // Where the watch waits; the process's own when empty.
    std::shared_ptr<runtime::Runtime> Runtime;
  };

  explicit CardSlot(Options opts);
  // Stops the watch (see Stop). Not on a runtime thread.
  ~CardSlot();
  CardSlot(const CardSlot&) = delete;
  CardSlot& operator=(const CardSlot&) = delete;

  // What is mounted on the mount point now; none without a card, and none when
  // the table cannot be read.
  std::optional<CardMount> Card() const;

  // From now on calls onChange on the runtime after each change of the mount
  // table (a change anywhere: the callback looks at Card itself). The slot
  // looks at the table at each change itself, so that a card taken out and
  // another put in before the callback's owner looks still count as an arrival.
  // onChange must not block. One watch per slot; an error when the table cannot
  // be watched.
  errors::Result<void> Watch(std::function<void()> onChange);
  // Ends the watch; when it returns, onChange is not running and never runs again.
  void Stop();

  struct Watcher;

 private:
  const Options opts_;
  std::shared_ptr<Watcher> watcher_;
  mutable std::mutex mu_;  // guards the two below
  mutable std::optional<Mount> last_;
  mutable uint64_t arrivals_ = 0;
};

}  // namespace vexo::sd
