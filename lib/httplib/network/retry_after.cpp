/*
 * Reads how long a busy answer asks a caller to wait, and carries that wait on the error as a
 * typed payload. WithRetryAfter parses the header against the wall clock and wraps the error;
 * RetryAfterOf later finds the payload by its type, and LeastWait and KeepRetryAfter build on that
 * lookup. The payload type is local to this file, so other code reaches the wait through these
 * functions.
 */
#include "lib/httplib/network/retry_after.h"

#include <time.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace vexo::network {

namespace {

// The payload an error of a busy answer carries.
struct RetryAfter {
  std::chrono::seconds wait;
};

// Far beyond any wait a caller honours (they cap it), small enough to add to a
// time point without overflow.
constexpr int64_t kMaxSeconds = int64_t{10} * 365 * 24 * 3600;

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(value.front()))) {
    int64_t n = 0;
    for (char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
      // Capping inside the loop keeps the next n * 10 + 9 near 3.2e9, however many digits follow.
      // The loop still runs on to the end, so a long number with a stray letter is refused rather
      // than capped.
      if (n > kMaxSeconds) n = kMaxSeconds;
    }
    return std::chrono::seconds(n);
  }
  // The date form; the process runs in the C locale, whose day and month names
  // are HTTP's.
  const std::string text(value);
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift the date by the local time zone.
  const time_t at = timegm(&tm);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  // now is cut to whole seconds, so a fraction lengthens the wait: 103 against 100.9 gives 3, not
  // 2.
  const int64_t left = static_cast<int64_t>(at) - std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (left <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(left < kMaxSeconds ? left : kMaxSeconds);
}

errors::Error WithRetryAfter(errors::Error err, int status, const http::Header& header) {
  if (!err || (status != 429 && status != 503) || !header.Has("Retry-After")) return err;
  auto wait = ParseRetryAfter(header.Get("Retry-After"), std::chrono::system_clock::now());
  if (!wait) return err;
  // Copied out first, since err is moved into the new error in the next statement.
  const std::string text = err.What();
  return errors::Error::WithPayload(text, RetryAfter{*wait}, std::move(err));
}

std::optional<std::chrono::seconds> RetryAfterOf(const errors::Error& err) {
  if (const RetryAfter* r = err.As<RetryAfter>()) return r->wait;
  return std::nullopt;
}

std::chrono::nanoseconds LeastWait(const errors::Error& err) {
  // Widening to nanoseconds cannot overflow: the parser's cap is about 3.2e17 ns, within 64 bits.
  if (auto wait = RetryAfterOf(err)) return *wait;
  return std::chrono::nanoseconds::zero();
}

errors::Error KeepRetryAfter(errors::Error err, const errors::Error& from) {
  auto wait = RetryAfterOf(from);
  // A wait that err already carries wins over the one of from.
  if (!err || !wait || RetryAfterOf(err)) return err;
  const std::string text = err.What();
  return errors::Error::WithPayload(text, RetryAfter{*wait}, std::move(err));
}

}  // namespace vexo::network
