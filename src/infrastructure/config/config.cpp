/*
 * Turns settings read as text into one typed Config record and holds the current record for the
 * process. One key table drives the work: decoding, the built-in defaults, the fallback for
 * periods and the published key list walk the same rows. Load reads the environment through
 * Decode, which first converts the single keys and then derives the values that depend on several
 * of them; a failure in either step keeps Load from replacing the shared record. That record
 * starts from the defaults, so Get can be called before Load. The remaining code converts cloud
 * addresses to and from JSON and completes a backend's settings.
 */
#include "src/infrastructure/config/config.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "src/storage/storage.h"
#include "lib/platform/strings/strings.h"

namespace vexo::config {

namespace {

// ---- number and boolean conversions; their error texts are what operators see ----

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the "_" digit separators of s are well placed: each between two
// digits or right after a base prefix (0b, 0o, 0x), never last.
bool UnderscoreOK(std::string_view s) {
  // The kind of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // a separator, '!' for anything else. A separator is accepted only after '0', so "_1" and "1__0"
  // both fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets a separator follow it directly: "0x_1F" passes.
    saw = '0';
    // Only after 0x do the letters a to f count as digits, so a separator may stand beside them.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= Lower(c) && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A separator still waiting for its digit at the end makes the text invalid, as in "10_".
  return saw != '_';
}

// fn is the name of the conversion shown to the operator and s is the full text as it was given,
// sign included: "30s" for an integer key reads strconv.ParseInt: parsing "30s": invalid syntax.
Error SyntaxError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.%s: parsing %q: invalid syntax", fn, s);
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.%s: parsing %q: value out of range", fn, s);
}

// An unsigned 64-bit integer in base 0: decimal, or with a 0x, 0o, 0b or 0
// prefix; "_" only between digits or after a prefix. Syntax and range faults
// are told apart; the caller words the error.
struct UintParse {
  // Meaningful only while status is Ok. After Range it holds just the digits read before the
  // overflow.
  uint64_t value = 0;
  enum { Ok, Syntax, Range } status = Ok;
};

// Takes no sign: a leading "-" or "+" is a syntax fault here, so ParseInt strips it first.
// ParseUint passes its text unchanged and therefore refuses "+5" as well as "-5".
UintParse ParseUintBase0(std::string_view s0) {
  UintParse r;
  if (s0.empty()) {
    r.status = UintParse::Syntax;
    return r;
  }
  std::string_view s = s0;
  int base = 10;
  // A letter prefix needs at least one character after it. A bare "0x" falls to the octal branch,
  // where "x" is refused as a digit, while a plain "0" has no digits left there and yields 0. A
  // leading zero means octal: "0755" is 493, and "08" is a syntax fault.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    int d;
    if (c == '_') {
      // Separators are skipped while the value builds up; whether they are well placed is checked
      // once after the loop, on the whole text with its prefix.
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = c - '0';
    } else if ('a' <= Lower(c) && Lower(c) <= 'z') {
      // Every letter gets a digit value, a as 10 up to z as 35, and the comparison with the base
      // below refuses those that are too large. The "s" of "30s" becomes 28 and fails in base 10.
      d = Lower(c) - 'a' + 10;
    } else {
      r.status = UintParse::Syntax;
      return r;
    }
    if (d >= base) {
      r.status = UintParse::Syntax;
      return r;
    }
    if (r.status == UintParse::Range) continue;  // keep checking syntax
    // Tests whether n * base + d would pass the maximum without computing it, since unsigned
    // arithmetic would wrap silently. In base 10 with n = 1844674407370955161, a next digit of 5
    // gives exactly 18446744073709551615 and is accepted; with 6 the bound drops to
    // 1844674407370955160 and the result is Range.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      r.status = UintParse::Range;
      // The loop goes on after an overflow, so a number that is both too long and malformed is
      // reported as a syntax fault, whichever comes first in the text.
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Needs s0 and not s, because a separator right after the prefix is valid only when the prefix
  // is visible. A misplaced separator also overrides an earlier Range.
  if (underscores && !UnderscoreOK(s0)) {
    r.status = UintParse::Syntax;
    return r;
  }
  r.value = n;
  return r;
}

Result<uint64_t> ParseUint(std::string_view s) {
  UintParse p = ParseUintBase0(s);
  if (p.status == UintParse::Syntax) return errors::Fail(SyntaxError("ParseUint", s));
  if (p.status == UintParse::Range) return errors::Fail(RangeError("ParseUint", s));
  return p.value;
}

// Reads the size of the number as unsigned and applies the sign afterwards. The base prefixes work
// behind a sign too, so "-0x10" is -16. Errors quote s0, the text with its sign.
Result<int64_t> ParseInt(std::string_view s0) {
  if (s0.empty()) return errors::Fail(SyntaxError("ParseInt", s0));
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  UintParse p = ParseUintBase0(s);
  if (p.status == UintParse::Syntax) return errors::Fail(SyntaxError("ParseInt", s0));
  if (p.status == UintParse::Range) return errors::Fail(RangeError("ParseInt", s0));
  // 2^63, the size of the lowest int64_t. It is one more than the largest positive value, so
  // "9223372036854775808" is out of range while "-9223372036854775808" is accepted.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && p.value >= cutoff) return errors::Fail(RangeError("ParseInt", s0));
  if (neg && p.value > cutoff) return errors::Fail(RangeError("ParseInt", s0));
  // The lowest value is returned as a constant, because its size has no positive int64_t that
  // could be negated.
  if (neg) return p.value == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(p.value);
  return static_cast<int64_t>(p.value);
}

// Only these exact spellings count: "yes", "on", "tRUE" or a value with surrounding blanks is a
// syntax error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return errors::Fail(SyntaxError("ParseBool", s));
}

// Split at ";", drop pieces that are empty before trimming, trim the rest.
std::vector<std::string> ParseList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(';', start);
    std::string_view piece = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.emplace_back(strings::TrimSpace(piece));
    if (end == std::string_view::npos) break;
    // After a final ";" start equals the size of s, which substr still accepts; it gives an empty
    // piece that is dropped, and the loop ends.
    start = end + 1;
  }
  return out;
}

// ---- the key table ----

constexpr const char* kListForm = "list separated by \";\"";
// Kept as written; its users split it at every ";" (nothing trimmed or dropped).
constexpr const char* kPatternsForm = "text of pieces separated by \";\"";

// The value of a period that was zero or less and the default put in its place.
struct Replaced {
  // Both are kept as text, so that the warning can print a duration and a number of seconds in the
  // same way.
  std::string value;
  std::string def;
};

// One key: its name, its default text (nullptr: none), whether it is required,
// the form its text takes and what it sets (both as docs/SETTINGS.md shows them),
// and the conversion that stores the text into the record.
struct Key {
  // The name and the other texts are plain pointers that the row does not own; the table passes
  // string literals, which outlive it.
  const char* name;
  const char* def;
  bool required;
  const char* form;
  const char* what;
  // Called with non-empty text only, be it the user's or the default. A failure carries just the
  // reason; DecodeKeys adds the key and the value.
  std::function<Result<void>(Config&, const std::string&)> set;
  const char* needed = "";  // see KeyInfo::needed
  // For a period: when its value in the record is zero or less, puts the
  // default's in its place and tells both (see DefaultNonPositivePeriods);
  // empty for every other key.
  std::function<std::optional<Replaced>(Config&, const Config& defaults)> positive{};
};

// A key that must be set in the case `when` names, though the start goes on
// without it.
Key Needed(Key k, const char* when) {
  // Only marks the row for KeyTable. Decoding does not look at it, so a missing key of this kind
  // raises no error.
  k.needed = when;
  return k;
}

// Stores the text unchanged and cannot fail. The form is only a description: a Text key described
// as a URL or a port is not checked against it while decoding.
Key Text(const char* name, const char* def, std::string Config::*field, const char* what, const char* form = "text",
         bool required = false) {
  return {name, def, required, form, what, [field](Config& c, const std::string& v) {
            c.*field = v;
            return Result<void>{};
          }};
}

Key Flag(const char* name, const char* def, bool Config::*field, const char* what) {
  return {name, def, false, "boolean", what, [field](Config& c, const std::string& v) -> Result<void> {
            auto r = ParseBool(v);
            if (!r) return errors::Fail(r.error());
            c.*field = *r;
            return {};
          }};
}

// The number may carry a base prefix, so "010" sets 8 and not 10. No range is checked beyond that
// of int64_t; negative numbers are stored too.
Key Int(const char* name, const char* def, int64_t Config::*field, const char* what, const char* form = "integer") {
  return {name, def, false, form, what, [field](Config& c, const std::string& v) -> Result<void> {
            auto r = ParseInt(v);
            if (!r) return errors::Fail(r.error());
            c.*field = *r;
            return {};
          }};
}

// A period or pause given as a whole number of seconds ("30", not "30s").
Key Seconds(const char* name, const char* def, int64_t Config::*field, const char* what) {
  return Int(name, def, field, what, "integer seconds");
}

// For sizes and factors that cannot be negative: "-1" is refused as a syntax error and does not
// wrap to a huge number.
Key Count(const char* name, const char* def, uint64_t Config::*field, const char* what) {
  return {name, def, false, "unsigned integer", what, [field](Config& c, const std::string& v) -> Result<void> {
            auto r = ParseUint(v);
            if (!r) return errors::Fail(r.error());
            c.*field = *r;
            return {};
          }};
}

// Adds no lower bound of its own. Period builds on it and adds the fallback for values that are
// not positive.
Key Dur(const char* name, const char* def, Duration Config::*field, const char* what) {
  return {name, def, false, "Go duration", what, [field](Config& c, const std::string& v) -> Result<void> {
            auto r = format::ParseDuration(v);
            if (!r) return errors::Fail(r.error());
            c.*field = *r;
            return {};
          }};
}

// A period of the agent's loops, as a duration or as whole seconds: zero or
// less falls back to its default (DefaultNonPositivePeriods).
Key Period(const char* name, const char* def, Duration Config::*field, const char* what) {
  Key k = Dur(name, def, field, what);
  // The closure captures which field it guards, so the fallback can handle duration and integer
  // fields through one signature.
  k.positive = [field](Config& c, const Config& d) -> std::optional<Replaced> {
    if (c.*field > Duration::zero()) return std::nullopt;
    // Both texts are taken before the assignment below, which overwrites the rejected value that
    // the warning has to show.
    Replaced r{format::DurationString(c.*field), format::DurationString(d.*field)};
    c.*field = d.*field;
    return r;
  };
  return k;
}

Key PeriodSeconds(const char* name, const char* def, int64_t Config::*field, const char* what) {
  Key k = Seconds(name, def, field, what);
  // The counterpart of Period for fields held as whole seconds: a DEVICE_CHECKER_FREQUENCY of "-5"
  // becomes 60, and the pair returned is "-5" and "60".
  k.positive = [field](Config& c, const Config& d) -> std::optional<Replaced> {
    if (c.*field > 0) return std::nullopt;
    Replaced r{std::to_string(c.*field), std::to_string(d.*field)};
    c.*field = d.*field;
    return r;
  };
  return k;
}

// The address is parsed while decoding, so a malformed one fails the load instead of the first
// request that uses it.
Key Url(const char* name, const char* def, http::URL Config::*field, const char* what) {
  return {name, def, false, "URL", what, [field](Config& c, const std::string& v) -> Result<void> {
            auto r = http::URL::Parse(v);
            if (!r) return errors::Fail(r.error());
            c.*field = *r;
            return {};
          }};
}

// Takes a function that returns the list by reference, since the lists sit inside a member of
// Config and a pointer to member cannot reach that deep. A lambda passed here must capture
// nothing, or it does not convert to this pointer type.
Key List(const char* name, const char* def, std::vector<std::string>& (*field)(Config&), const char* what) {
  return {name, def, false, kListForm, what, [field](Config& c, const std::string& v) {
            field(c) = ParseList(v);
            return Result<void>{};
          }};
}

// The literals below join into one string, so each line but the last must end with ";", or two
// patterns would merge into one. The description of CERTIFIED_DEVICE_MODELS states the number of
// patterns, 53, and has to change with the list.
constexpr const char* kCertifiedDeviceModels =
    "M3215-*;M3216-*;P1387-*;P1388-*;P1465-*;P1467-*;P1468-*;P3265-*;P3267-*;P3268-*;Q1656-*;Q1686-*;Q1806-*;"
    "Q1808-*;Q3536-*;Q3628-*;P3277-*;Q1728-*;F9111-R Mk II;F9114-R Mk II;P3285-*;P3735-*;P3738-*;P3748-*;"
    "P4708-*;Q3548-*;Q3556-*;Q3558-*;Q3626-*;P1385-*;P1485-*;P1487-*;P1488-*;Q1726-*;Q1805-*;Q3546-*;"
    "P3275-*;P3288-*;P1475-*;P4707-*;Q3538-*;M4225-*;M4228-*;M3098-*;P1486-*;P3747-*;Q1800-*;XFQ1656-*;"
    "P3737-*;M4227-*;P3278-*;P3287-*;P4705-*";

// Built on first use and never changed, so it is ready even when another static object asks for it
// during start-up. A new setting needs a row here and its field in Config. Every default must pass
// its own conversion, because Defaults and DefaultNonPositivePeriods use the decoded result
// without checking it. The order of the rows is the order of KeyTable and decides which of several
// bad values is reported.
const std::vector<Key>& Keys() {
  using C = Config;
  // NTP, ping and DNS defaults are public services chosen for their wide reach:
  // the NTP pool project, and Cloudflare's resolver (which also answers pings
  // under its host name).
  static const std::vector<Key> keys = {
      Text("K3K_DEVICE_REGISTRATION_HOST", nullptr, &C::DeviceRegistrationHost,
           "host (and port, if not 443) of the cloud's global registry; its HTTPS address is made from it",
           "host[:port]", true),
      Text("DEVICE_URL", "http://localhost:80", &C::DeviceURL,
           "base address of the camera's HTTP API, used with the device users' passwords (Digest)", "URL"),
      Text("PUBLIC_ADDRESS", ":9000", &C::PublicAddress, "listen address of the local status API over plain HTTP",
           "address"),
      Text("VIDEO_MANAGER_API", "127.0.0.1:8010", &C::VideoManagerAPI,
           "host and port of the video manager's API on the camera (live-stream restarts)", "address"),
      Url("VAPIX_BASE_URL_DYNAMIC_USER", "http://127.0.0.12", &C::VapixBaseURLDynamicUser,
          "base address of the camera's HTTP API with the camera's service account (Basic)"),
      Flag("PUBLIC_HTTP_ENABLED", "true", &C::PublicHTTPEnabled,
           "the plain-HTTP listener is wanted (counts only with ENABLE_HTTPS_SUPPORT)"),
      Flag("PUBLIC_HTTPS_ENABLED", "true", &C::PublicHTTPSEnabled,
           "the HTTPS listener is wanted (counts only with ENABLE_HTTPS_SUPPORT)"),
      Text("PUBLIC_HTTPS_ADDRESS", ":9443", &C::PublicHTTPSAddress, "listen address of the local status API over HTTPS",
           "address"),
      Text("PUBLIC_TLS_CERT_PATH", nullptr, &C::PublicTLSCertPath,
           "certificate file of the HTTPS listener; empty: FLASH_LOCATION/tls/vexo.crt", "path"),
      Text("PUBLIC_TLS_KEY_PATH", nullptr, &C::PublicTLSKeyPath,
           "private-key file of the HTTPS listener; empty: FLASH_LOCATION/tls/vexo.key", "path"),
      Int("PUBLIC_API_RATE_LIMIT", "10", &C::PublicAPIRateLimit,
          "requests per second of the local API's token bucket; a refused request is answered 429 with the body "
          "`{\"message\": \"\"}`"),
      Int("PUBLIC_API_RATE_BURST", "20", &C::PublicAPIRateBurst, "burst of that token bucket"),
      Text("DISK_LOCATION", "/var/spool/storage/SD_DISK", &C::DiskLocation,
           "mount point of the SD card; the agent's folder is its sub-folder velmora", "path"),
      Text("FLASH_LOCATION", "/usr/local/packages/vexo_edge_poc/localdata", &C::FlashLocation,
           "the flash data folder: registration, certificate, secrets, TLS files, orchestration", "path"),
      Text("PRIVATE_KEY_FILENAME", "pk.pem", &C::PrivateKeyFilename,
           "file name of the device key in FLASH_LOCATION/registration"),
      Text("CLAIMS_FILENAME", "claims.json", &C::ClaimsFilename, "file name of the claim record"),
      Text("CERT_FILENAME", "device.cert", &C::CertFilename, "file name of the device certificate"),
      Text("SUPPORTED_FIRMWARE_VERSIONS", "11.11.*;12.6.*-12.11.*", &C::SupportedFirmwareVersions,
           "firmware patterns and ranges counted as supported (status page, compatibility report)", kPatternsForm),
      Text("OUTDATED_FIRMWARE_VERSIONS", "12.0.*-12.9.*", &C::OutdatedFirmwareVersions,
           "firmware patterns and ranges counted as outdated", kPatternsForm),
      Text("CERTIFIED_DEVICE_MODELS", kCertifiedDeviceModels, &C::CertifiedDeviceModels,
           "camera model patterns counted as certified (53 by default)", kPatternsForm),
      Seconds("ORCHESTRATOR_FREQUENCY", "30", &C::OrchestratorFrequency,
              "period of the manifest check, and the first step of its back-off"),
      Seconds("ORCHESTRATOR_MAX_FREQUENCY", "1800", &C::OrchestratorMaxFrequency,
              "upper bound of the manifest check's back-off"),
      PeriodSeconds("DEVICE_CHECKER_FREQUENCY", "60", &C::DeviceCheckerFrequency,
                    "period of the device checker (recording and motion configuration, device metrics)"),
      Period("LOWER_FREQUENCY_CHECKER_FREQUENCY", "1h", &C::LowerFrequencyCheckerFrequency,
             "period of the hourly metrics (SD card identity, event-rule counts)"),
      Period("CLAIMS_CHECK_FREQUENCY", "30s", &C::ClaimsCheckFrequency, "period of the cloud event checker"),
      Dur("REGISTRATION_CONFLICT_PAUSE_DURATION", "30s", &C::DeviceRegistrationConflictPauseDuration,
          "pause after a registration conflict"),
      Int("REGISTRATION_CONFLICT_MAX_ATTEMPTS", "30", &C::DeviceRegistrationMaxAttempts,
          "registration conflicts before start-up gives up"),
      Dur("INITIAL_PASSWORD_ROTATION_PAUSE_DURATION", "30s", &C::InitialPasswordRotationPauseDuration,
          "pause after a failed first password rotation"),
      Int("INITIAL_PASSWORD_ROTATION_MAX_ATTEMPTS", "30", &C::InitialPasswordRotationMaxAttempts,
          "failed first password rotations before start-up gives up"),
      List(
          "NTP_SERVER_ADDRS", "0.pool.ntp.org;1.pool.ntp.org",
          [](C& c) -> std::vector<std::string>& { return c.NtpServers.List; },
          "NTP servers given to the camera at its first run"),
      List(
          "PING_TEST_SERVER_ADDRS", "one.one.one.one",
          [](C& c) -> std::vector<std::string>& { return c.PingServers.List; },
          "hosts the reachability diagnostic pings besides the cloud's"),
      Text("DNS_SERVER_ADDRESS", "1.1.1.1", &C::DNSServer,
           "name server put first in the camera's list at its first run", "IP address"),
      Text("VIDEO_MANAGER_MOTION_DETECTION_HOST", "0.0.0.0", &C::VideoManagerMotionDetectionHost,
           "host to which the camera's motion rules send their TCP notifications", "host"),
      Text("VIDEO_MANAGER_MOTION_DETECTION_PORT", "8098", &C::VideoManagerMotionDetectionPort,
           "port of those notifications", "port"),
      Period("HEALTH_STATUS_UPDATE_PERIOD", "60s", &C::HealthStatusUpdatePeriod, "period of the channel-health check"),
      Period("HEALTH_STATUS_SEND_PERIOD", "60s", &C::HealthStatusSendPeriod,
             "period of sending channel health to the cloud"),
      Count("LOW_FLASH_BYTES", "1048576", &C::LowFlashBytes, "free flash bytes below which the page shows low storage"),
      Count("LOW_MEMORY_BYTES", "52428800", &C::LowMemoryBytes,
            "free memory bytes below which the page shows low memory"),
      Count("LOW_SD_BYTES", "104857600", &C::LowSDBytes, "free SD bytes below which the page shows low storage"),
      Count("FLASH_RESERVE_MULTIPLIER", "1", &C::FlashReserveMultiplier,
            "factor on a download's size for its flash room check"),
      Count("MEMORY_RESERVE_MULTIPLIER", "3", &C::MemoryReserveMultiplier,
            "factor on a download's size for its memory room check"),
      Text("LOG_FILE_PATH", "/var/spool/storage/SD_DISK/velmora/vexo-data/logs/vexo.log", &C::LogFilePath,
           "log file (with LOG_FILE_ENABLE)", "path"),
      Text("LOG_CONSOLE_LEVEL", "info", &C::LogConsoleLevel,
           "lowest level on the console: debug, info, warn, error (a name that does not read: info)", "level"),
      Text("LOG_FILE_LEVEL", "info", &C::LogFileLevel, "lowest level in the log file", "level"),
      Int("LOG_MAX_SIZE_MB", "5", &C::LogMaxSizeMB, "size in MB at which the log file is rotated"),
      Int("LOG_MAX_BACKUPS", "30", &C::LogMaxBackups, "rotated log files kept"),
      Int("LOG_MAX_AGE_DAYS", "30", &C::LogMaxAgeDays, "age in days after which rotated log files are deleted"),
      Flag("LOG_COMPRESS", "true", &C::LogCompress, "rotated log files are gzip-compressed"),
      Int("LOG_BUFFER_SIZE", "65536", &C::LogBufferSize, "write buffer of the log file in bytes"),
      Flag("LOG_DEVELOPMENT", "false", &C::LogDevelopment, "the logger's development mode"),
      Flag("LOG_FILE_ENABLE", "false", &C::LogFileEnable, "also log to LOG_FILE_PATH"),
      Flag("ENABLE_STATUS_PAGE_LOGS", "false", &C::EnableStatusPageLogs, "the local API serves the log-file routes"),
      Flag("ENABLE_HTTPS_SUPPORT", "false", &C::EnableHTTPSSupport,
           "HTTPS support: the HTTPS listener and the web status page, the camera's API over TLS, https "
           "device links and their watcher, flash permissions built from FLASH_LOCATION"),
      Flag("ENABLE_RDA_V2", "false", &C::EnableRDAV2, "the second form of remote-access tunnel requests"),
      Period("DEVICE_LINK_POLL_INTERVAL", "5m", &C::DeviceLinkPollInterval,
             "period of the device-link watcher (with ENABLE_HTTPS_SUPPORT)"),
      Flag("ALLOW_INSECURE_PULL_ADDRESS", "false", &C::AllowInsecurePullAddress,
           "application packages may come over plain http or unverified TLS"),
      Needed(Text("DEVICE_DEFAULT_PASSWORD", nullptr, &C::DeviceDefaultPassword,
                  "initial password of the camera's device users; empty: none is given one and an error is logged"),
             "on a camera"),
      Needed(Text("CERTIFICATE_DOMAIN", nullptr, &C::CertificateDomain,
                  "cloud domain that ends the device name of certificate requests (`<device id>.<org id>.<domain>`)",
                  "host"),
             "on a camera"),
      Text("DIAGNOSTICS_PREVIEW_REGISTRY_URL", nullptr, &C::DiagnosticsPreviewRegistryURL,
           "registry address of the preview environment (the registry's address chooses the environment)", "URL"),
      Needed(Text("DIAGNOSTICS_PREVIEW_RHP_URL", nullptr, &C::DiagnosticsPreviewRhpURL,
                  "diagnostics tunnel address of the preview environment, before the device is claimed", "URL"),
             "until claimed"),
      Needed(Text("DIAGNOSTICS_PREVIEW_RDA_URL", nullptr, &C::DiagnosticsPreviewRdaURL,
                  "remote-access address of the preview environment, before the device is claimed", "URL"),
             "until claimed"),
      Text("DIAGNOSTICS_INTEGRATION_REGISTRY_URL", nullptr, &C::DiagnosticsIntegrationRegistryURL,
           "registry address of the integration environment", "URL"),
      Needed(Text("DIAGNOSTICS_INTEGRATION_RHP_URL", nullptr, &C::DiagnosticsIntegrationRhpURL,
                  "diagnostics tunnel address of the integration environment, before the device is claimed", "URL"),
             "until claimed"),
      Needed(Text("DIAGNOSTICS_INTEGRATION_RDA_URL", nullptr, &C::DiagnosticsIntegrationRdaURL,
                  "remote-access address of the integration environment, before the device is claimed", "URL"),
             "until claimed"),
      Needed(Text("DIAGNOSTICS_PRODUCTION_RHP_URL", nullptr, &C::DiagnosticsProductionRhpURL,
                  "diagnostics tunnel address of any other registry, before the device is claimed", "URL"),
             "until claimed"),
      Needed(Text("DIAGNOSTICS_PRODUCTION_RDA_URL", nullptr, &C::DiagnosticsProductionRdaURL,
                  "remote-access address of any other registry, before the device is claimed", "URL"),
             "until claimed"),
      Text("FIRMWARE_HELP_LINK", nullptr, &C::FirmwareHelpLink, "link of the page's firmware banners", "URL"),
      Text("CERTIFIED_MODELS_HELP_LINK", nullptr, &C::CertifiedModelsHelpLink,
           "link of the page's uncertified-model banner", "URL"),
      Text("OS13_ADVISORY_LINK", nullptr, &C::OS13AdvisoryLink, "link of the page's OS 13 advisory banner", "URL"),
      Text("DEFAULT_PORTAL_LINK", nullptr, &C::DefaultPortalLink,
           "portal link of the page before the cloud has given one", "URL"),
      Text("DIAGNOSTICS_DOWNLOAD_URL", nullptr, &C::DiagnosticsDownloadURL,
           "package file whose HEAD the download diagnostic asks for", "URL"),
  };
  return keys;
}

// Works on the text alone and does not touch the disk, so the files need not exist. Normalising
// removes doubled slashes and "." or ".." parts: "/data/" with "tls" and "vexo.key" gives
// "/data/tls/vexo.key".
std::string JoinClean(const std::string& a, const std::string& b, const std::string& c) {
  return (std::filesystem::path(a) / b / c).lexically_normal().string();
}

// Decodes the keys into a new record; with `require` false a missing required key
// leaves its field empty.
Result<Config> DecodeKeys(const LookupFunc& lookup, bool require) {
  Config c;
  // Stops at the first key that fails, so one run reports one bad setting even if there are more.
  for (const Key& k : Keys()) {
    std::string value;
    // An empty lookup function is allowed and means that no key is set, which yields the pure
    // defaults.
    if (lookup) {
      if (auto v = lookup(k.name)) value = *v;
    }
    // A key set to an empty text counts as not set: it gets its default or, if required, is
    // reported as missing. An empty variable therefore cannot blank a key that has a default.
    if (value.empty()) {
      if (k.required && require) return errors::Fail(Errorf("required key %q is missing", k.name));
      // Without a default the conversion is not called, and the field keeps the value a new Config
      // gives it.
      if (k.def == nullptr) continue;
      value = k.def;
    }
    // Defaults take the same path as given values, so both are converted by the same rules.
    if (auto set = k.set(c, value); !set) {
      return errors::Fail(Errorf("invalid value %q for key %q: %w", value, k.name, set.error()));
    }
  }
  return c;
}

// A period of zero or less would run its loop back to back against the camera
// and the cloud; such a value costs only that setting: its default is used, with
// a warning, and the agent starts as usual. Every period key of the table
// (made with Period or PeriodSeconds) goes through here; the manifest check's
// ORCHESTRATOR_FREQUENCY and ORCHESTRATOR_MAX_FREQUENCY are no such keys: they
// are its back-off's bounds, whose own rule gives zero or less a meaning
// (100 ms, 10 s).
void DefaultNonPositivePeriods(Config& c) {
  // Calls DecodeKeys directly because Defaults runs Complete, which calls this function, and the
  // two would recurse without end. Required keys are not enforced, as the registration host has no
  // default to offer.
  const Config d = *DecodeKeys(nullptr, false);
  for (const Key& k : Keys()) {
    // An empty function marks a key that is not a guarded period; calling it would throw
    // std::bad_function_call.
    if (!k.positive) continue;
    if (auto r = k.positive(c, d)) {
      logger::Warn("period must be positive, using the default",
                   {logger::String("key", k.name), logger::String("value", r->value), logger::String("default", r->def)});
    }
  }
}

// Adds the derived values.
Result<void> Complete(Config& c) {
  c.ACAPHealthCheckers = health_check::HealthCheckers();
  // A failure here returns early and leaves the periods, addresses, TLS paths and logger settings
  // below untouched.
  if (auto valid = health_check::ValidateHealthCheckers(c.ACAPHealthCheckers); !valid) {
    return errors::Fail(Errorf("failed to parse health checkers: %w", valid.error()));
  }
  DefaultNonPositivePeriods(c);
  c.GlobalRegistrationURL = "https://" + c.DeviceRegistrationHost;
  // An empty path follows FLASH_LOCATION, so moving the flash folder moves the TLS files with it
  // unless their own keys are set.
  if (c.PublicTLSCertPath.empty()) c.PublicTLSCertPath = JoinClean(c.FlashLocation, "tls", "vexo.crt");
  if (c.PublicTLSKeyPath.empty()) c.PublicTLSKeyPath = JoinClean(c.FlashLocation, "tls", "vexo.key");
  // A copy of the log settings as they stand now. Changing a log field of the record later does
  // not reach LogConfig; loadLoggerConfig has to run again for that.
  c.LogConfig = loadLoggerConfig(c);
  return {};
}

// The one record behind Get and Set. Its first construction is thread-safe by the language, but
// later assignments take no lock, so a Set must not overlap with readers on other threads.
Config& Global() {
  static Config cfg = Defaults();
  return cfg;
}

}  // namespace

std::vector<KeyInfo> KeyTable() {
  std::vector<KeyInfo> out;
  for (const Key& k : Keys()) {
    // A missing default becomes nullopt, which keeps it distinct from a default text. The
    // conversion functions stay internal.
    out.push_back({k.name, k.def ? std::optional<std::string>(k.def) : std::nullopt, k.required, k.needed, k.form,
                   k.what});
  }
  return out;
}

// Tells an unset variable from an empty one, though DecodeKeys treats both as not set. The text is
// copied, as the buffer of getenv belongs to the environment and may change later.
std::optional<std::string> LookupEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Enforces the required keys, unlike Defaults. Tests and tools can pass any lookup function in
// place of the environment.
Result<Config> Decode(const LookupFunc& lookup) {
  auto c = DecodeKeys(lookup, true);
  if (!c) return errors::Fail(Errorf("failed to load configuration. got err: %w", c.error()));
  if (auto done = Complete(*c); !done) return errors::Fail(done.error());
  return c;
}

Config Defaults() {
  // Required keys are not enforced here; otherwise the registration host, which has no default,
  // would make this fail and the dereference below invalid.
  auto c = DecodeKeys(nullptr, false);
  // The built-in defaults always convert.
  (void)Complete(*c);
  return std::move(*c);
}

Result<void> Load() {
  auto c = Decode(LookupEnv);
  if (!c) return errors::Fail(c.error());
  // Reached only after a full decode, so a bad setting leaves the record that was in force before.
  Set(std::move(*c));
  return {};
}

// The reference stays valid for the life of the process, but a later Set changes the values behind
// it. Copy what must stay the same.
const Config& Get() { return Global(); }

void Set(Config cfg) { Global() = std::move(cfg); }

logger::Config loadLoggerConfig(const Config& cfg) {
  // A level name that does not parse falls back to Info without an error, so a typing mistake in a
  // log level does not stop the start.
  auto level = [](const std::string& name) {
    auto l = logger::ParseLevel(name);
    return l ? *l : logger::Level::Info;
  };
  logger::Config lc;
  lc.ConsoleLevel = level(cfg.LogConsoleLevel);
  lc.FileLevel = level(cfg.LogFileLevel);
  // The encodings are fixed and no key changes them: readable text on the console, JSON in the
  // file.
  lc.ConsoleEncoding = logger::Encoding::Console;
  lc.FileEncoding = logger::Encoding::JSON;
  lc.FilePath = cfg.LogFilePath;
  // Size, age and buffer go over in the units of their keys, megabytes, days and bytes, with no
  // conversion here.
  lc.MaxSize = cfg.LogMaxSizeMB;
  lc.MaxBackups = cfg.LogMaxBackups;
  lc.MaxAge = cfg.LogMaxAgeDays;
  lc.Compress = cfg.LogCompress;
  lc.BufferSize = cfg.LogBufferSize;
  lc.Development = cfg.LogDevelopment;
  lc.FileEnable = cfg.LogFileEnable;
  lc.CardMountPoint = cfg.DiskLocation;
  return lc;
}

// ---- CloudUrls ----

namespace {
// A template, so that the plain and the ordered JSON type share one list of key names. The names
// must match those in CloudUrlsFromJSON, or a record that is written would not read back.
template <class J>
void CloudUrlsToJSON(J& j, const CloudUrls& u) {
  // Drops whatever j held before. All six keys are then written, with an empty string for an unset
  // address; the ordered type keeps the order of these lines, the plain one sorts by key.
  j = J::object();
  j["gateway_api"] = u.ApiGatewayHost;
  j["device_proxy"] = u.DeviceProxyHost;
  j["rhp"] = u.RhpHost;
  j["rda"] = u.RdaHost;
  j["rhp_diagnostics"] = u.RHPDiagnosticsHost;
  j["portal_link"] = u.PortalLink;
}

template <class J>
void CloudUrlsFromJSON(const J& j, CloudUrls& u) {
  auto get = [&j](const char* key) -> std::string {
    // Anything but an object reads as if all keys were missing. A missing key and a null both give
    // an empty string, so older or partial data still loads.
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    // A value of another type throws, as a wrongly typed file should not pass.
    return it->template get<std::string>();
  };
  // Each field is overwritten even when its key is absent, so reading replaces the record and does
  // not merge into it. If a value of the wrong type throws, the fields assigned before it keep
  // their new values.
  u.ApiGatewayHost = get("gateway_api");
  u.DeviceProxyHost = get("device_proxy");
  u.RhpHost = get("rhp");
  u.RdaHost = get("rda");
  u.RHPDiagnosticsHost = get("rhp_diagnostics");
  u.PortalLink = get("portal_link");
}
}  // namespace

// The JSON library finds these four functions by argument-dependent lookup, so their names and
// their namespace must stay as they are. Each JSON type needs its own pair.
void to_json(nlohmann::ordered_json& j, const CloudUrls& u) { CloudUrlsToJSON(j, u); }
void from_json(const nlohmann::ordered_json& j, CloudUrls& u) { CloudUrlsFromJSON(j, u); }
void to_json(nlohmann::json& j, const CloudUrls& u) { CloudUrlsToJSON(j, u); }
void from_json(const nlohmann::json& j, CloudUrls& u) { CloudUrlsFromJSON(j, u); }

// ---- flash permissions ----

storage::FlashPermissions Config::FlashPermissions() const {
  // Without HTTPS support the fixed legacy record, to which the storage package
  // adds the configured device key and TLS key so that a non-default key file
  // name never leaves a private key open to everyone.
  return storage::FlashPermissionsFor(EnableHTTPSSupport, FlashLocation, PrivateKeyFilename, PublicTLSKeyPath);
}

// ---- BackendConfig ----

Result<void> BackendConfig::Sanitize() {
  // The only field without a fallback. The check comes first, so a failed call leaves the other
  // fields unchanged.
  if (!URL) return errors::Fail(errors::Error::New("no URL provided"));
  // Only an exact zero counts as not set and becomes 10 seconds; any other value is kept as given.
  if (Timeout == Duration::zero()) Timeout = std::chrono::seconds(10);
  // Puts a function that does nothing in place of an empty one, so the code that invokes it needs
  // no check; calling an empty std::function throws. A second call to Sanitize changes nothing
  // more.
  if (!SecretInvalidatorFunc) SecretInvalidatorFunc = [](const context::Context&) {};
  return {};
}

}  // namespace vexo::config
