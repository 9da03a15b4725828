/*
 * Pins down the claim record's JSON form, the errors for bad input and the two ways of matching
 * the not-claimed sentinel. The JSON tests go through Parse and through ToJSON with
 * gojson::Marshal, so they cover the exact text as well as the values.
 */
#include "src/interface/claims/claims.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"

namespace vexo::claims {
namespace {

// The two matches differ on purpose: IsDeviceNotClaimed searches the chain for the payload, while
// Is compares text only.
TEST(DeviceNotClaimed, MatchesThroughWrapping) {
  const errors::Error err = NewDeviceNotClaimedError();
  EXPECT_EQ(err.What(), "device not claimed yet");
  // Two layers of %w, so the payload has to be found below the outermost cause.
  const errors::Error wrapped = Errorf("claim check: %w", Errorf("fetch: %w", err));
  EXPECT_TRUE(IsDeviceNotClaimed(wrapped));
  // A text that only says the same words is not the sentinel value...
  EXPECT_FALSE(IsDeviceNotClaimed(errors::Error::New("device not claimed yet")));
  EXPECT_FALSE(IsDeviceNotClaimed(Errorf("claim check: %v", err)));  // %v drops the cause
  EXPECT_FALSE(IsDeviceNotClaimed(errors::Error{}));
  // ...but the sentinel "is" any error whose text contains its text.
  EXPECT_TRUE(DeviceNotClaimedError{}.Is(errors::Error::New("registry: device not claimed yet (202)")));
  EXPECT_FALSE(DeviceNotClaimedError{}.Is(errors::Error::New("Device Not Claimed Yet")));
}

TEST(Claims, JSONKeepsKeyOrderZeroTimesAndOptionalEvent) {
  Claims c;
  c.ID = "42";
  c.OrgID = "7";
  c.Cluster = "eu<1>";
  EXPECT_EQ(gojson::Marshal(ToJSON(c)),
            "{\"guid\":\"42\",\"mac_address\":\"\",\"cluster\":\"eu\\u003c1\\u003e\",\"org_id\":\"7\","
            "\"location_id\":\"\",\"name\":\"\",\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"last_updated\":\"0001-01-01T00:00:00Z\"}");

  // Covers a fraction in a time, the zero time, a present event and an unknown key, which must be
  // ignored.
  auto parsed = Parse(R"({"guid":"42","org_id":"7","cluster":"c","created_at":"2024-03-01T10:00:00.5Z",
                          "last_updated":"0001-01-01T00:00:00Z","event":{"uuid":"u","action":"reset"},"extra":1})");
  ASSERT_TRUE(parsed) << parsed.error().What();
  ASSERT_TRUE(parsed->CreatedAt.has_value());
  EXPECT_FALSE(parsed->LastUpdated.has_value());
  ASSERT_TRUE(parsed->Event.has_value());
  EXPECT_EQ(parsed->Event->Action, "reset");
  // Writing the record and reading it again must give an equal one, including the unset
  // LastUpdated.
  auto again = Parse(gojson::Marshal(ToJSON(*parsed)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
  EXPECT_NE(gojson::Marshal(ToJSON(*parsed)).find("\"created_at\":\"2024-03-01T10:00:00.5Z\""), std::string::npos);
}

TEST(Claims, BadInputIsAnError) {
  struct Case {
    const char* text;
    // Null where the input must fail but the wording is left open, as for the time text
    // "yesterday".
    const char* err;
  };
  // The cases fail at different stages: "{" in the JSON parser, "[1]" at the check for an object,
  // the others while a member is read.
  const Case cases[] = {
      {R"({"guid": 42})", "json: cannot unmarshal number into Go struct field Claims.guid of type string"},
      {R"({"created_at": 5})", "json: cannot unmarshal number into Go struct field Claims.created_at of type time.Time"},
      {R"({"last_updated": "yesterday"})", nullptr},
      {R"({"name": "n", "event": 3})", "json: cannot unmarshal number into Go struct field Claims.event of type claims.EventAction"},
      {R"({"event": {"action": []}})", "json: cannot unmarshal array into Go struct field Claims.event.action of type string"},
      {"[1]", "json: cannot unmarshal array into Go value of type claims.Claims"},
      {"{", "invalid character in claims JSON"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    if (c.err) {
      EXPECT_EQ(parsed.error().What(), c.err) << c.text;
    }
  }
}

}  // namespace
}  // namespace vexo::claims
