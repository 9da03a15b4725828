/*
 * Thins out repeated log lines by kind. Log builds a key and a closure that writes the line;
 * Report decides under mu_ whether that closure runs now or is held in its kind's entry, and
 * Release moves held ones to a local list. Report and Flush run that list unlocked, so an emit may
 * itself call the limiter without deadlock.
 */
#include "lib/platform/logging/repeat.h"

#include <algorithm>

namespace vexo::logging {

RepeatLimiter::RepeatLimiter() : RepeatLimiter(Options{}) {}

RepeatLimiter::RepeatLimiter(Options opt) : opt_(std::move(opt)) {
  // With no entry allowed, Report would dereference min_element of an empty vector.
  if (opt_.max_kinds == 0) opt_.max_kinds = 1;
  kinds_.reserve(opt_.max_kinds);
}

RepeatLimiter::~RepeatLimiter() { Flush(); }

RepeatLimiter::Clock::time_point RepeatLimiter::Now() const { return opt_.now ? opt_.now() : Clock::now(); }

void RepeatLimiter::Release(Kind& k, Clock::time_point now, std::vector<std::function<void()>>& out) {
  // The closure takes over the emit and the elapsed time before both are reset, so the entry can
  // be reused at once.
  if (k.held > 0 && k.latest) {
    out.push_back([emit = std::move(k.latest), n = k.held, over = now - k.last] { emit(n, over); });
  }
  k.latest = nullptr;
  k.held = 0;
  k.last = now;
}

void RepeatLimiter::Report(std::string_view kind, Emit emit) {
  // Lines are written after the lock is let go, in the order decided under it.
  std::vector<std::function<void()>> out;
  {
    std::lock_guard l(mu_);
    const auto now = Now();
    Kind* self = nullptr;
    for (auto& k : kinds_) {
      if (k.key == kind) {
        self = &k;
      } else if (k.held > 0 && now - k.last >= opt_.interval) {
        Release(k, now, out);
      }
    }
    if (!self) {
      if (kinds_.size() < opt_.max_kinds) {
        self = &kinds_.emplace_back();
      } else {
        self = &*std::min_element(kinds_.begin(), kinds_.end(),
                                  [](const Kind& a, const Kind& b) { return a.last < b.last; });
        Release(*self, now, out);
      }
      self->key.assign(kind);
      self->held = 0;
      self->last = now;
      out.push_back([emit = std::move(emit)] { emit(0, {}); });
    } else if (now - self->last < opt_.interval) {
      // last stays put, so a steady stream still gets a line once per interval.
      self->held++;
      self->latest = std::move(emit);
    } else {
      const uint64_t n = self->held;
      const auto over = now - self->last;
      self->held = 0;
      self->latest = nullptr;
      self->last = now;
      // Counts this occurrence too: 999 held give 1000, while none held gives 0, a plain line.
      out.push_back([emit = std::move(emit), n, over] { emit(n == 0 ? 0 : n + 1, over); });
    }
  }
  for (auto& fn : out) fn();
}

void RepeatLimiter::Flush() {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard l(mu_);
    const auto now = Now();
    for (auto& k : kinds_) {
      if (k.held > 0) Release(k, now, out);
    }
  }
  for (auto& fn : out) fn();
}

void RepeatLimiter::Log(const LoggerPtr& log, Level level, std::string_view msg, std::string_view source,
                        Fields fields, SourceLoc loc) {
  if (!log || !log->Enabled(level)) return;
  // The NUL keeps "ab" + "c" apart from "a" + "bc".
  std::string kind;
  kind.reserve(msg.size() + 1 + source.size());
  kind.append(msg).push_back('\0');
  kind.append(source);
  // msg is copied because a held emit runs after the caller's view may be gone.
  Report(kind, [log, level, m = std::string(msg), f = std::move(fields), loc](uint64_t n,
                                                                               Clock::duration over) mutable {
    if (n > 0) {
      f.push_back(Uint("repeated", n));
      f.push_back(Duration("repeated_over", over));
    }
    log->Log(level, m, std::move(f), loc);
  });
}

}  // namespace vexo::logging
