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

namespace {

// The table escapes blank, tab, newline and backslash as three octal digits.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The mount point with its links resolved, as the table names it: the whole
// path when it can be resolved, else its folder's resolved path and its name.
std::string Resolved(const std::string& path) {
  const std::string clean = files::CleanPath(path);
  char buf[PATH_MAX];
  if (::realpath(clean.c_str(), buf) != nullptr) return buf;
  const std::string parent = files::ParentDir(clean);
  if (::realpath(parent.c_str(), buf) == nullptr) return clean;
  const std::string base = clean.substr(clean.rfind('/') + 1);
  return files::JoinPath(buf, base);
}

}  // namespace

std::optional<Mount> MountOn(std::string_view table, std::string_view mountPoint) {
  std::optional<Mount> found;
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto f = Fields(line);
    if (f.size() < 7) continue;
    if (Unescape(f[4]) != mountPoint) continue;
    const auto id = Number(f[0]);
    if (!id) continue;
    Mount m;
    m.ID = *id;
    m.Device = std::string(f[2]);
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] != "-") continue;
      if (i + 1 < f.size()) m.FSType = Unescape(f[i + 1]);
      if (i + 2 < f.size()) m.Source = Unescape(f[i + 2]);
      break;
    }
    found = std::move(m);
  }
  return found;
}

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
      onChange();
    }
    Arm();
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
  auto now = MountOn(*table, Resolved(opts_.MountPoint));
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
