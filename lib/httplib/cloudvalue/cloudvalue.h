// Checks of the values the cloud hands the agent to keep or to put into a path,
// a header, a file or a certificate request. A value that fails is refused where
// it is received, so nothing of it is ever written or sent on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::cloudvalue {

// Largest answers read into memory, by kind. Package downloads stream and are
// not bounded by these.
inline constexpr uint64_t kMaxJSONAnswerBytes = 1 << 20;       // registry, claims, tokens, DMS
inline constexpr uint64_t kMaxCertificateAnswerBytes = 1 << 20;  // certificate answers
inline constexpr uint64_t kMaxCameraAnswerBytes = 8 << 20;     // the camera's own API

inline constexpr size_t kMaxIDBytes = 64;
inline constexpr size_t kMaxTokenBytes = 16 * 1024;
inline constexpr size_t kMaxHostBytes = 260;
inline constexpr size_t kMaxLinkBytes = 2048;
inline constexpr size_t kMaxPEMBytes = 64 * 1024;

// An id (device, organisation, cluster, channel): 1 to 64 bytes (a certificate name holds no more) of letters,
// digits, '-', '_', '.', '~', and never "." or "..", so that it stays one path
// segment whatever it holds. what names it in the error ("device id").
errors::Result<void> CheckID(std::string_view what, std::string_view value);
// A bearer token: 1 to 16 KiB of visible ASCII.
errors::Result<void> CheckToken(std::string_view what, std::string_view value);
// A host with an optional port ("gw.example:8443", "[::1]:443"); empty allowed.
errors::Result<void> CheckHost(std::string_view what, std::string_view value);
// A link shown to the owner: up to 2 KiB of visible ASCII; empty allowed.
errors::Result<void> CheckLink(std::string_view what, std::string_view value);
// PEM text: up to 64 KiB, printable ASCII and line breaks only.
errors::Result<void> CheckPEM(std::string_view what, std::string_view value);

// value escaped as one URL path segment: every byte other than letters, digits
// and "-._~" as %XX. Callers refuse "", "." and ".." with CheckID first.
std::string PathSegment(std::string_view value);

}  // namespace vexo::cloudvalue
