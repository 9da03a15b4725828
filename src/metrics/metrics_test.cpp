/*
 * Checks the series that Metrics produces by comparing whole names and the whole exposition text,
 * so that label order, separators, escaping and sorting are pinned along with the values. Each
 * fixture test works on its own registry and so starts without series. The cases follow the ways a
 * series can change: counted up, replaced under a new name, removed, or kept at zero.
 */
#include "src/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MetricsTest : public ::testing::Test {
 protected:
  // Declared before m, which keeps a reference to it, so it is built first and destroyed last.
  Registry reg;
  Metrics m{reg};
  void SetUp() override { ASSERT_TRUE(m.InitMetrics()); }

  // Lists the default set only, whereas Exposition writes the whole registry; the lower-frequency
  // test relies on the difference.
  std::vector<std::string> Names() { return reg.Default().ListMetricNames(); }
  std::string Exposition() {
    std::string out;
    reg.WritePrometheus(out, false);
    return out;
  }
};

// The first call has no device id yet, so it leaves "not_set" in both the map and the name. That
// series keeps it after InitDeviceId, while the later calls carry "dev-1" or the id they were
// given.
TEST_F(MetricsTest, ResourceSeriesCompleteTheLabelsInPlace) {
  Labels labels{{"resource_type", "axis_object_analytics_scenario"}, {"resource_action", "apply"}};
  m.RecordAttempt(labels);
  EXPECT_EQ(labels.at("device_id"), "not_set");
  EXPECT_EQ(labels.at("channel_id"), "");
  m.InitDeviceId("dev-1");
  // The key "ignored" is not in the label order, so it must not show up in the name; the quote in
  // error_type must come out escaped.
  m.RecordFailure({{"resource_type", "t"}, {"resource_action", "apply"}, {"channel_id", "c"}, {"error_type", "x\"y"},
                   {"ignored", "z"}});
  m.RecordSuccess({{"device_id", "given"}, {"resource_type", "t"}, {"resource_action", "apply"}});
  // 30 ms lies between the bounds 0.025 and 0.05. The buckets are cumulative, so those up to 0.025
  // stay at 0 and those from 0.05 on show 1, while the sum is 0.03.
  m.ObserveDuration({{"resource_type", "t"}, {"resource_action", "apply"}}, std::chrono::milliseconds(30));
  EXPECT_EQ(Exposition(),
            "k3k_resource_action_attempts_total{device_id=\"not_set\",channel_id=\"\","
            "resource_type=\"axis_object_analytics_scenario\",resource_action=\"apply\",error_type=\"\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"0.005\"} 0\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"0.01\"} 0\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"0.025\"} 0\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"0.05\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"0.1\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"0.25\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"0.5\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"1\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"2.5\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"5\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"10\"} 1\n"
            "k3k_resource_action_duration_seconds_bucket{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\",le=\"+Inf\"} 1\n"
            "k3k_resource_action_duration_seconds_sum{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\"} 0.03\n"
            "k3k_resource_action_duration_seconds_count{device_id=\"dev-1\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\"} 1\n"
            "k3k_resource_action_failures_total{device_id=\"dev-1\",channel_id=\"c\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"x\\\"y\"} 1\n"
            "k3k_resource_action_success_total{device_id=\"given\",channel_id=\"\",resource_type=\"t\","
            "resource_action=\"apply\",error_type=\"\"} 1\n");
}

// Repeating a call with the same labels raises one counter to 2. The name holds a single
// backslash, which the exposition doubles. The restart series take the device id from Metrics, the
// secrets series from the argument, which is why "not_set" and "d1" stand side by side.
TEST_F(MetricsTest, CountersOfRestartsAndSecrets) {
  m.RecordACAPRestartAttempt("app\\one", "died");
  m.RecordACAPRestartAttempt("app\\one", "died");
  m.RecordACAPRestart("app\\one", "died");
  m.RecordACAPRestartFailure("b", "update");
  m.UpdateSecretsCreationHTTPStatus("d1", "root", 201);
  m.UpdateSecretsRetrievalHTTPStatus("d1", "root", 500);
  m.IncrementRotationError("d1", "root");
  m.IncrementRotationError("d1", "root");
  EXPECT_EQ(Exposition(),
            "k3k_acap_restart_attempts_total{device_id=\"not_set\",name=\"app\\\\one\",reason=\"died\"} 2\n"
            "k3k_acap_restart_failures_total{device_id=\"not_set\",name=\"b\",reason=\"update\"} 1\n"
            "k3k_acap_restart_success_total{device_id=\"not_set\",name=\"app\\\\one\",reason=\"died\"} 1\n"
            "k3k_secrets_creation_response_status{device_id=\"d1\",user=\"root\",status_code=\"201\"} 1\n"
            "k3k_secrets_retrieval_response_status{device_id=\"d1\",user=\"root\",status_code=\"500\"} 1\n"
            "k3k_secrets_rotation_errors{device_id=\"d1\",user=\"root\"} 2\n");
}

TEST_F(MetricsTest, ServiceSeriesFollowVersionsAndRemovals) {
  m.UpdateServiceMetrics("d", {{"cam\"app", "1.0", "acap", 1}, {"other", "2.0", "acap", 2}});
  // Two services give four series, a status and a version each, listed by name and not in the
  // order they were made.
  EXPECT_THAT(Names(), ElementsAre("k3k_service_status{device_id=\"d\", name=\"cam\\\"app\", type=\"acap\"}",
                                   "k3k_service_status{device_id=\"d\", name=\"other\", type=\"acap\"}",
                                   "k3k_service_version{device_id=\"d\", name=\"cam\\\"app\", version=\"1.0\", type=\"acap\"}",
                                   "k3k_service_version{device_id=\"d\", name=\"other\", version=\"2.0\", type=\"acap\"}"));
  // A new version replaces the version series (with the device id given now); the
  // status series stays; a missing service loses both.
  m.UpdateServiceMetrics("e", {{"cam\"app", "1.1", "acap", 2}});
  // The device id differs between the two remaining series: the status series was made with "d"
  // and is kept, the version series was made again with "e".
  EXPECT_THAT(Names(), ElementsAre("k3k_service_status{device_id=\"d\", name=\"cam\\\"app\", type=\"acap\"}",
                                   "k3k_service_version{device_id=\"e\", name=\"cam\\\"app\", version=\"1.1\", type=\"acap\"}"));
  EXPECT_NE(Exposition().find("k3k_service_status{device_id=\"d\", name=\"cam\\\"app\", type=\"acap\"} 2\n"),
            std::string::npos);
  // An empty list means that no service is left, so the last two series go as well.
  m.UpdateServiceMetrics("e", {});
  EXPECT_THAT(Names(), IsEmpty());
}

TEST_F(MetricsTest, OneDeviceInfoSeries) {
  // The line feed in the soc value has to appear as a backslash and an n, since a raw one would
  // break the series over two lines.
  const std::string ok =
      "k3k_device_info{device_id=\"d\", firmware_version=\"12.1\", device_model=\"P3265\", product_type=\"Camera\", "
      "architecture=\"aarch64\", soc=\"s\\nx\", sd_disk_status=\"OK\", sd_disk_filesystem=\"ext4\", "
      "sd_disk_encrypted=\"false\"}";
  m.UpdateDeviceInfoMetrics("d", "12.1", "P3265", "Camera", "aarch64", "s\nx", "OK", "ext4", "false");
  // The same values again must neither add a series nor rename the first.
  m.UpdateDeviceInfoMetrics("d", "12.1", "P3265", "Camera", "aarch64", "s\nx", "OK", "ext4", "false");
  EXPECT_THAT(Names(), ElementsAre(ok));
  // Only the card's status differs, yet that gives a new name; the count of one shows that the old
  // series was removed.
  m.UpdateDeviceInfoMetrics("d", "12.1", "P3265", "Camera", "aarch64", "s\nx", "disconnected", "ext4", "false");
  ASSERT_EQ(Names().size(), 1u);
  EXPECT_NE(Names()[0].find("sd_disk_status=\"disconnected\""), std::string::npos);
  EXPECT_NE(Exposition().find("} 1\n"), std::string::npos);
}

// The second update has no HLS stream, so that kind must fall to 0 and stay listed, RTSP goes from
// 2 to 1, and the total from 3 to 1.
TEST_F(MetricsTest, StreamKindsStayWithZero) {
  StreamInfo rtsp{"out", "video", "video/h264", "playing", "rtsp", "tcp"};
  StreamInfo hls{"out", "video", "video/h264", "playing", "hls", "tcp"};
  m.UpdateActiveStreams({rtsp, rtsp, hls});
  m.InitDeviceId("late");  // series made earlier keep their device id
  m.UpdateActiveStreams({rtsp});
  EXPECT_EQ(Exposition(),
            "k3k_device_active_streams{device_id=\"not_set\"} 1\n"
            "k3k_device_streams_by_type{device_id=\"not_set\",direction=\"out\",media=\"video\",mime=\"video/h264\","
            "state=\"playing\",stream_protocol=\"hls\",transport=\"tcp\"} 0\n"
            "k3k_device_streams_by_type{device_id=\"not_set\",direction=\"out\",media=\"video\",mime=\"video/h264\","
            "state=\"playing\",stream_protocol=\"rtsp\",transport=\"tcp\"} 1\n");
}

// Each second call has other labels than the first, and only its series may remain. Event rules
// and card information share a set but do not replace each other, since they belong to different
// metrics.
TEST_F(MetricsTest, LowerFrequencySeriesAreReplaced) {
  auto lf = m.NewLowerFrequencyMetrics();
  lf->UpdateEventRules(3, 2, 1, 1);
  lf->UpdateEventRules(4, 2, 1, 0);
  CardInfo card{"mmcblk0", "0x00001b", "0x534d", "EB1QT", "SD", "0x1", "02/2023", "0x0", "0x0", true, "write \"back\""};
  lf->UpdateSDCardInfo(card);
  card.Serial = "0x2";
  lf->UpdateSDCardInfo(card);
  EXPECT_EQ(Exposition(),
            "k3k_device_event_rules_info{total=\"4\",total_enabled=\"2\",record_to_sd=\"1\",record_to_sd_enabled=\"0\"} 1\n"
            "k3k_mmc_card_info{device=\"mmcblk0\",manfid=\"0x00001b\",oemid=\"0x534d\",name=\"EB1QT\",type=\"SD\","
            "serial=\"0x2\",date=\"02/2023\",fwrev=\"0x0\",hwrev=\"0x0\",read_only=\"true\","
            "write_cache=\"write \\\"back\\\"\"} 1\n");
  EXPECT_THAT(Names(), IsEmpty()) << "the lower-frequency set is separate";
}

TEST(SanitizeLabel, EscapesInOrder) {
  EXPECT_EQ(sanitizeLabel("plain value 1.0"), "plain value 1.0");
  // The backslash becomes two and the quote gets one of its own, so three backslashes stand before
  // the quote in the result. Line feed and carriage return become the letters n and r after a
  // backslash.
  EXPECT_EQ(sanitizeLabel("a\\\"b\nc\rd"), "a\\\\\\\"b\\nc\\rd");
}

}  // namespace
}  // namespace vexo::metrics
