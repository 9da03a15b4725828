// A busy cloud's word on when to ask again: the "Retry-After" of a 429 or 503
// answer, in seconds or as an HTTP date. The executor keeps it on the error of
// such an answer, so that whoever retries the call (a retry loop, the token
// pause, the onboarding loop) can wait at least that long before its next
// attempt, however many layers wrapped the error with %w.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::network {

// The wait a "Retry-After" value asks for at now (the wall clock, for the date
// form): delta-seconds, or an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); a
// date in the past is a wait of zero. Nothing for anything else.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// err of an answer with status and header: for a 429 or 503 answer with a
// readable Retry-After, err (same text, same causes) carrying the wait; else err.
errors::Error WithRetryAfter(errors::Error err, int status, const http::Header& header);

// The wait the first busy answer along err's causes asked for.
std::optional<std::chrono::seconds> RetryAfterOf(const errors::Error& err);

// The least wait before a call that failed with err is tried again: its
// Retry-After, else zero (for a back-off's Next(atLeast)).
std::chrono::nanoseconds LeastWait(const errors::Error& err);

// from's wait (if any) put on err, for callers that word an answer's failure
// afresh instead of wrapping it.
errors::Error KeepRetryAfter(errors::Error err, const errors::Error& from);

}  // namespace vexo::network
