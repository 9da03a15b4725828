/*
 * Checks how text from environment variables becomes the configuration record. Most tests hand
 * Decode a lookup backed by a map, so they stay independent of the real environment and of the
 * process-wide record. Only the ConfigLoad test sets real variables, calls Load and reads the
 * result back through Get. The tests at the end take a decoded record or a hand-made struct and
 * check what is built from it: flash permissions, requester settings, cloud addresses and their
 * JSON. Several error texts are compared in full, so rewording a message means changing it here
 * too.
 */
#include "src/infrastructure/config/config.h"

#include "src/storage/storage.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

namespace vexo::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the lookup stays valid after a temporary argument
// such as WithHost() is gone. An absent key gives nullopt and a key mapped to "" gives an empty
// string, which lets a test feed Decode both the unset and the empty case.
LookupFunc From(const Env& env) {
  return [env](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Adds the one required key, without which Decode would fail before the value under test mattered.
// emplace does not overwrite, so a host already in extra wins.
Env WithHost(Env extra = {}) {
  extra.emplace("K3K_DEVICE_REGISTRATION_HOST", "gr.example.test");
  return extra;
}

// The expected values are literals and not taken from Defaults(), so a default that changes by
// accident fails here instead of agreeing with itself.
TEST(ConfigDecode, OnlyTheRegistrationHostGivesEveryDefault) {
  auto r = Decode(From(WithHost()));
  ASSERT_TRUE(r) << r.error().What();
  const Config& c = *r;
  EXPECT_EQ(c.DeviceRegistrationHost, "gr.example.test");
  EXPECT_EQ(c.DeviceURL, "http://localhost:80");
  EXPECT_EQ(c.PublicAddress, ":9000");
  EXPECT_EQ(c.VideoManagerAPI, "127.0.0.1:8010");
  EXPECT_EQ(c.VapixBaseURLDynamicUser.scheme, "http");
  EXPECT_EQ(c.VapixBaseURLDynamicUser.host, "127.0.0.12");
  EXPECT_TRUE(c.PublicHTTPEnabled);
  EXPECT_TRUE(c.PublicHTTPSEnabled);
  EXPECT_EQ(c.PublicHTTPSAddress, ":9443");
  EXPECT_EQ(c.PublicTLSCertPath, "/usr/local/packages/vexo_edge_poc/localdata/tls/vexo.crt");
  EXPECT_EQ(c.PublicTLSKeyPath, "/usr/local/packages/vexo_edge_poc/localdata/tls/vexo.key");
  EXPECT_EQ(c.PublicAPIRateLimit, 10);
  EXPECT_EQ(c.PublicAPIRateBurst, 20);
  EXPECT_EQ(c.GlobalRegistrationURL, "https://gr.example.test");
  EXPECT_EQ(c.DiskLocation, "/var/spool/storage/SD_DISK");
  EXPECT_EQ(c.FlashLocation, "/usr/local/packages/vexo_edge_poc/localdata");
  EXPECT_EQ(c.PrivateKeyFilename, "pk.pem");
  EXPECT_EQ(c.ClaimsFilename, "claims.json");
  EXPECT_EQ(c.CertFilename, "device.cert");
  EXPECT_EQ(c.SupportedFirmwareVersions, "11.11.*;12.6.*-12.11.*");
  EXPECT_EQ(c.OutdatedFirmwareVersions, "12.0.*-12.9.*");
  {
    // Entry by entry: a lost, doubled or misspelt model changes which cameras count as certified.
    const std::vector<std::string> want = {
        "M3215-*", "M3216-*", "P1387-*", "P1388-*", "P1465-*", "P1467-*", "P1468-*", "P3265-*", "P3267-*",
        "P3268-*", "Q1656-*", "Q1686-*", "Q1806-*", "Q1808-*", "Q3536-*", "Q3628-*", "P3277-*", "Q1728-*",
        "F9111-R Mk II", "F9114-R Mk II", "P3285-*", "P3735-*", "P3738-*", "P3748-*", "P4708-*", "Q3548-*",
        "Q3556-*", "Q3558-*", "Q3626-*", "P1385-*", "P1485-*", "P1487-*", "P1488-*", "Q1726-*", "Q1805-*",
        "Q3546-*", "P3275-*", "P3288-*", "P1475-*", "P4707-*", "Q3538-*", "M4225-*", "M4228-*", "M3098-*",
        "P1486-*", "P3747-*", "Q1800-*", "XFQ1656-*", "P3737-*", "M4227-*", "P3278-*", "P3287-*", "P4705-*"};
    // Guards the expected list itself: an entry removed both here and from the default would
    // otherwise go unnoticed.
    ASSERT_EQ(want.size(), 53u);
    std::vector<std::string> got;
    std::string_view rest = c.CertifiedDeviceModels;
    // Each round finds the next semicolon, stores the text before it, then drops that text and the
    // semicolon. For "M3215-*;M3216-*" semi is 7, "M3215-*" is stored and "M3216-*" remains.
    for (size_t semi; (semi = rest.find(';')) != std::string_view::npos; rest.remove_prefix(semi + 1))
      got.emplace_back(rest.substr(0, semi));
    // The last pattern has no semicolon after it, so the loop ends without storing it. A trailing
    // semicolon in the default would add an empty entry here and fail the comparison.
    got.emplace_back(rest);
    EXPECT_EQ(got, want);
  }
  EXPECT_FALSE(c.AllowInsecurePullAddress);
  // Samples of the keys without a default: leaving them unset is no error and the field stays
  // empty.
  EXPECT_EQ(c.DeviceDefaultPassword, "");
  EXPECT_EQ(c.CertificateDomain, "");
  EXPECT_EQ(c.DiagnosticsDownloadURL, "");

  // The logger settings follow the log fields.
  EXPECT_EQ(c.LogConfig.ConsoleLevel, logger::Level::Info);
  EXPECT_EQ(c.LogConfig.FileLevel, logger::Level::Info);
  // Config has no field for the encodings, so these two values come from loadLoggerConfig itself:
  // readable text on the console, JSON in the file.
  EXPECT_EQ(c.LogConfig.ConsoleEncoding, logger::Encoding::Console);
  EXPECT_EQ(c.LogConfig.FileEncoding, logger::Encoding::JSON);
  EXPECT_EQ(c.LogConfig.FilePath, c.LogFilePath);
  EXPECT_EQ(c.LogConfig.MaxSize, 5);
  EXPECT_EQ(c.LogConfig.MaxBackups, 30);
  EXPECT_EQ(c.LogConfig.MaxAge, 30);
  EXPECT_TRUE(c.LogConfig.Compress);
  EXPECT_EQ(c.LogConfig.BufferSize, 65536);
  EXPECT_FALSE(c.LogConfig.Development);
  EXPECT_FALSE(c.LogConfig.FileEnable);
  EXPECT_EQ(c.LogConfig.CardMountPoint, "/var/spool/storage/SD_DISK") << "the log goes on the card only";
}

// Backups and age are both counts of 30 by default: distinct values show that
// each setting reaches its own field of the logger's settings.
TEST(ConfigDecode, LogRotationSettingsReachTheirOwnFields) {
  auto c = Decode(From(WithHost({{"LOG_MAX_BACKUPS", "7"}, {"LOG_MAX_AGE_DAYS", "12"}, {"LOG_MAX_SIZE_MB", "3"}})));
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->LogMaxBackups, 7);
  EXPECT_EQ(c->LogMaxAgeDays, 12);
  EXPECT_EQ(c->LogConfig.MaxBackups, 7);
  EXPECT_EQ(c->LogConfig.MaxAge, 12);
  EXPECT_EQ(c->LogConfig.MaxSize, 3);
}

TEST(ConfigDecode, MissingOrEmptyRegistrationHostFails) {
  const std::string want =
      "failed to load configuration. got err: required key \"K3K_DEVICE_REGISTRATION_HOST\" is missing";
  // An absent key and one set to empty text must give the same message, because empty counts as
  // unset and a required key has no default to fall back on.
  for (const Env& env : {Env{}, Env{{"K3K_DEVICE_REGISTRATION_HOST", ""}}}) {
    auto r = Decode(From(env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), want);
  }
}

// Tries an integer, a flag and a list. Empty text must be replaced before conversion, since
// neither the integer nor the flag syntax accepts it.
TEST(ConfigDecode, EmptyValueTakesTheDefault) {
  auto r = Decode(From(WithHost({{"LOG_MAX_SIZE_MB", ""}, {"PUBLIC_HTTP_ENABLED", ""}, {"NTP_SERVER_ADDRS", ""}})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LogMaxSizeMB, 5);
  EXPECT_TRUE(r->PublicHTTPEnabled);
  // An empty value brings back the two default servers and does not clear the list. To get an
  // empty list the value must hold only separators, such as ";;".
  EXPECT_EQ(r->NtpServers.List.size(), 2u);
}

TEST(ConfigDecode, Integers) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The prefix picks the base: "010" is octal 8, "0X1f" is 16 + 15 = 31 and "0o17" is 8 + 7 = 15.
  // A single underscore between digits is ignored. The last two texts are the ends of the int64
  // range and must still convert.
  for (const Case& c : {Case{"010", 8}, Case{"0x10", 16}, Case{"0X1f", 31}, Case{"0o17", 15}, Case{"0b101", 5},
                        Case{"-3", -3}, Case{"+7", 7}, Case{"0", 0}, Case{"1_000", 1000},
                        Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN}}) {
    auto r = Decode(From(WithHost({{"LOG_MAX_SIZE_MB", c.text}})));
    ASSERT_TRUE(r) << c.text << ": " << r.error().What();
    EXPECT_EQ(r->LogMaxSizeMB, c.want) << c.text;
    // The logger setting receives the number unchanged, even when it is negative or at the limit
    // of its range; nothing clamps it on the way.
    EXPECT_EQ(r->LogConfig.MaxSize, c.want) << c.text;
  }

  struct Bad {
    std::string text;
    std::string why;
  };
  // "08" fails because the leading 0 selects octal, which has no digit 8. " 5" fails because
  // integers are not trimmed, and underscores may neither lead nor double. The last text is
  // INT64_MAX + 1: well formed, so it reports the range and not the syntax.
  for (const Bad& b : {Bad{"ten", "invalid syntax"}, Bad{"08", "invalid syntax"}, Bad{"0x", "invalid syntax"},
                       Bad{"1.5", "invalid syntax"}, Bad{" 5", "invalid syntax"}, Bad{"_1", "invalid syntax"},
                       Bad{"1__0", "invalid syntax"}, Bad{"9223372036854775808", "value out of range"}}) {
    auto r = Decode(From(WithHost({{"LOG_MAX_SIZE_MB", b.text}})));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().What(), "failed to load configuration. got err: invalid value \"" + b.text +
                                    "\" for key \"LOG_MAX_SIZE_MB\": strconv.ParseInt: parsing \"" + b.text +
                                    "\": " + b.why);
  }
}

TEST(ConfigDecode, Counts) {
  // 18446744073709551615 is 2^64 - 1, which does not fit in int64, so counts cannot go through the
  // signed conversion.
  auto ok = Decode(From(WithHost({{"LOW_SD_BYTES", "0x10"}, {"LOW_FLASH_BYTES", "18446744073709551615"}})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->LowSDBytes, 16u);
  EXPECT_EQ(ok->LowFlashBytes, UINT64_MAX);

  // A negative number, a value one past the maximum and exponent notation are all refused. The
  // check covers the key, the parser name and the quoted text, and leaves the reason after them
  // open.
  for (const std::string text : {"-1", "18446744073709551616", "1e6"}) {
    auto r = Decode(From(WithHost({{"LOW_SD_BYTES", text}})));
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().What(), ::testing::HasSubstr("\"LOW_SD_BYTES\": strconv.ParseUint: parsing \"" + text));
  }
}

TEST(ConfigDecode, Flags) {
  for (const std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // Both keys are set against their defaults (false and true), so a value that was ignored would
    // show up as a failure.
    auto r = Decode(From(WithHost({{"ENABLE_HTTPS_SUPPORT", t}, {"PUBLIC_HTTP_ENABLED", "0"}})));
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE(r->EnableHTTPSSupport) << t;
    EXPECT_FALSE(r->PublicHTTPEnabled);
  }
  auto insecure = Decode(From(WithHost({{"ALLOW_INSECURE_PULL_ADDRESS", "true"}})));
  ASSERT_TRUE(insecure);
  EXPECT_TRUE(insecure->AllowInsecurePullAddress);
  for (const std::string f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // LOG_COMPRESS defaults to true, so false can only come from the text given.
    auto r = Decode(From(WithHost({{"LOG_COMPRESS", f}})));
    ASSERT_TRUE(r) << f;
    EXPECT_FALSE(r->LogCompress) << f;
  }
  // Only the listed spellings count: mixed case such as "tRuE" and a trailing space are errors,
  // not false.
  for (const std::string bad : {"yes", "on", "tRuE", "true ", "2"}) {
    auto r = Decode(From(WithHost({{"LOG_FILE_ENABLE", bad}})));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().What(), "failed to load configuration. got err: invalid value \"" + bad +
                                    "\" for key \"LOG_FILE_ENABLE\": strconv.ParseBool: parsing \"" + bad +
                                    "\": invalid syntax");
  }
}

TEST(ConfigDecode, Durations) {
  // "1m30s" is 60 + 30 = 90 seconds. Periods are held in nanoseconds, so 250 ms is kept exactly
  // and not rounded to whole seconds.
  auto ok = Decode(From(WithHost({{"CLAIMS_CHECK_FREQUENCY", "1m30s"}, {"HEALTH_STATUS_SEND_PERIOD", "250ms"}})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ClaimsCheckFrequency, 90s);
  EXPECT_EQ(ok->HealthStatusSendPeriod, 250ms);

  // A bare 5 has no unit and fails the whole decode, whereas the keys counted in integer seconds,
  // such as DEVICE_CHECKER_FREQUENCY, take exactly that form.
  auto bad = Decode(From(WithHost({{"DEVICE_LINK_POLL_INTERVAL", "5"}})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "failed to load configuration. got err: invalid value \"5\" for key \"DEVICE_LINK_POLL_INTERVAL\": "
            "time: missing unit in duration \"5\"");
  EXPECT_FALSE(Decode(From(WithHost({{"HEALTH_STATUS_UPDATE_PERIOD", "soon"}}))));
}

// A period of zero or less costs only that setting: its default, with a warning.
TEST(ConfigDecode, PeriodsOfZeroOrLessFallBackToTheirDefaults) {
  using namespace std::chrono_literals;
  const Config d = Defaults();
  struct Case {
    const char* key;
    // The fields differ in type (Duration or int64_t), so each case brings its own comparison with
    // the defaults in d.
    std::function<bool(const Config&)> isDefault;
  };
  const Case cases[] = {
      {"HEALTH_STATUS_UPDATE_PERIOD", [&](const Config& c) { return c.HealthStatusUpdatePeriod == d.HealthStatusUpdatePeriod; }},
      {"HEALTH_STATUS_SEND_PERIOD", [&](const Config& c) { return c.HealthStatusSendPeriod == d.HealthStatusSendPeriod; }},
      {"LOWER_FREQUENCY_CHECKER_FREQUENCY",
       [&](const Config& c) { return c.LowerFrequencyCheckerFrequency == d.LowerFrequencyCheckerFrequency; }},
      {"CLAIMS_CHECK_FREQUENCY", [&](const Config& c) { return c.ClaimsCheckFrequency == d.ClaimsCheckFrequency; }},
      {"DEVICE_CHECKER_FREQUENCY", [&](const Config& c) { return c.DeviceCheckerFrequency == d.DeviceCheckerFrequency; }},
      {"DEVICE_LINK_POLL_INTERVAL", [&](const Config& c) { return c.DeviceLinkPollInterval == d.DeviceLinkPollInterval; }},
  };
  for (const auto& c : cases) {
    for (const char* value : {"0s", "-1m", "0", "-5"}) {
      const bool seconds = std::string(c.key) == "DEVICE_CHECKER_FREQUENCY";
      // Pairs each key with values in its own form. The right side is true for a bare number, so
      // DEVICE_CHECKER_FREQUENCY runs with "0" and "-5" and the duration keys with "0s" and "-1m".
      // A new key counted in seconds must be added to the test for seconds above, or it gets
      // values of the wrong form.
      if (seconds != (value[std::strlen(value) - 1] != 's' && value[std::strlen(value) - 1] != 'm')) continue;
      SCOPED_TRACE(std::string(c.key) + "=" + value);
      // Created before Decode so that a warning logged during decoding is caught, and anew for
      // each pair so that an earlier warning cannot satisfy a later check.
      logger::Capture cap;
      auto got = Decode(From(WithHost({{c.key, value}})));
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_TRUE(c.isDefault(*got));
      EXPECT_THAT(cap.Text(), ::testing::HasSubstr("period must be positive, using the default"));
      EXPECT_THAT(cap.Text(), ::testing::HasSubstr(c.key));
    }
  }
  logger::Capture quiet;
  auto fine = Decode(From(WithHost({{"HEALTH_STATUS_UPDATE_PERIOD", "1s"}, {"DEVICE_CHECKER_FREQUENCY", "5"}})));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->HealthStatusUpdatePeriod, 1s);
  EXPECT_EQ(fine->DeviceCheckerFrequency, 5);
  EXPECT_THAT(quiet.Text(), ::testing::Not(::testing::HasSubstr("period must be positive")));

  // The manifest check's back-off bounds are no periods of their own: zero is
  // kept for the back-off, which reads it as its least (most) wait.
  logger::Capture kept;
  auto backoff = Decode(From(WithHost({{"ORCHESTRATOR_FREQUENCY", "0"}, {"ORCHESTRATOR_MAX_FREQUENCY", "0"}})));
  ASSERT_TRUE(backoff) << backoff.error().What();
  EXPECT_EQ(backoff->OrchestratorFrequency, 0);
  EXPECT_EQ(backoff->OrchestratorMaxFrequency, 0);
  EXPECT_THAT(kept.Text(), ::testing::Not(::testing::HasSubstr("period must be positive")));
}

TEST(ConfigDecode, Urls) {
  // The host part keeps its port, and the path keeps its leading slash.
  auto ok = Decode(From(WithHost({{"VAPIX_BASE_URL_DYNAMIC_USER", "https://127.0.0.1:8443/base"}})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->VapixBaseURLDynamicUser.scheme, "https");
  EXPECT_EQ(ok->VapixBaseURLDynamicUser.host, "127.0.0.1:8443");
  EXPECT_EQ(ok->VapixBaseURLDynamicUser.path, "/base");

  // The bracket that opens the IPv6 address is never closed. Only the start of the message is
  // compared, as the rest is the URL parser's own wording.
  auto bad = Decode(From(WithHost({{"VAPIX_BASE_URL_DYNAMIC_USER", "http://[::1"}})));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(),
              ::testing::StartsWith("failed to load configuration. got err: invalid value \"http://[::1\" "
                                    "for key \"VAPIX_BASE_URL_DYNAMIC_USER\": parse "));
}

TEST(ConfigDecode, ListsDropPiecesEmptyBeforeTrimming) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // "a; ;b;;" splits into "a", " ", "b", "" and "". The two empty pieces are dropped, while the
  // single space survives and is then trimmed to "". ";;" has only empty pieces and gives an empty
  // list; the defaults do not return, because the value itself is not empty.
  for (const Case& c : {Case{"a; ;b;;", {"a", "", "b"}}, Case{" x ", {"x"}}, Case{";;", {}},
                        Case{"pool.example;\ttime.example ", {"pool.example", "time.example"}}}) {
    auto r = Decode(From(WithHost({{"NTP_SERVER_ADDRS", c.text}, {"PING_TEST_SERVER_ADDRS", c.text}})));
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->NtpServers.List, c.want) << c.text;
    EXPECT_EQ(r->PingServers.List, c.want) << c.text;
  }
  // The model and firmware keys stay plain texts.
  auto r = Decode(From(WithHost({{"CERTIFIED_DEVICE_MODELS", "A-*; ;B"}})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CertifiedDeviceModels, "A-*; ;B");
}

TEST(ConfigDecode, TLSPathsDeriveFromTheFlashLocation) {
  struct Case {
    Env env;
    std::string cert, key;
  };
  // Each path is derived on its own, so setting one leaves the other under the flash location.
  // Joining also tidies the root: "/data//x/" becomes "/data/x" before "/tls/vexo.crt" is added.
  for (const Case& c : {
           Case{{{"FLASH_LOCATION", "/data"}}, "/data/tls/vexo.crt", "/data/tls/vexo.key"},
           Case{{{"FLASH_LOCATION", "/data//x/"}}, "/data/x/tls/vexo.crt", "/data/x/tls/vexo.key"},
           Case{{{"FLASH_LOCATION", "/data"}, {"PUBLIC_TLS_CERT_PATH", "/etc/c.pem"}}, "/etc/c.pem",
                "/data/tls/vexo.key"},
           Case{{{"PUBLIC_TLS_KEY_PATH", "/k/key.pem"}}, "/usr/local/packages/vexo_edge_poc/localdata/tls/vexo.crt",
                "/k/key.pem"},
       }) {
    auto r = Decode(From(WithHost(c.env)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PublicTLSCertPath, c.cert);
    EXPECT_EQ(r->PublicTLSKeyPath, c.key);
  }
}

TEST(ConfigDecode, LevelNames) {
  struct Case {
    std::string name;
    logger::Level want;
  };
  // Level names ignore case, and "WARNING" means Warn. An unknown name such as "verbose" becomes
  // Info without failing the decode, unlike a flag or number that does not convert.
  for (const Case& c : {Case{"verbose", logger::Level::Info}, Case{"WARNING", logger::Level::Warn},
                        Case{"debug", logger::Level::Debug}, Case{"Error", logger::Level::Error}}) {
    auto r = Decode(From(WithHost({{"LOG_FILE_LEVEL", c.name}, {"LOG_CONSOLE_LEVEL", c.name}})));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->LogConfig.FileLevel, c.want) << c.name;
    EXPECT_EQ(r->LogConfig.ConsoleLevel, c.want) << c.name;
    // The text field keeps the name as given, even where the level fell back to Info.
    EXPECT_EQ(r->LogFileLevel, c.name);
  }
}

TEST(ConfigLoad, ReplacesTheRecordOnlyOnSuccess) {
  ::setenv("K3K_DEVICE_REGISTRATION_HOST", "first.example.test", 1);
  ::setenv("LOG_MAX_SIZE_MB", "7", 1);
  // The record loaded here stays in place after the test, since only the variables are removed at
  // the end. Other tests must not expect Get() to return an empty record.
  ASSERT_TRUE(Load());
  EXPECT_EQ(Get().DeviceRegistrationHost, "first.example.test");
  EXPECT_EQ(Get().LogMaxSizeMB, 7);

  ::setenv("K3K_DEVICE_REGISTRATION_HOST", "second.example.test", 1);
  ::setenv("LOG_MAX_SIZE_MB", "seven", 1);
  // The second host is valid and only the size fails to convert. The old host must still be there
  // afterwards, which proves that no part of a failed load reaches the record.
  Error err = errors::ErrOf(Load());
  ASSERT_TRUE(err);
  EXPECT_EQ(Get().DeviceRegistrationHost, "first.example.test");
  EXPECT_EQ(Get().LogMaxSizeMB, 7);

  ::unsetenv("K3K_DEVICE_REGISTRATION_HOST");
  ::unsetenv("LOG_MAX_SIZE_MB");
}

TEST(ConfigFlashPermissions, FollowTheHTTPSSupportSwitch) {
  auto on = Decode(From(WithHost({{"ENABLE_HTTPS_SUPPORT", "true"},
                                  {"FLASH_LOCATION", "/data"},
                                  {"PRIVATE_KEY_FILENAME", "device.pem"}})));
  ASSERT_TRUE(on);
  storage::FlashPermissions p = on->FlashPermissions();
  EXPECT_EQ(p.Root, "/data");
  // The device key is placed in "registration" under the flash root and its group may read it
  // (0640); the TLS key, at the path derived from the same root, is for its owner alone (0600).
  EXPECT_EQ(p.PrivateFiles, (std::map<std::string, mode_t>{{"/data/registration/device.pem", 0640},
                                                             {"/data/tls/vexo.key", 0600}}));

  // Decode fills empty paths from the defaults, so a record without them is made by clearing a
  // copy. Empty parts must add no entry, not a path such as "/registration/device.pem".
  Config no_flash = *on;
  no_flash.FlashLocation.clear();
  no_flash.PublicTLSKeyPath.clear();
  EXPECT_TRUE(no_flash.FlashPermissions().PrivateFiles.empty());

  // Without HTTPS support the default root and the device key at its default
  // place, whatever FLASH_LOCATION says.
  auto off = Decode(From(WithHost({{"FLASH_LOCATION", "/data"}, {"PRIVATE_KEY_FILENAME", "device.pem"}})));
  ASSERT_TRUE(off);
  storage::FlashPermissions legacy = off->FlashPermissions();
  EXPECT_EQ(legacy.Root, "");
  // Checked with ASSERT first, because at() throws when the key is missing.
  ASSERT_EQ(legacy.PrivateFiles.count("/usr/local/packages/vexo_edge_poc/localdata/registration/pk.pem"), 1u);
  EXPECT_EQ(legacy.PrivateFiles.at("/usr/local/packages/vexo_edge_poc/localdata/registration/pk.pem"), 0640u);
}

TEST(BackendConfig, Sanitize) {
  BackendConfig none;
  Error err = errors::ErrOf(none.Sanitize());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.What(), "no URL provided");

  BackendConfig only_url;
  only_url.URL = http::URL::Parse("http://127.0.0.1:80").value();
  ASSERT_TRUE(only_url.Sanitize());
  EXPECT_EQ(only_url.Timeout, 10s);
  ASSERT_TRUE(only_url.SecretInvalidatorFunc);
  only_url.SecretInvalidatorFunc(context::Context::Background());  // does nothing, must not throw
  // Sanitize succeeds without credentials and leaves both fields absent, so its success does not
  // tell a caller that requests can be signed or logged in.
  EXPECT_FALSE(only_url.SecretFunc);
  EXPECT_EQ(only_url.KeyHandler, nullptr);

  BackendConfig set;
  set.URL = only_url.URL;
  set.Timeout = 60s;
  int calls = 0;
  // The counter proves that Sanitize kept the caller's function: had it put in the default that
  // does nothing, calls would stay 0.
  set.SecretInvalidatorFunc = [&calls](const context::Context&) { calls++; };
  ASSERT_TRUE(set.Sanitize());
  EXPECT_EQ(set.Timeout, 60s);
  set.SecretInvalidatorFunc(context::Context::Background());
  EXPECT_EQ(calls, 1);
}

TEST(CloudUrls, BuildersAndJSON) {
  CloudUrls u{.ApiGatewayHost = "gw.example", .DeviceProxyHost = "dp.example", .RhpHost = "rhp.example",
              .RdaHost = "rda.example", .RHPDiagnosticsHost = "diag.example", .PortalLink = "https://portal/x"};
  EXPECT_EQ(u.ApiGatewayURL(), "https://gw.example");
  EXPECT_EQ(u.DeviceProxyURL(), "https://dp.example");
  EXPECT_EQ(u.RhpURL(), "wss://rhp.example");
  EXPECT_EQ(u.RhpDiagnosticsURL(), "wss://diag.example");
  EXPECT_EQ(u.RdaURL(), "wss://rda.example");
  // An empty host still gives the bare scheme, so whether a host is known must be tested on the
  // host field and not on the built address.
  EXPECT_EQ(CloudUrls{}.ApiGatewayURL(), "https://");
  EXPECT_EQ(CloudUrls{}.RdaURL(), "wss://");

  // ordered_json keeps the order of insertion, which makes the exact text comparable; plain
  // nlohmann::json would sort the keys by name.
  nlohmann::ordered_json j = u;
  EXPECT_EQ(j.dump(),
            R"({"gateway_api":"gw.example","device_proxy":"dp.example","rhp":"rhp.example","rda":"rda.example",)"
            R"("rhp_diagnostics":"diag.example","portal_link":"https://portal/x"})");
  EXPECT_EQ(j.get<CloudUrls>(), u);

  // Goes through the overload for plain json. The unknown key is ignored whatever its type, and
  // null reads as empty just like a missing key.
  auto partial = nlohmann::json::parse(R"({"rhp":"r","unknown":1,"rda":null})").get<CloudUrls>();
  EXPECT_EQ(partial.RhpHost, "r");
  EXPECT_EQ(partial.RdaHost, "");
  // A number under a known key must throw and not turn into text or an empty host.
  EXPECT_THROW(nlohmann::json::parse(R"({"rhp":1})").get<CloudUrls>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace vexo::config
