/*
 * Runs the optics requests and channel providers against a camera rig with scripted lenses, and
 * the device link against scripted port probes. Most optics tests load a lens list with SetOptics,
 * call a provider obtained by channel index and key, then check the result and the log of requests
 * the camera received. The decoding test instead replaces the HTTP answer itself. The log grows
 * with each request, so a test that counts writes clears it after its preparing reads. The
 * device-link tests use a fake clock and probe to check caching, then a real loopback socket for
 * the default probe.
 */
#include "src/models/axis_capabilities/optics.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "src/models/axis_capabilities/camera_rig_test.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/providers.h"

namespace vexo::axis_capabilities {

namespace {

using fakes::Lens;

class Optics : public testing::CameraRig {
 protected:
  // A write whose lens waits are short.
  WriteData NewWriteData() {
    // Calls the base rig's version by its qualified name, since this method hides it. With a 1 ms
    // pause, even the case that uses up all 20 polls finishes quickly.
    WriteData w = CameraRig::NewWriteData();
    w.opticsPollPause = std::chrono::milliseconds(1);
    return w;
  }

  // Looks the provider up with at, so a key the channel does not have ends the test with an
  // exception instead of handing back a null pointer.
  std::shared_ptr<axis_capabilities::Provider> Provider(int64_t index, const std::string& key) {
    return getChannelCapabilityProviders(index, true).at(key);
  }
  // Picks the optics entries out of the shared request log, in the order they arrived, so that
  // parameter requests do not disturb the counts.
  std::vector<std::string> OpticsOps() {
    std::vector<std::string> out;
    for (auto& op : params_->Operations())
      if (op.rfind("optics ", 0) == 0) out.push_back(op);
    return out;
  }
};

// A provider is registered for a key whether or not the lens supports it; an unsupported one reads
// successfully with an empty Type. The cases fix the rules: the words are case-sensitive, zoom
// counts only with a maximum magnification above 1 (1 gives nothing, 1.5 gives magnification), and
// an index past the list means not offered, not an error.
TEST_F(Optics, WhichKeysALensOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    double maxMagnification;
    int64_t index;
    std::vector<std::string> present;
  } cases[] = {
      {"focus only", {"focus"}, 3, 0, {"focus_position", "trigger_autofocus"}},
      {"zoom at magnification 1", {"zoom"}, 1, 0, {}},
      {"zoom", {"zoom"}, 1.5, 0, {"magnification"}},
      {"ir cut filter", {"irCutFilter"}, 1, 0, {"ir_cut_filter"}},
      {"wrong case", {"Focus", "ZOOM"}, 3, 0, {}},
      {"index beyond the list", {"focus", "zoom", "irCutFilter"}, 3, 1, {}},
  };
  for (const auto& c : cases) {
    // The list holds one lens, so index 1 in the last case is already past its end.
    params_->SetOptics(std::vector<Lens>{Lens{.opticsId = "0", .maxMagnification = c.maxMagnification,
                                              .capabilities = c.words}});
    std::vector<std::string> got;
    // The keys are collected in the map's iteration order and compared as a list, so each case has
    // to name its keys in that same order.
    for (const auto& [key, p] : getChannelCapabilityProviders(c.index, true)) {
      if (key != "focus_position" && key != "magnification" && key != "trigger_autofocus" && key != "ir_cut_filter")
        continue;
      auto cap = p->Read(NewReadData());
      ASSERT_TRUE(cap) << c.name << " " << key << ": " << cap.error().What();
      if (!cap->Type.empty()) got.push_back(key);
    }
    EXPECT_EQ(got, c.present) << c.name;
  }
}

TEST_F(Optics, ReadFailures) {
  params_->SetOptics(std::vector<Lens>{Lens{.opticsId = "0", .maxMagnification = 1, .capabilities = {"zoom"}}});
  // Only the state request is made to fail; the capability list is still answered, so the error
  // has to come from the second step of the read.
  params_->FailOptics("getOptics", fakes::Answer::Text("busy", 503));
  auto mag = Provider(0, "magnification")->Read(NewReadData());
  ASSERT_FALSE(mag);  // the state is read before the magnification limit is looked at
  EXPECT_EQ(mag.error().What(), "unable to get optics info: error sending getOptics request: 503 : busy");

  // With no optics at all the camera answers 404 to the capability request, which is reported as
  // an error and not as a missing capability.
  params_->SetOptics(std::nullopt);
  auto none = Provider(0, "focus_position")->Read(NewReadData());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(),
            "unable to get optics capabilities: error sending getCapabilities request: 404 : 404 Not Found\n");

  // Read data carrying an empty list, and a state that lacks the channel's lens.
  ReadData rd = NewReadData();
  // Data placed in the read data is used instead of a request. An empty list is an error here,
  // unlike a list that is merely too short for the index.
  rd.opticsCapabilities = std::make_shared<const OpticsCapabilities>();
  auto empty = Provider(0, "focus_position")->Read(rd);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "no optics found in capabilities");
  OpticsCapabilities two;
  // The two documents disagree on purpose: the capabilities list two lenses and the state one.
  // Index 1 therefore passes the capability check and fails at the state lookup, which must report
  // it instead of reading past the end.
  two.optics = {{"0", 1, {"focus"}}, {"1", 1, {"focus"}}};
  OpticsInfo one;
  one.optics = {OpticsInfoEntry{.opticsId = "0"}};
  rd.opticsCapabilities = std::make_shared<const OpticsCapabilities>(two);
  rd.opticsInfo = std::make_shared<const OpticsInfo>(one);
  auto beyond = Provider(1, "focus_position")->Read(rd);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().What(), "unable to get optics info: optics index 1 is beyond the 1 optics of the optics state");
}

// The optics answers decode member by member; a member of the wrong kind fails
// the read with the decoder's text.
TEST_F(Optics, AnswersThatDoNotDecode) {
  // Each answer has one defect, so the expected text shows which member and which type the decoder
  // names. For a wrong element inside capabilities it names the element type, string, not the list
  // type. The last answer decodes without trouble and fails afterwards, because it lists no
  // optics.
  struct Case {
    const char* answer;
    std::string err;
  } cases[] = {
      {"{", "error during unmarshal: invalid JSON"},
      {R"("x")", "error during unmarshal: json: cannot unmarshal string into Go value of type struct"},
      {R"({"data":{"optics":[{"opticsId":0}]}})",
       "error during unmarshal: json: cannot unmarshal number into Go struct field opticsId of type string"},
      {R"({"data":{"optics":[{"opticsId":"0","maxMagnification":"2"}]}})",
       "error during unmarshal: json: cannot unmarshal string into Go struct field maxMagnification of type float64"},
      {R"({"data":{"optics":[{"opticsId":"0","capabilities":"focus"}]}})",
       "error during unmarshal: json: cannot unmarshal string into Go struct field capabilities of type []string"},
      {R"({"data":{"optics":[{"opticsId":"0","capabilities":["focus",1]}]}})",
       "error during unmarshal: json: cannot unmarshal number into Go struct field capabilities of type string"},
      {R"({"data":{"numberOfOptics":1.5,"optics":[{"opticsId":"0"}]}})",
       "error during unmarshal: json: cannot unmarshal number into Go struct field numberOfOptics of type int"},
      {R"({"data":{"optics":["0"]}})",
       "error during unmarshal: json: cannot unmarshal string into Go struct field optics of type struct"},
      {R"({"data":{}})", "no optics found"},
  };
  for (const auto& c : cases) {
    camera_->On("POST", "axis-cgi/opticscontrol.cgi", fakes::Answer::Json(c.answer));
    EXPECT_EQ(errors::ErrOf(getOpticsCapabilities(Context{}, *req_)).What(), c.err) << c.answer;
  }
  // The state answer goes through the same kind of member checks, here with a string where a bool
  // belongs.
  camera_->On("POST", "axis-cgi/opticscontrol.cgi",
              fakes::Answer::Json(R"({"data":{"optics":[{"opticsId":"0","focusMoving":"no"}]}})"));
  EXPECT_EQ(errors::ErrOf(getOpticsInfo(Context{}, *req_)).What(),
            "error during unmarshal: json: cannot unmarshal string into Go struct field focusMoving of type bool");
  // This answer omits members such as magnification and focusMoving; absent members do not fail
  // the read.
  camera_->On("POST", "axis-cgi/opticscontrol.cgi",
              fakes::Answer::Json(R"({"apiVersion":"1.1","data":{"numberOfOptics":1,"optics":[{"opticsId":"0",)"
                                  R"("focusPosition":0.25,"zoomMoving":true,"irCutFilterState":"auto"}]}})"));
  auto info = getOpticsInfo(Context{}, *req_);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->apiVersion, "1.1");
  EXPECT_EQ(info->numberOfOptics, 1);
  ASSERT_EQ(info->optics.size(), 1u);
  EXPECT_EQ(info->optics[0].focusPosition, 0.25);
  EXPECT_TRUE(info->optics[0].zoomMoving);
  EXPECT_EQ(info->optics[0].irCutFilterState, "auto");
}

// The request counts show where a write stops. A lens that moves for 3 polls needs 4 state
// requests, the fourth finding it still. One that never arrives gets a single set request and all
// 20 polls. A lens resting at 0.505 is 0.005 from the target 0.5, within the 0.01 tolerance, so
// one poll is enough. Text that is no number fails at parsing; NaN parses but cannot be encoded as
// JSON, so neither sends anything.
TEST_F(Optics, FocusWritesWaitForTheLens) {
  struct Case {
    const char* name;
    Lens lens;
    std::string value;
    std::string wantErr;  // "" for success
    size_t setRequests;
    size_t stateRequests;
  } cases[] = {
      {"reaches target after moving", Lens{.opticsId = "0", .capabilities = {"focus"}, .movingPolls = 3}, "0.5", "",
       1, 4},
      {"never reaches target", Lens{.opticsId = "0", .capabilities = {"focus"}, .reachesTarget = false}, "0.5",
       "waitForOpticsToStopMoving failed, optics are still moving or acceptance criteria did not pass", 1, 20},
      {"within 0.01", Lens{.opticsId = "0", .capabilities = {"focus"}, .focusPosition = 0.505, .reachesTarget = false},
       "0.5", "", 1, 1},
      {"no number", Lens{.opticsId = "0"}, "half",
       "unable to parse focus position from JSON request, error: strconv.ParseFloat: parsing \"half\": invalid syntax",
       0, 0},
      {"not a number", Lens{.opticsId = "0"}, "NaN",
       "unable to set focus position, error: unable to create request: encoding request payload failed: json: "
       "unsupported value: NaN",
       0, 0},
  };
  for (const auto& c : cases) {
    params_->SetOptics(std::vector<Lens>{c.lens});
    // Without this the counts would include the requests of earlier cases.
    params_->ClearOperations();
    auto r = Provider(0, "focus_position")->Write(NewWriteData(), c.value);
    EXPECT_EQ(errors::ErrOf(r).What(), c.wantErr) << c.name;
    size_t sets = 0, states = 0;
    for (const auto& op : OpticsOps()) {
      // Each comparison adds 0 or 1 to its counter.
      sets += op.rfind("optics setFocus", 0) == 0;
      states += op == "optics getOptics";
    }
    EXPECT_EQ(sets, c.setRequests) << c.name;
    EXPECT_EQ(states, c.stateRequests) << c.name;
  }
  // The position is sent as a JSON number in its shortest form, so 0.00001 goes out as 1e-05. The
  // set request must come first, before any state poll.
  params_->SetOptics(std::vector<Lens>{Lens{.opticsId = "0"}});
  params_->ClearOperations();
  ASSERT_TRUE(Provider(0, "focus_position")->Write(NewWriteData(), "0.00001"));
  EXPECT_EQ(OpticsOps().at(0), R"(optics setFocus {"optics":[{"opticsId":"0","position":1e-05}]})");
}

TEST_F(Optics, ZoomWritesTheMagnificationAndWaitsForTheLens) {
  params_->SetOptics(std::vector<Lens>{Lens{.opticsId = "0", .maxMagnification = 4, .capabilities = {"zoom"},
                                            .magnification = 1, .movingPolls = 2}});
  auto zoom = Provider(0, "magnification");
  ASSERT_TRUE(zoom->Read(NewReadData()));
  // Drops the requests of the read above, so that the front of the log is the write's own set
  // request.
  params_->ClearOperations();
  auto r = zoom->Write(NewWriteData(), "2.5");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_FALSE(OpticsOps().empty());
  EXPECT_EQ(OpticsOps().front(), R"(optics setMagnification {"optics":[{"magnification":2.5,"opticsId":"0"}]})");
  // A fresh read after the write must show the new magnification, formatted without trailing
  // zeros.
  auto after = zoom->Read(NewReadData());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->CurrentValue, "2.5");
}

TEST_F(Optics, AutofocusAndIRCutFilterWrites) {
  params_->SetOptics(std::vector<Lens>{Lens{.opticsId = "0", .capabilities = {"focus", "irCutFilter"}}});
  // Writing "false" still starts autofocus: the request itself is the trigger. The log holds
  // exactly one entry, so the write does not poll the lens afterwards.
  ASSERT_TRUE(Provider(0, "trigger_autofocus")->Write(NewWriteData(), "false"));
  EXPECT_EQ(OpticsOps(), (std::vector<std::string>{R"(optics performAutofocus {"optics":[{"opticsId":"0"}]})"}));

  // The same provider serves the read and the write, because ParamCGICapabilityProvider learns its
  // display names while reading. The write of "Off" must reach the camera as the parameter value
  // "no".
  auto ir = Provider(0, "ir_cut_filter");
  auto c = ir->Read(NewReadData());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AllowedValues.dump(), R"({"values":["Auto","On","Off"]})");
  ASSERT_TRUE(ir->Write(NewWriteData(), "Off"));
  EXPECT_EQ(params_->Value("root.ImageSource.I0.DayNight.IrCutFilter"), "no");
  EXPECT_TRUE(ir->VerifyAfterWrite());
}

TEST(OpticsNumbers, Formats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0.5, "0.5"},       {1, "1"},          {0.1234567, "0.1234567"}, {0.00001, "1e-05"},
               {2500000, "2.5e+06"}, {0.0001, "0.0001"}, {123456, "123456"}};
  for (const auto& c : cases) EXPECT_EQ(FormatOpticsValue(c.v), c.want) << c.v;
}

TEST(DeviceLink, SchemeAndProbes) {
  std::map<std::string, int> calls;
  std::map<std::string, bool> answers;
  // The options capture this variable by reference, so adding to it later moves the time that the
  // probes see.
  auto now = portProbe::Clock::now();
  const WebServerProbes::Options asked{.probe =
                                           [&](const std::string& a) {
                                             ++calls[a];
                                             return answers[a];
                                           },
                                       .now = [&] { return now; }};
  // The link's scheme depends on the https switch and port 443. HTTPS-only means that 443 answers
  // and 80 does not, whatever the switch says, so the first row gives an http link and still true.
  // When 443 is silent the answer is already false and port 80 is not asked.
  struct Case {
    const char* name;
    bool https;
    bool p443, p80;
    const char* scheme;
    bool httpsOnly;
    int calls80;
  } cases[] = {
      {"https support off", false, true, false, "http", true, 1},
      {"only 443", true, true, false, "https", true, 1},
      {"both", true, true, true, "https", false, 1},
      {"none: port 80 never asked", true, false, true, "http", false, 0},
  };
  for (const auto& c : cases) {
    // New probes for each case start with an empty cache. The provider and the direct questions
    // below share them, so the link's answer for 443 is reused.
    auto probes = std::make_shared<WebServerProbes>(asked);
    calls.clear();
    answers = {{"localhost:443", c.p443}, {"localhost:80", c.p80}};
    auto cap = DeviceLinkTemplateProvider(c.https, probes).Read(ReadData{});
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->CurrentValue, std::string(c.scheme) + "://{{IP_ADDRESS}}/local/vexo_edge_poc/index.html") << c.name;
    EXPECT_TRUE(cap->ReadOnly);
    // With https support off the link needs no probe at all; the first question about 443 then
    // comes from the next check.
    EXPECT_EQ(calls["localhost:443"], c.https ? 1 : 0) << c.name;
    EXPECT_EQ(probes->CameraWebServerIsHTTPSOnly(), c.httpsOnly) << c.name;
    EXPECT_EQ(calls["localhost:80"], c.calls80) << c.name;
    // Cached: asking again makes no further probe.
    EXPECT_EQ(probes->CameraWebServerIsHTTPSOnly(), c.httpsOnly);
    EXPECT_EQ(calls["localhost:443"], 1) << c.name;
  }
  // A port that starts answering is seen only when the cached answer expires,
  // five minutes after it was probed.
  WebServerProbes probes(asked);
  calls.clear();
  // Port 80 is not listed, so the map lookup yields false for it; once 443 answers, the server
  // counts as HTTPS-only.
  answers = {{"localhost:443", false}};
  EXPECT_FALSE(probes.CameraWebServerIsHTTPSOnly());
  answers["localhost:443"] = true;
  // At 299 seconds the old answer still holds; one second more makes it exactly 300, and the port
  // is probed again.
  now += std::chrono::seconds(299);
  EXPECT_FALSE(probes.CameraWebServerIsHTTPSOnly());
  EXPECT_EQ(calls["localhost:443"], 1);
  now += std::chrono::seconds(1);
  EXPECT_TRUE(probes.CameraWebServerIsHTTPSOnly());
  EXPECT_EQ(calls["localhost:443"], 2);
}

TEST(DeviceLink, DefaultProbeConnects) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the address leaves the port at 0, which lets the system choose a free one; getsockname
  // then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough for a connection to succeed, because the kernel completes the handshake
  // without an accept call.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(defaultPortProbe(addr));
  // Once the listener is closed, connecting to the same port must fail, which shows that the probe
  // reports real state.
  close(fd);
  EXPECT_FALSE(defaultPortProbe(addr));
}

}  // namespace
}  // namespace vexo::axis_capabilities
