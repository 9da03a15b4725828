// The outcome of one HTTP call, as both the cloud executor and the camera
// requester report it: the answer's status and the error.
#pragma once

#include "lib/platform/errors/error.h"

namespace vexo::network {

struct Reply {
  // The answer's status; 0 when nothing answered (Answered false), from the
  // cloud executor and the camera requester alike.
  int Status = 0;
  errors::Error Err;
  // False when no answer came.
  bool Answered = false;
  // True when the request could not even be built (so nothing was sent).
  bool Unbuilt = false;

  // Without an answer, the failure without the caller's own wrapping ("unable to
  // create request: %w", "request failed: %w"), for callers that word these
  // failures themselves; otherwise Err.
  errors::Error Cause() const { return !Answered && Err && Err.Unwrap() ? Err.Unwrap() : Err; }
};

}  // namespace vexo::network
