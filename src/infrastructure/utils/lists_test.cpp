/*
 * Checks the list matchers mainly through tables of a list, an input and the expected answer,
 * sharing a long model list and two firmware lists. The rows fix the edge cases that callers could
 * depend on: letter case, untrimmed spaces, empty entries, entry order and components that do not
 * parse. Where input is rejected with a log line, the tests capture the log and look for its
 * wording.
 */
#include "src/infrastructure/utils/lists.h"

#include <gtest/gtest.h>

#include "src/logger/logger.h"

namespace vexo::utils {
namespace {

// The adjacent literals join into one string, so each piece but the last must end in ';' or two
// entries would run together.
const char* kCertified =
    "M3215-*;M3216-*;P1387-*;P1388-*;P1465-*;P1467-*;P1468-*;P3265-*;P3267-*;P3268-*;Q1656-*;Q1686-*;Q1806-*;"
    "Q1808-*;Q3536-*;Q3628-*;P3277-*;Q1728-*;F9111-R Mk II;F9114-R Mk II;P3285-*;P3735-*;P3738-*;P3748-*;"
    "P4708-*;Q3548-*;Q3556-*;Q3558-*;Q3626-*;P1385-*;P1485-*;P1487-*;P1488-*;Q1726-*;Q1805-*;Q3546-*;P3275-*;"
    "P3288-*;P1475-*;P4707-*;Q3538-*;M4225-*;M4228-*;M3098-*;P1486-*;P3747-*;Q1800-*;XFQ1656-*;P3737-*;M4227-*;"
    "P3278-*;P3287-*;P4705-*";
// Holds both entry forms: a lone pattern that is its own minimum and maximum, and a range with two
// bounds.
const char* kSupported = "11.11.*;12.6.*-12.11.*";
const char* kOutdated = "12.0.*-12.9.*";

TEST(DeviceModelInList, Table) {
  struct Case {
    const char* list;
    const char* model;
    bool want;
  } cases[] = {
      {kCertified, "P3265-LVE", true},
      {kCertified, "P3265", true},
      {kCertified, "M3215-LVE", true},
      {kCertified, "F9111-R Mk II", true},
      {kCertified, "F9111-X", false},
      {kCertified, "F9111", false},  // the only entry names a variant
      {kCertified, "p3265-LVE", false},
      {kCertified, "P9999-LVE", false},
      {"P1387;P1387-LE", "P1387-LE", false},  // the bare entry ends the search
      {"P1387;P1387-LE", "P1387", true},
      {"P1387-LE;P1387", "P1387-LE", true},
      {"A-B-C", "A-B-C", true},  // the variant keeps further dashes
      {"", "P3265", false},
      {kCertified, "", false},
      {" P3265-*", "P3265", false},  // entries are not trimmed
  };
  // The streamed list and model tell which row failed, as all rows share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(DeviceModelInList(c.list, c.model), c.want) << c.list << " / " << c.model;
}

TEST(DeviceModelPrefixInList, Table) {
  // The model itself is not listed, but its first three characters, "P32", also begin "P3265-*".
  EXPECT_TRUE(DeviceModelPrefixInList(kCertified, "P3299-Z", 3));
  EXPECT_FALSE(DeviceModelPrefixInList(kCertified, "Z3299", 3));
  EXPECT_FALSE(DeviceModelPrefixInList(kCertified, "P3299-Z", 0));
  EXPECT_FALSE(DeviceModelPrefixInList("", "P3299-Z", 3));
  EXPECT_FALSE(DeviceModelPrefixInList("P3", "P3299", 3));  // entry shorter than n
  logger::Capture cap;
  // Two characters cannot fill a prefix of three, so the call warns and returns before it reads
  // the list.
  EXPECT_FALSE(DeviceModelPrefixInList(kCertified, "Q1", 3));
  EXPECT_NE(cap.Text().find("Device model is shorter than expected prefix length"), std::string::npos);
}

TEST(FirmwareInList, Table) {
  struct Case {
    const char* list;
    const char* version;
    bool want;
  } cases[] = {
      {kSupported, "11.11.73", true},  {kSupported, "12.6.0", true},   {kSupported, "12.10.5", true},
      {kSupported, "11.10.9", false},  {kSupported, "12.5.99", false}, {kSupported, "12.12.1", false},
      {kOutdated, "12.3.7", true},     {kOutdated, "12.10.1", false},
      // Components compare on their own: 9 is above the 2 of the maximum.
      {"11.5.0-12.2.0", "11.9.0", false},
      {"11.5.0-12.2.0", "12.1.0", false},  // 1 is below the 5 of the minimum
      {"11.5.0-12.9.9", "12.6.1", true},
      {"+12.0.0", "12.0.0", true},     // a sign is accepted
      {"12.x.*", "12.1.1", false},     // a component that does not parse
      {"12.6-12.11.*", "12.8.1", false},
      {"11.11.*;", "12.8.1", false},   // an empty entry never matches
      {"10.0.0-11.0.0-12.0.0;12.*.*", "12.8.1", true},  // a bad entry is skipped
  };
  // The row 12.10.1 against a maximum of 12.9.* shows that components compare as numbers: 10 is
  // above 9, while as text "10" would sort before "9" and pass.
  for (const auto& c : cases) EXPECT_EQ(FirmwareInList(c.list, c.version), c.want) << c.list << " / " << c.version;
}

// Each row breaks a different check. The row with the short maximum needs a version that passes
// the minimum first (12 >= 12, 8 >= 6), or the maximum would not be examined.
TEST(FirmwareInList, MalformedInputIsLogged) {
  struct Case {
    const char* list;
    const char* version;
    const char* line;
  } cases[] = {
      {kSupported, "12.10", "unrecognized firmware version, expected X.Y.Z"},
      {"12.6-12.11.*", "12.8.1", "ignoring bad config value for supported firmware min"},
      {"12.6.*-12.11", "12.8.1", "ignoring bad config value for supported firmware max"},
      {"1.0.0-2.0.0-3.0.0", "1.5.0", "ignoring bad config value for out of range firmware"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a line logged by one row from satisfying the next.
    logger::Capture cap;
    EXPECT_FALSE(FirmwareInList(c.list, c.version));
    EXPECT_NE(cap.Text().find(c.line), std::string::npos) << c.line << "\n" << cap.Text();
  }
}

}  // namespace
}  // namespace vexo::utils
