/*
 * Tests the recording queries, the decoding of answers and the error texts. The Rig tests send
 * real lookups through req_ to a simulated camera, whose request log shows the query that arrived
 * and whose recordings or failures are set through config_. One test feeds XML straight to
 * DecodeRecordings, and the last runs against the complete set of onboarding doubles to check that
 * rules and channels match.
 */
#include "src/infrastructure/recordings/recordings.h"

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/support/rigs/camera_requester.h"
#include "tests/support/rigs/camera_rig.h"

namespace vexo::recordings {
namespace {

using Rig = rigs::CameraRig;

TEST_F(Rig, RecordingQueriesCarryTheirParametersInKeyOrder) {
  struct Case {
    std::string name;
    std::function<errors::Result<Recording>()> call;
    // Compared with the raw query text, so the parameters stand in key order here, not in the
    // order toQuery adds them.
    std::string query;
  };
  const Context ctx = Context::Background();
  // The table covers the defaults, fields left out when empty or zero, and the order of options.
  // In the negative case "descending" replaces the earlier "ascending", while -1 is sent
  // unchanged.
  const std::vector<Case> cases = {
      {"no option", [&] { return GetRecording(ctx, *req_); }, "listentity=recording&maxnumberofresults=1&recordingid=all"},
      {"newest", [&] { return GetNewestRecording(ctx, *req_); },
       "listentity=recording&maxnumberofresults=1&recordingid=all&sortorder=descending"},
      {"oldest of a source", [&] { return GetOldestRecording(ctx, *req_, "2"); },
       "listentity=recording&maxnumberofresults=1&recordingid=all&sortorder=ascending&source=2"},
      {"oldest, no source", [&] { return GetOldestRecording(ctx, *req_, ""); },
       "listentity=recording&maxnumberofresults=1&recordingid=all&sortorder=ascending"},
      {"no limit, rule", [&] { return GetRecording(ctx, *req_, {WithMaxResults(0), WithEventId("VELMORA-RECORD-always")}); },
       "eventid=VELMORA-RECORD-always&listentity=recording&recordingid=all"},
      {"negative limit, later wins",
       [&] { return GetRecording(ctx, *req_, {WithSortOrder("ascending"), WithMaxResults(-1), WithSortOrder("descending")}); },
       "listentity=recording&maxnumberofresults=-1&recordingid=all&sortorder=descending"},
      // What the readers ask of the shared source.
      {"newest of a rule", [&] { return Camera()->NewestOfRule(ctx, *req_, "VELMORA-RECORD-I1"); },
       "eventid=VELMORA-RECORD-I1&listentity=recording&maxnumberofresults=1&recordingid=all&sortorder=descending"},
      {"listing of a rule",
       [&]() -> errors::Result<Recording> {
         // OfRule returns a list, so its first entry, or an empty record, is taken to fit the
         // common signature of the cases.
         auto list = Camera()->OfRule(ctx, *req_, "VELMORA-RECORD-I0", "descending", 5);
         if (!list) return errors::Fail(list.error());
         return list->empty() ? Recording{} : list->front();
       },
       "eventid=VELMORA-RECORD-I0&listentity=recording&maxnumberofresults=5&recordingid=all&sortorder=descending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log first makes sure the entry found below belongs to this case and not to the
    // one before.
    cam_.Log().Clear();
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().What();
    // This test sets no recordings, so a lookup without a match must succeed with the empty
    // record.
    EXPECT_TRUE(r->Empty());
    auto log = cam_.Log().Find("GET", "/axis-cgi/record/list.cgi");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().raw_query, c.query);
  }
}

TEST_F(Rig, NewestAndOldestAreFoundAndTimesConverted) {
  // r2 starts at 12:00 with an offset of +02:00, which is 10:00 UTC, and has no stop time. r3 is
  // the oldest of the three but belongs to source 2.
  config_.streams.SetRecordings({
      {"r1", "2024-03-01T10:00:00Z", "2024-03-01T11:00:00.1239Z", "VELMORA-RECORD-always", "completed", "1"},
      {"r2", "2024-03-02T12:00:00+02:00", "", "VELMORA-RECORD-always", "recording", "1", "25", "1280x720", "1280", "720"},
      {"r3", "2024-02-01T00:00:00Z", "2024-02-01T01:00:00Z", "VELMORA-RECORD-always-2", "completed", "2"},
  });
  auto newest = GetNewestRecording(Context::Background(), *req_);
  ASSERT_TRUE(newest) << newest.error().What();
  // r2 wins: 10:00 UTC on 2 March is 1709373600000, and its missing stop time reads as 0.
  EXPECT_EQ(*newest, (Recording{1709373600000, 0, "recording", "25", "1280x720", "1280", "720", "1"}));

  // The source filter matters here: without it r3 from February would be the oldest, with it the
  // answer is r1.
  auto oldest = GetOldestRecording(Context::Background(), *req_, "1");
  ASSERT_TRUE(oldest) << oldest.error().What();
  EXPECT_EQ(oldest->StartTime, 1709287200000);
  EXPECT_EQ(oldest->EndTime, 1709290800123);  // the fraction's part below the millisecond dropped
  EXPECT_EQ(oldest->Status, "completed");

  // Zero lifts the default limit of 1; with the default the query would ask for a single
  // recording.
  auto all = GetRecordings(Context::Background(), *req_, {WithMaxResults(0)});
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ(all->Recordings.size(), 3u);
  // Even with an unlimited list GetRecording returns just the front entry, which in ascending
  // order is r3.
  auto first = GetRecording(Context::Background(), *req_, {WithSortOrder("ascending"), WithMaxResults(0)});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Source, "2");  // the first of the whole list
}

// The middle recording has an unreadable stop time and the last has none at all. The first must be
// dropped and the second kept, and the good entry after the bad one shows that decoding goes on.
TEST(DecodeRecordings, BadTimesDropOnlyTheirRecording) {
  const char* xml =
      "<root xmlns:xsi=\"x\"><recordings totalnumberofrecordings=\"3\" numberofrecordings=\"3\">"
      "<recording starttime=\"2024-01-01T00:00:00Z\" stoptime=\"2024-01-01T00:00:01Z\" source=\"1\"><video/></recording>"
      "<recording starttime=\"2024-01-01T00:00:00Z\" stoptime=\"yesterday\" source=\"2\"><video/></recording>"
      "<recording starttime=\"2024-01-01T01:00:00Z\" source=\"3\"><video framerate=\"10\"/></recording>"
      "</recordings></root>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml));
  auto info = DecodeRecordings(doc.document_element());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Recordings.size(), 2u);
  EXPECT_EQ(info->Recordings[0].Source, "1");
  // One second after the start of 2024 in UTC, in milliseconds.
  EXPECT_EQ(info->Recordings[0].EndTime, 1704067201000);
  EXPECT_EQ(info->Recordings[1].Source, "3");
  EXPECT_EQ(info->Recordings[1].EndTime, 0);
  EXPECT_EQ(info->Recordings[1].FrameRate, "10");

  pugi::xml_document other;
  // A well-formed document with another root element must fail, not decode to an empty list.
  ASSERT_TRUE(other.load_string("<list/>"));
  EXPECT_FALSE(DecodeRecordings(other.document_element()));
}

TEST_F(Rig, FailedListingsJoinTheCauseAndTheCode) {
  struct Case {
    std::string name;
    fakes::Answer answer;
    std::string error;
  };
  // The 404 and wrong-root cases expect the cause twice, bare and then with the code. The 202 case
  // starts directly with the coded message, because a success status brings no cause to put before
  // it.
  const std::vector<Case> cases = {
      {"not found", fakes::Answer::Text("no such page", 404),
       "404 : no such page\nfailed to get recordings info via Vapix API [Code=404]: 404 : no such page"},
      {"garbage", fakes::Answer::Xml("<root><recordings>"),
       "decoding xml response payload failed: "},
      {"other root", fakes::Answer::Xml("<list/>"),
       "decoding xml response payload failed: expected element type <root> but have <list>\n"
       "failed to get recordings info via Vapix API [Code=200]: decoding xml response payload failed: expected element "
       "type <root> but have <list>"},
      {"success but not 200", fakes::Answer::Xml("<root/>", 202), "failed to get recordings info via Vapix API [Code=202]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.streams.FailWith(fakes::CameraStreams::kRecordList, c.answer);
    auto r = GetNewestRecording(Context::Background(), *req_);
    ASSERT_FALSE(r);
    // Only the beginning is compared, so an expected text may stop early, as the garbage case does
    // after the decoding prefix.
    EXPECT_EQ(r.error().What().substr(0, c.error.size()), c.error);
    // The plural lookup uses the same request and must fail on the same answer.
    auto all = GetRecordings(Context::Background(), *req_);
    ASSERT_FALSE(all);
  }
}

// The whole camera of the doubles (as the local run uses it) has two image
// sources and a recording rule for each; each rule's recordings name its own
// source, as the status page's list shows them.
TEST(RecordingsOfTheDoubles, EachRecordingRuleRecordsItsOwnChannel) {
  fakes::OnboardingDoubles doubles;
  ASSERT_TRUE(doubles.Start());
  auto req = rigs::CameraRequester(doubles.CameraURL(),
                                   {.timeout = std::chrono::seconds(5), .user = "root",
                                    .password = fakes::OnboardingDoubles::Options{}.initial_password});
  // Each rule is paired with the camera number its recordings must name.
  const std::pair<std::string, std::string> rules[] = {{"VELMORA-RECORD-always", "1"},
                                                       {"VELMORA-RECORD-always-2", "2"}};
  for (const auto& [rule, channel] : rules) {
    auto listed = Camera()->OfRule(Context::Background(), *req, rule, "descending", 5);
    ASSERT_TRUE(listed) << listed.error().What();
    // The query allows up to five, so exactly one result shows that the rule did not also pick up
    // the other channel's recording.
    ASSERT_EQ(listed->size(), 1u) << rule;
    EXPECT_EQ(listed->front().Source, channel) << rule;
    EXPECT_EQ(listed->front().Status, "recording") << rule;
  }
  doubles.Stop();
}

}  // namespace
}  // namespace vexo::recordings
