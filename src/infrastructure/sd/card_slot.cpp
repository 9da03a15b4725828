// Threads: the watch's wait and its handler run on the runtime, serialised by a
// strand (the descriptor is touched only there); Stop and the destructor come
// from any other thread. Watcher::mu guards `stopped` and is held while the
// callback runs, so that Stop returns only once no callback runs; mu_ guards
// what the slot last saw.
#include "src/infrastructure/sd/card_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "lib/platform/files/files.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "src/logger/logger.h"

namespace vexo::sd {

struct CardSlot::Watcher : std::enable_shared_from_this<CardSlot::Watcher> {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  Watcher(runtime::Runtime& rt, std::function<void()> fn)
      : strand(boost::asio::make_strand(runtime::IoContext(rt))), table(strand), onChange(std::move(fn)) {}

  // On the strand.
  void Arm() {
    table.async_wait(boost::asio::posix::descriptor_base::wait_error,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->OnChange(ec); });
  }

  // On the strand.
  void OnChange(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;  // closed by Stop
    if (ec) {
      logger::Warn("cannot watch the mount table, SD card changes go unnoticed", {logger::String("error", ec.message())});
      return;
    }
    {
      std::lock_guard lk(mu);
      if (stopped) return;
    }
    // The next wait is queued before the table is read: a change made from here
    // on (during the callback too) ends that wait, whereas one made before the
    // wait is queued would be taken from the kernel with nobody waiting, and go
    // unseen until some later change.
    Arm();
    std::lock_guard lk(mu);
    if (stopped) return;
    onChange();
  }

  Strand strand;
  boost::asio::posix::stream_descriptor table;  // on the strand only
  std::mutex mu;
  bool stopped = false;
  const std::function<void()> onChange;
};

CardSlot::CardSlot(Options opts) : opts_(std::move(opts)) {}

CardSlot::~CardSlot() { Stop(); }

std::optional<CardMount> CardSlot::Card() const {
  const auto table = files::ReadFile(opts_.MountTable);
  if (!table) return std::nullopt;
  auto now = files::MountOn(*table, files::ResolvedMountPoint(opts_.MountPoint));
  std::lock_guard lk(mu_);
  if (now && now != last_) ++arrivals_;
  last_ = now;
  if (!now) return std::nullopt;
  return CardMount{arrivals_, *now};
}

errors::Result<void> CardSlot::Watch(std::function<void()> onChange) {
  if (watcher_) return errors::Fail(errors::Error::New("the card slot is watched already"));
  const int fd = ::open(opts_.MountTable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(files::PathError("open", opts_.MountTable, errno));
  auto rt = runtime::OrDefault(opts_.Runtime);
  auto w = std::make_shared<Watcher>(*rt, [this, fn = std::move(onChange)] {
    (void)Card();  // notes an arrival now, whenever the owner looks
    fn();
  });
  boost::system::error_code ec;
  w->table.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return errors::Fail(errors::Error::New("cannot watch " + opts_.MountTable + ": " + ec.message()));
  }
  // Armed here, before the caller can change the table, not on the strand later:
  // the table's wake-up is an edge, and one that another runtime thread takes
  // from the kernel before the wait is queued is gone (a card put in just after
  // Watch would go unseen until the next change). Nothing else holds the
  // watcher yet, so this thread is its only user.
  w->Arm();
  watcher_ = std::move(w);
  return {};
}

void CardSlot::Stop() {
  if (!watcher_) return;
  {
    std::lock_guard lk(watcher_->mu);
    watcher_->stopped = true;
  }
  boost::asio::post(watcher_->strand, [w = watcher_] {
    boost::system::error_code ignored;
    w->table.close(ignored);
  });
  watcher_.reset();
}

}  // namespace vexo::sd
