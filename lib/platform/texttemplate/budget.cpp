/*
 * Meters a template render: its steps, its deadline and Context, the bytes of its live values and
 * how deeply they nest. A RenderScope installs a Budget in a thread-local pointer, and the free
 * functions charge whichever Budget is current on their thread, or do nothing when there is none.
 * Running over a limit records a message and throws LimitExceeded; later charges throw that same
 * message again, so a render that has failed cannot carry on.
 */
#include <atomic>
#include <string>

#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

namespace {

using Clock = context::Clock;

// How often, in steps, the clock and the Context are read: often enough that the
// deadline is kept to a few milliseconds, rarely enough to cost nothing.
constexpr uint64_t kCheckEvery = 256;

// Borrows the Context and the Limits, so both must outlive the RenderScope.
struct Budget {
  uint64_t id = 0;
  const Context* ctx = nullptr;
  const Limits* limits = nullptr;
  Clock::time_point deadline;
  uint64_t steps = 0;
  uint64_t next_check = 0;
  size_t live = 0;
  int walk_depth = 0;
  size_t walk_bytes = 0;  // built by the walk under way
  std::string failure;
};

thread_local Budget* current = nullptr;
// Starts at 1 because Charge returns 0 for bytes charged outside a render.
std::atomic<uint64_t> next_render_id{1};

[[noreturn]] void Fail(Budget& b, std::string msg) {
  if (b.failure.empty()) b.failure = std::move(msg);
  throw LimitExceeded{b.failure};
}

void CheckClock(Budget& b) {
  if (Clock::now() >= b.deadline) Fail(b, "template: render deadline of " + DurationText(b.limits->deadline) + " exceeded");
  if (b.ctx->Done()) Fail(b, "template: render stopped: " + b.ctx->Err().What());
}

void AddSteps(Budget& b, uint64_t n) {
  if (!b.failure.empty()) throw LimitExceeded{b.failure};
  b.steps += n;
  if (b.steps > b.limits->steps) Fail(b, "template: step budget of " + std::to_string(b.limits->steps) + " exceeded");
  // next_check starts at 0, so the first charge reads the clock: after 1 step the next reading is
  // due at step 257.
  if (b.steps >= b.next_check) {
    b.next_check = b.steps + kCheckEvery;
    CheckClock(b);
  }
}

[[noreturn]] void FailValues(Budget& b) {
  Fail(b, "template: value budget of " + SizeText(b.limits->value_bytes) + " exceeded");
}

}  // namespace

RenderScope::RenderScope(const Context& ctx, const Limits& limits) : previous_(current) {
  auto* b = new Budget;
  b->id = next_render_id.fetch_add(1);
  b->ctx = &ctx;
  b->limits = &limits;
  b->deadline = limits.deadline.count() > 0 ? Clock::now() + limits.deadline : Clock::time_point::max();
  state_ = b;
  current = b;
}

// Restores the enclosing render, so scopes must end on their own thread in reverse order of
// creation.
RenderScope::~RenderScope() {
  current = static_cast<Budget*>(previous_);
  delete static_cast<Budget*>(state_);
}

void Spend(uint64_t steps) {
  if (current != nullptr) AddSteps(*current, steps);
}

void SpendCostly(uint64_t steps) {
  if (current == nullptr) return;
  AddSteps(*current, steps);
  CheckClock(*current);
}

void CheckTime() {
  if (current == nullptr) return;
  if (!current->failure.empty()) throw LimitExceeded{current->failure};
  CheckClock(*current);
}

// Asks without throwing or recording a failure.
bool Expired() {
  Budget* b = current;
  return b != nullptr && (!b->failure.empty() || Clock::now() >= b->deadline || b->ctx->Done());
}

void Reserve(size_t bytes) {
  if (current == nullptr) return;
  if (!current->failure.empty()) throw LimitExceeded{current->failure};
  // Subtracting keeps the sum from overflowing: with a limit of 1000 and 900 live, 100 bytes pass
  // and 101 fail.
  if (bytes > current->limits->value_bytes - current->live) FailValues(*current);
}

uint64_t Charge(size_t bytes) {
  Budget* b = current;
  if (b == nullptr) return 0;
  if (bytes > b->limits->value_bytes - b->live) FailValues(*b);
  // Building a value is work too: a loop that builds and drops large lists
  // stays within the memory budget and would otherwise cost nothing.
  AddSteps(*b, bytes / kArgBytesPerStep);
  // Counted only after the checks that may throw, so a refused charge leaves nothing to refund.
  b->live += bytes;
  return b->id;
}

void Refund(uint64_t render, size_t bytes) {
  Budget* b = current;
  // A value may be released under another render or none; its bytes must not lower that render's
  // count.
  if (b == nullptr || b->id != render) return;
  b->live -= bytes < b->live ? bytes : b->live;
}

void CheckDepth(int depth) {
  if (current != nullptr && depth > kMaxValueDepth) {
    Fail(*current, "template: values nest deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
}

WalkStep::WalkStep(size_t node_bytes) {
  Budget* b = current;
  if (b == nullptr) return;
  // The outermost step starts a new walk, so bytes add up across one whole tree.
  if (b->walk_depth == 0) b->walk_bytes = 0;
  if (b->walk_depth >= 2 * kMaxValueDepth) {
    Fail(*b, "template: values nest deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
  AddSteps(*b, 1);
  b->walk_bytes += node_bytes;
  if (b->walk_bytes > b->limits->value_bytes - b->live) FailValues(*b);
  // Raised last: when the constructor throws, the destructor does not run to lower it.
  ++b->walk_depth;
  counted_ = true;
}

WalkStep::~WalkStep() {
  if (counted_ && current != nullptr) --current->walk_depth;
}

size_t ValueRoom() {
  if (current == nullptr) return SIZE_MAX;
  return current->limits->value_bytes - current->live;
}

std::string SizeText(size_t bytes) {
  // Only whole multiples use the larger unit: 2048 gives 2 KiB, 1536 gives 1536 bytes.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace vexo::texttemplate::internal
