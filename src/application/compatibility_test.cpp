// The compatibility report: each check's ratings on fixture readers, and the log
// lines of whole runs for a certified and an uncertified camera (the SD check
// against the camera double).
#include "src/application/compatibility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "lib/platform/format/timefmt.h"
#include "src/application/device_users.h"
#include "src/application/wiring.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/support/rigs/recordings_source.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_disks.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_users.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::application {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using capabilities::Capability;
using nlohmann::ordered_json;

// The test's own unit, used for readings on both sides of the limits in the checker.
constexpr uint64_t MiB = 1024 * 1024;

// Serves one document from each of its read calls. The tests share the object with the checker and
// replace doc between runs, so the next Check sees the new document without a new manager.
class FakeCaps : public capabilities::Manager {
 public:
  capabilities::DeviceCapabilityRequest doc;
  errors::Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override { return doc; }
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override { return doc; }
  std::vector<std::string> GetInternalCameraIDs(const Context&) override { return {}; }
  errors::Result<capabilities::DeviceCapabilityRequest> Read(const Context&, const std::string&) override { return doc; }
  errors::Result<void> ReadAll(const Context&) override { return errors::Ok(); }
  // Accepts a write without storing it; doc changes only when a test assigns it.
  errors::Result<capabilities::WriteResult> Write(const Context&, const capabilities::DeviceCapabilityRequest&) override {
    return capabilities::WriteResult{};
  }
};

// Knows APIs only by id. HasAPI answers from the given set, while the full list stays empty and
// GetAPI finds nothing, so a check that used either of those would see no API at all.
class FakeDiscovery : public apidiscovery::Discovery {
 public:
  explicit FakeDiscovery(std::set<std::string> ids) : ids_(std::move(ids)) {}
  const std::vector<apidiscovery::DiscoveredAPI>& AllAPIs() const override { return all_; }
  std::optional<apidiscovery::DiscoveredAPI> GetAPI(const std::string&) const override { return std::nullopt; }
  bool HasAPI(const std::string& id) const override { return ids_.count(id) > 0; }

 private:
  std::set<std::string> ids_;
  std::vector<apidiscovery::DiscoveredAPI> all_;
};

// The allowed values go through the same ToJSON as the other kinds, so the checker's shape tests
// run on the real encoding and not on JSON written by hand.
Capability Resolutions(std::vector<std::string> values) {
  Capability c;
  c.Type = capabilities::TypeStringList;
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{std::move(values)});
  return c;
}
// Both bounds are inclusive in the checker: FrameRates(1, 30) holds the required 10,
// FrameRates(12, 30) does not.
Capability FrameRates(int64_t min, int64_t max) {
  Capability c;
  c.Type = capabilities::TypeIntRange;
  c.AllowedValues = capabilities::ToJSON(capabilities::IntRangeAllowedValues{min, max});
  return c;
}
capabilities::Channel Chan(std::string name, capabilities::CapabilityMap caps) {
  capabilities::Channel ch;
  ch.Name = std::move(name);
  ch.Capabilities = std::move(caps);
  return ch;
}
// The baseline that rates green; other cases change one part of it. 1920x1080 stands second in the
// list on purpose of position: any entry may satisfy the check.
capabilities::DeviceCapabilityRequest GoodDoc() {
  capabilities::DeviceCapabilityRequest d;
  // One entry is enough, since the checker asks only whether the device part is empty, not what it
  // holds.
  d.Device["device_recording_retention"] = Capability{false, "", "7", capabilities::TypeStringValue, nullptr};
  d.Channels = {Chan("I0", {{"recording_resolution", Resolutions({"2688x1512", "1920x1080", "1280x720"})},
                            {"recording_fps", FrameRates(1, 30)}})};
  return d;
}

// Fills just the three properties that the checker copies. The product number serves as the model
// and the version as the firmware.
utils::BasicDeviceInformation Info(std::string arch, std::string model, std::string firmware) {
  utils::BasicDeviceInformation i;
  i.Data.propertyList.Architecture = std::move(arch);
  i.Data.propertyList.ProdNbr = std::move(model);
  i.Data.propertyList.Version = std::move(firmware);
  return i;
}

// Holds passing readings that a test changes before it runs a checker. The readers installed by
// Checker look at these fields when the check runs, so assigning flash_, memory_ or synced_ is
// enough to steer the next run. The SD check has no replacement reader and goes through req_ to
// the camera double.
class CompatibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double has to be running before its URL is taken below. The ASSERT ends the set-up if it
    // is not, so no requester is made for a camera that never started.
    ASSERT_TRUE(cam_.Start());
    // The account must match the user and password given to the requester on the next line, or its
    // requests would not be authorised.
    cam_.AddDigestUser("root", "pw");
    req_ = rigs::CameraRequester(cam_.URL(), {.timeout = 5s, .user = "root", .password = "pw"});
    caps_->doc = GoodDoc();
    // Taken from the checker's own list, so an API added there does not turn the baseline red.
    std::set<std::string> all(RequiredAPIs().begin(), RequiredAPIs().end());
    discovery_ = std::make_shared<FakeDiscovery>(all);
  }
  // A checker whose every reader passes unless an option says otherwise.
  std::shared_ptr<compatibilityChecker> Checker(const utils::BasicDeviceInformation& info,
                                                std::vector<CompatibilityOption> extra = {}) {
    // The passing readers form the first option and the extras are appended after it. Options
    // apply in order, so a case can override any single reader and keep the rest.
    std::vector<CompatibilityOption> opts = {[this](compatibilityChecker& c) {
      // The lists come from the default configuration, which ties the model and firmware cases to
      // what the agent ships as defaults.
      const config::Config d = config::Defaults();
      c.supportedFirmware = d.SupportedFirmwareVersions;
      c.outdatedFirmware = d.OutdatedFirmwareVersions;
      c.certifiedModels = d.CertifiedDeviceModels;
      // Set by hand so that a current firmware can reach green whatever the requester reports;
      // DeviceFacts turns it off to see yellow.
      c.dynamicCreds = true;
      // Captures the fixture and not a copy of the reading, so a value assigned after the checker
      // was made still counts. The checker must not outlive the fixture.
      c.getFlashInfo = [this] { return flash_; };
      c.getMemoryInfo = [this] { return memory_; };
      // The wanted application comes second, so the check has to search past another one to find
      // it.
      c.getAcapServices = [](const Context&, Requester&) -> errors::Result<std::vector<AcapService>> {
        return std::vector<AcapService>{{"Other App", "1.0"}, {"AXIS Object Analytics", "1.2.3"}};
      };
      // An empty list of recordings is a success: the check asks whether the list can be read, not
      // whether it holds something.
      c.recordings = std::make_shared<recordings::FakeSource>(
          [](const Context&, const recordings::Options&) -> errors::Result<std::vector<recordings::Recording>> {
            return std::vector<recordings::Recording>{};
          });
      c.getActionRules = [](const Context&, Requester&) { return errors::Result<void>(errors::Ok()); };
      c.readVersion = [] { return std::string("2.4.0"); };
    }};
    for (auto& o : extra) opts.push_back(std::move(o));
    // The address of info is used only while the checker is being built, so callers may pass a
    // temporary such as Info(...).
    return NewCompatibilityChecker(
        Context::Background(), req_, caps_, [this] { return synced_; }, &info, discovery_, std::move(opts));
  }
  // The one check of that name in a run.
  CompatibilityCheckResult Run(const std::string& name, const utils::BasicDeviceInformation& info,
                               std::vector<CompatibilityOption> extra = {}) {
    // The loop refers to a member of the returned report, which keeps that whole temporary alive
    // until the loop ends. The checker itself may already be gone, as the report holds its own
    // copies.
    for (const auto& c : Checker(info, std::move(extra))->Check().Checks) {
      if (c.Name == name) return c;
    }
    // A misspelt check name fails the test here; the empty result then only lets the caller's
    // comparisons go on.
    ADD_FAILURE() << "no check " << name;
    return {};
  }

  fakes::CameraDouble cam_;
  // Built from cam_, so it has to be declared after it: members are initialised in order of
  // declaration.
  fakes::CameraDisks disks_{cam_};
  std::shared_ptr<requester::Requester> req_;
  std::shared_ptr<FakeCaps> caps_ = std::make_shared<FakeCaps>();
  std::shared_ptr<const apidiscovery::Discovery> discovery_;
  // The second number is the total that gets rated, and 200 MiB on ubifs is above the 130 MiB
  // needed for green.
  errors::Result<flash::FlashInfo> flash_ = flash::FlashInfo{100 * MiB, 200 * MiB, "ubifs"};
  // Rated by its total of 1024 MiB, which the report prints as "1.00 GB".
  errors::Result<memory::MemoryInfo> memory_ = memory::MemoryInfo{300 * MiB, 1024 * MiB};
  // The user-sync callback returns this value on each call, so a test can set it to false or to an
  // error.
  errors::Result<bool> synced_ = true;
  const utils::BasicDeviceInformation certified_ = Info("aarch64", "P3265-LVE", "12.10.1");
};

// Fixes the exact text and order of the log for a full run. The two models differ in one check
// only, which shows that a single yellow result moves the overall status from green to yellow.
TEST_F(CompatibilityTest, WholeRunLogLinesForCertifiedAndUncertifiedModels) {
  struct Case {
    std::string model;
    std::string modelStatus, overall;
  } cases[] = {{"P3265-LVE", "green", "green"}, {"Q9999-X", "yellow", "yellow"}};
  for (const Case& c : cases) {
    // Capturing from Info upwards leaves out the Debug line with which Check begins, so only the
    // results and the summary remain.
    logger::Capture log(logger::Level::Info);
    CompatibilityReport r = Checker(Info("aarch64", c.model, "12.10.1"))->Check();
    EXPECT_EQ(r.OverallStatus, c.overall);
    EXPECT_EQ(r.VexoVersion, "2.4.0");
    // The time cannot be known beforehand, so it is checked for its format here and then copied
    // from the report into the expected summary line.
    auto t = format::ParseRFC3339(r.Timestamp);
    EXPECT_TRUE(t) << r.Timestamp;
    auto line = [](const std::string& name, const std::string& status, const std::string& value) {
      return "INFO\tcompatibility check result\t{\"check_name\": \"" + name + "\", \"status\": \"" + status +
             "\", \"value\": \"" + value + "\"}";
    };
    // ElementsAre demands these thirteen lines and no others: twelve results in the order of the
    // checks, then the summary.
    EXPECT_THAT(log.Lines(),
                ElementsAre(line("Architecture", "green", "aarch64"), line("AXIS OS Version", "green", "12.10.1"),
                            line("Capabilities", "green", "OK"), line("Device Model", c.modelStatus, c.model),
                            line("Flash", "green", "200.00 MB (ubifs)"), line("Memory", "green", "1.00 GB"),
                            line("Packages", "green", "AXIS Object Analytics 1.2.3"), line("Recordings", "green", "OK"),
                            line("Rules", "green", "OK"), line("SD Card Slot", "green", "OK"),
                            line("User Sync", "green", "OK"), line("API Availability", "green", "OK"),
                            "INFO\tdevice compatibility report\t{\"overall_status\": \"" + c.overall +
                                "\", \"total_checks\": 12, \"vexo_version\": \"2.4.0\", \"timestamp\": \"" +
                                r.Timestamp + "\"}"));
  }
}

// The camera settings as wired: the real device-user manager against the camera's
// user list, the installed apps and the SD card through the camera, the log lines
// of the report.
TEST_F(CompatibilityTest, StartUpCheckLogsTheReport) {
  fakes::CameraUsers users(cam_);
  for (const char* u : {"root", "k3kadmin", "k3ksystem"}) users.AddAccount(u, "pw");
  fakes::CameraApps apps(cam_);
  apps.SetApps({{"objectanalytics", "AXIS Object Analytics", "Axis", "1.5.2", "Running"}});
  std::string flash = (std::filesystem::temp_directory_path() / "vexo-compat-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, which is why it gets the string's own
  // writable buffer.
  ASSERT_NE(::mkdtemp(flash.data()), nullptr);
  // Removes the folder on every way out, including the return of a failed ASSERT. It is declared
  // before the manager that uses the folder, so it is destroyed after it.
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{flash};
  identitymanager::UserIdentityManagement::Options uo;
  uo.flashLocation = flash;
  uo.defaultPassword = "initial";
  auto manager = identitymanager::NewIdentityManagement(Context::Background(), nullptr, uo);
  // The manager is created without a requester and gets the camera here, before the start-up check
  // asks it about the users.
  manager->SetDeviceRequester(req_);
  std::shared_ptr<DeviceUsers> deviceUsers = DeviceUsersOf(manager);

  struct Case {
    std::string model, status;
  } cases[] = {{"P3265-LVE", "green"}, {"Q9999-X", "yellow"}};
  for (const Case& c : cases) {
    // Each case gets fresh local state and components, while the camera, capabilities and users
    // are shared. Only the model changes between the two.
    Local l;
    l.camera = req_;
    l.capabilities = caps_;
    l.users = deviceUsers;
    l.info = DeviceInfo{"12.10.1", c.model, "ACCC8E000000",
                        std::make_shared<const utils::BasicDeviceInformation>(Info("aarch64", c.model, "12.10.1"))};
    Components parts = DefaultComponents(config::Defaults());
    logger::Capture log(logger::Level::Info);
    parts.camera->CompatibilityCheck(l);
    std::vector<std::string> results;
    std::string summary;
    // Sorts the lines by their prefix, so other messages logged along the way do not shift the
    // positions checked below.
    for (const std::string& line : log.Lines()) {
      if (line.rfind("INFO\tcompatibility check result\t", 0) == 0) results.push_back(line);
      if (line.rfind("INFO\tdevice compatibility report\t", 0) == 0) summary = line;
    }
    // Must hold before the indexed lines below, which would otherwise read past the end. Positions
    // count from 0 in check order: 3 is the model, 6 the packages, 9 the SD card and 10 the user
    // sync.
    ASSERT_EQ(results.size(), 12u) << log.Text();
    EXPECT_EQ(results[3], "INFO\tcompatibility check result\t{\"check_name\": \"Device Model\", \"status\": \"" +
                              c.status + "\", \"value\": \"" + c.model + "\"}");
    EXPECT_EQ(results[6],
              "INFO\tcompatibility check result\t{\"check_name\": \"Packages\", \"status\": \"green\", "
              "\"value\": \"AXIS Object Analytics 1.5.2\"}");
    EXPECT_EQ(results[9],
              "INFO\tcompatibility check result\t{\"check_name\": \"SD Card Slot\", \"status\": "
              "\"green\", \"value\": \"OK\"}");
    EXPECT_EQ(results[10],
              "INFO\tcompatibility check result\t{\"check_name\": \"User Sync\", \"status\": "
              "\"green\", \"value\": \"OK\"}");
    EXPECT_THAT(summary, HasSubstr("\"total_checks\": 12"));
  }
}

// Rates facts that come from the device information alone. The same 12.10.1 is green or yellow
// depending on the dynamic credentials, 12.10 fails for having one dot, and 10.12.1 has the right
// form but is not a supported version. Empty facts end differently by check: red for the firmware,
// yellow for the architecture and the model.
TEST_F(CompatibilityTest, DeviceFacts) {
  struct Case {
    std::string check;
    utils::BasicDeviceInformation info;
    bool dynamic;
    std::string value, status;
  } cases[] = {
      {"AXIS OS Version", Info("aarch64", "P3265-LVE", "12.10.1"), true, "12.10.1", "green"},
      {"AXIS OS Version", Info("aarch64", "P3265-LVE", "12.10.1"), false, "12.10.1", "yellow"},
      {"AXIS OS Version", Info("aarch64", "P3265-LVE", "12.8.1"), true, "12.8.1", "yellow"},  // outdated
      {"AXIS OS Version", Info("aarch64", "P3265-LVE", "12.10"), true, "12.10", "red"},
      {"AXIS OS Version", Info("aarch64", "P3265-LVE", "10.12.1"), true, "10.12.1", "red"},
      {"AXIS OS Version", Info("", "", ""), true, "", "red"},
      {"Architecture", Info("armv7hf", "P3265-LVE", "12.10.1"), true, "armv7hf", "red"},
      {"Architecture", Info("", "", ""), true, "unknown (device info unavailable)", "yellow"},
      {"Device Model", Info("aarch64", "P3299-ZZ", "12.10.1"), true, "P3299-ZZ", "green"},  // same first 3 characters
      {"Device Model", Info("aarch64", "", "12.10.1"), true, "", "yellow"},
  };
  for (const Case& c : cases) {
    // Runs after the fixture's own option, so it replaces the true that was set there.
    auto r = Run(c.check, c.info, {[&](compatibilityChecker& k) { k.dynamicCreds = c.dynamic; }});
    EXPECT_EQ(r.Value, c.value) << c.check << " " << c.value;
    EXPECT_EQ(r.Status, c.status) << c.check << " " << c.value;
  }
}

TEST_F(CompatibilityTest, FlashAndMemory) {
  struct Case {
    std::string check;
    errors::Result<flash::FlashInfo> flash;
    errors::Result<memory::MemoryInfo> memory;
    std::string value, status;
  } cases[] = {
      {"Flash", flash::FlashInfo{0, 83886080 - 10486, "ubifs"}, {}, "79.99 MB (ubifs)", "red"},
      {"Flash", flash::FlashInfo{0, 80 * MiB, "ubifs"}, {}, "80.00 MB (ubifs)", "yellow"},
      {"Flash", flash::FlashInfo{0, 130 * MiB, "ubifs"}, {}, "130.00 MB (ubifs)", "green"},
      {"Flash", flash::FlashInfo{0, 200 * MiB, "ext3"}, {}, "200.00 MB (ext3)", "yellow"},
      {"Flash",
       errors::Fail(errors::Error::New("failed to stat /usr/local: x")),
       {},
       "Failed checkFlash: failed to stat /usr/local: x",
       "red"},
      {"Memory", {}, memory::MemoryInfo{0, 512 * MiB}, "512.00 MB", "yellow"},
      {"Memory", {}, memory::MemoryInfo{0, 550 * MiB}, "550.00 MB", "green"},
      {"Memory", {}, memory::MemoryInfo{0, 511 * MiB}, "511.00 MB", "red"},
      {"Memory",
       {},
       errors::Fail(errors::Error::New("could not parse /proc/meminfo")),
       "Failed checkMemory: could not parse /proc/meminfo",
       "red"},
  };
  for (const Case& c : cases) {
    // Both readings are set for each case, though Run returns one check; the empty one belongs to
    // the check that the case does not look at.
    flash_ = c.flash;
    memory_ = c.memory;
    auto r = Run(c.check, certified_);
    EXPECT_EQ(r.Value, c.value) << c.value;
    EXPECT_EQ(r.Status, c.status) << c.value;
  }
}

// Shows which finding wins when several apply: a red one replaces an earlier yellow, and among
// yellows the first stays. The channel number in the text counts from 0.
TEST_F(CompatibilityTest, CapabilitiesFindings) {
  // Starts from the passing document and replaces only its channels, so the device part stays
  // filled and the check gets as far as the channels.
  auto doc = [](std::vector<capabilities::Channel> chans) {
    capabilities::DeviceCapabilityRequest d = GoodDoc();
    d.Channels = std::move(chans);
    return d;
  };
  // The opposite case: the channels are fine but the device part is empty, which is reported
  // before any channel is examined.
  capabilities::DeviceCapabilityRequest noDevice = GoodDoc();
  noDevice.Device.clear();
  // In the double-range row, 1 to 30 would cover 10, but its bounds are not integers, so the frame
  // rate counts as unsupported: yellow, not red, because the capability itself is present.
  struct Case {
    capabilities::DeviceCapabilityRequest doc;
    std::string value, status;
  } cases[] = {
      {GoodDoc(), "OK", "green"},
      {doc({Chan("I0", {{"recording_resolution", Resolutions({"1920x1080"})}, {"recording_fps", FrameRates(12, 30)}})}),
       "Failed checkCapabilities: channel 0 does not support required frame rate of 10 fps", "yellow"},
      // The first channel's yellow finding is lost to the second channel's red one.
      {doc({Chan("I0", {{"recording_resolution", Resolutions({"1280x720"})}, {"recording_fps", FrameRates(1, 30)}}),
            Chan("I1", {{"recording_resolution", Resolutions({"1920x1080"})}})}),
       "Failed checkCapabilities: channel 1 missing recording frame rate capability", "red"},
      // Only the first yellow finding is kept.
      {doc({Chan("I0", {{"recording_resolution", Resolutions({"1280x720"})}, {"recording_fps", FrameRates(12, 30)}})}),
       "Failed checkCapabilities: channel 0 does not support required resolution of 1920x1080", "yellow"},
      {doc({Chan("I0", {{"recording_resolution", Resolutions({"1920x1080"})}, {"recording_fps", FrameRates(12, 30)}}),
            Chan("I1", {{"recording_resolution", Resolutions({"1280x720"})}, {"recording_fps", FrameRates(1, 30)}})}),
       "Failed checkCapabilities: channel 0 does not support required frame rate of 10 fps", "yellow"},
      {doc({Chan("I0", {{"recording_fps", FrameRates(1, 30)}})}),
       "Failed checkCapabilities: channel 0 missing recording resolution capability", "red"},
      // Allowed values of another kind: not supported.
      {doc({Chan("I0", {{"recording_resolution", Resolutions({"1920x1080"})},
                        {"recording_fps",
                         Capability{false, "", "", capabilities::TypeDoubleRange,
                                    capabilities::ToJSON(capabilities::DoubleRangeAllowedValues{1, 30})}}})}),
       "Failed checkCapabilities: channel 0 does not support required frame rate of 10 fps", "yellow"},
      {doc({}), "Failed checkCapabilities: channels capabilities not found", "red"},
      {noDevice, "Failed checkCapabilities: device capabilities not found", "red"},
  };
  for (const Case& c : cases) {
    // The checker gets the same shared object, so this document is the one the next run reads.
    caps_->doc = c.doc;
    auto r = Run("Capabilities", certified_);
    EXPECT_EQ(r.Value, c.value);
    EXPECT_EQ(r.Status, c.status) << c.value;
  }
}

// Breaks one camera service at a time and expects that check's text and a red overall status.
// Afterwards it follows the overall status as red and yellow findings are mixed.
TEST_F(CompatibilityTest, CameraServicesAndOverall) {
  // Makes a reader that fails with the given text. It keeps the pointer and not a copy, which
  // suits the string literals passed here.
  auto failing = [](const char* text) {
    return [text](const Context&, Requester&) { return errors::Result<void>(errors::Fail(errors::Error::New(text))); };
  };
  std::set<std::string> some(RequiredAPIs().begin(), RequiredAPIs().end());
  // Erased in the opposite order to the expected "fwmgr, ssh": the message follows the order of
  // the required list.
  some.erase("ssh");
  some.erase("fwmgr");
  // Each case is an option applied while the checker is built. Those for user sync change the
  // fixture's value instead, and the callback reads it later, when the checks run.
  struct Case {
    std::string check;
    CompatibilityOption opt;
    std::string value;
  } cases[] = {
      {"Packages",
       [](compatibilityChecker& c) {
         // A name that merely begins with the wanted one must not pass.
         c.getAcapServices = [](const Context&, Requester&) -> errors::Result<std::vector<AcapService>> {
           return std::vector<AcapService>{{"AXIS Object Analytics Beta", "9"}};
         };
       },
       "Failed checkPackages: Not Installed"},
      {"Packages",
       [](compatibilityChecker& c) {
         c.getAcapServices = [](const Context&, Requester&) -> errors::Result<std::vector<AcapService>> {
           return errors::Fail(errors::Error::New("list failed"));
         };
       },
       "Failed checkPackages: list failed"},
      {"Recordings",
       [](compatibilityChecker& c) {
         c.recordings = std::make_shared<recordings::FakeSource>(
             [](const Context&, const recordings::Options&) -> errors::Result<std::vector<recordings::Recording>> {
               return errors::Fail(errors::Error::New("503 Service Unavailable: "));
             });
       },
       "Failed checkRecordings: 503 Service Unavailable: "},
      {"Recordings", [](compatibilityChecker& c) { c.recordings = nullptr; },
       "Failed checkRecordings: the camera's recordings client is not available"},
      {"Rules", [&](compatibilityChecker& c) { c.getActionRules = failing("soap fault"); },
       "Failed checkRules: soap fault"},
      {"Rules", [](compatibilityChecker& c) { c.getActionRules = nullptr; },
       "Failed checkRules: the camera's action service client is not available"},
      {"User Sync", [this](compatibilityChecker&) { synced_ = false; }, "Failed checkUserSync: Not Synced"},
      {"User Sync",
       [this](compatibilityChecker&) {
         synced_ = errors::Fail(errors::Error::New("unable to fetch Vapix User list, got: x"));
       },
       "Failed checkUserSync: unable to fetch Vapix User list, got: x"},
      {"API Availability", [&](compatibilityChecker& c) { c.discovery = std::make_shared<FakeDiscovery>(some); },
       "Missing APIs: fwmgr, ssh"},
      {"API Availability", [](compatibilityChecker& c) { c.discovery = nullptr; }, "API discovery not available"},
  };
  for (const Case& c : cases) {
    // Undoes what an earlier user-sync case left behind, so each case starts from a passing
    // fixture.
    synced_ = true;
    CompatibilityReport r = Checker(certified_, {c.opt})->Check();
    // The other readers still pass, so this red comes from the one service that was broken.
    EXPECT_EQ(r.OverallStatus, "red") << c.value;
    for (const auto& k : r.Checks) {
      if (k.Name != c.check) continue;
      EXPECT_EQ(k.Value, c.value);
      EXPECT_EQ(k.Status, "red") << c.value;
    }
  }

  // The SD check through the camera: two disks are not supported.
  CompatibilityReport ok = Checker(certified_)->Check();
  // With no option the fixture is fully green, which shows that the red results above came from
  // their options.
  EXPECT_EQ(ok.OverallStatus, "green");
  // Replaces the double's disk list with one of two disks; the check passes only for a single SD
  // disk.
  cam_.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml("<root><disks numberofdisks=\"2\"></disks></root>"));
  auto sd = Run("SD Card Slot", certified_);
  EXPECT_EQ(sd.Value, "Failed checkSDCard: too many SD_DISKs this configuration is not supported");

  // One red check and yellow ones: red; yellow only: yellow.
  memory_ = memory::MemoryInfo{0, 512 * MiB};
  // The two-disk answer still stands, so the SD check is red, while 512 MiB of memory and the
  // outdated 12.8.1 are yellow. The red one decides.
  EXPECT_EQ(Checker(Info("aarch64", "P3265-LVE", "12.8.1"))->Check().OverallStatus, "red");
  // Drops the two-disk answer together with the other routes, so the disk routes have to be set up
  // again by a second CameraDisks before the SD check can pass.
  cam_.ClearRoutes();
  fakes::CameraDisks again(cam_);
  // Only the yellow memory and firmware findings remain.
  EXPECT_EQ(Checker(Info("aarch64", "P3265-LVE", "12.8.1"))->Check().OverallStatus, "yellow");
}

// The requester is present but the manager and the callback are not, so one "Dependencies" result
// names both and none of the twelve checks runs. The null option has to be skipped without harm,
// and the empty version text has to become "unknown".
TEST_F(CompatibilityTest, MissingDependencies) {
  logger::Capture log(logger::Level::Info);
  utils::BasicDeviceInformation info = certified_;
  auto c =
      NewCompatibilityChecker(Context::Background(), req_, nullptr, nullptr, &info, discovery_,
                              {nullptr, [](compatibilityChecker& k) { k.readVersion = [] { return std::string(); }; }});
  CompatibilityReport r = c->Check();
  ASSERT_EQ(r.Checks.size(), 1u);
  EXPECT_EQ(r.Checks[0].Name, "Dependencies");
  EXPECT_EQ(r.Checks[0].Value, "Missing required dependencies: capabilities manager, identity manager");
  EXPECT_EQ(r.Checks[0].Status, "red");
  EXPECT_EQ(r.OverallStatus, "red");
  EXPECT_EQ(r.VexoVersion, "unknown");
  // The early return still logs the report: one line for the single result and one for the
  // summary.
  EXPECT_EQ(log.Lines().size(), 2u);
}

// Tests the two value helpers directly: both ends of an integer range count, and a text has to
// match from its first character.
TEST(AllowedValues, KindsAndBounds) {
  logger::Capture log;
  EXPECT_TRUE(isIntAllowed(capabilities::ToJSON(capabilities::IntRangeAllowedValues{10, 10}), 10));
  EXPECT_FALSE(isIntAllowed(capabilities::ToJSON(capabilities::IntRangeAllowedValues{11, 30}), 10));
  EXPECT_FALSE(isIntAllowed(capabilities::ToJSON(capabilities::IntRangeAllowedValues{1, 9}), 10));
  EXPECT_TRUE(
      isStringPrefixAllowed(capabilities::ToJSON(capabilities::StringListAllowedValues{{"1920x1080p"}}), "1920x1080"));
  EXPECT_FALSE(
      isStringPrefixAllowed(capabilities::ToJSON(capabilities::StringListAllowedValues{{"x1920x1080"}}), "1920x1080"));
  // A value that is merely not allowed must not log an error. This has to be checked before the
  // calls with the wrong kind below, because the capture keeps collecting.
  EXPECT_THAT(log.Text(), Not(HasSubstr("typecast")));
  // A list of texts has no bounds, so even one that contains "10" is a wrong kind here: false,
  // with an error line.
  EXPECT_FALSE(isIntAllowed(capabilities::ToJSON(capabilities::StringListAllowedValues{{"10"}}), 10));
  // The reverse mix: an integer range has no "values" entry to search.
  EXPECT_FALSE(isStringPrefixAllowed(capabilities::ToJSON(capabilities::IntRangeAllowedValues{1, 30}), "1"));
  EXPECT_THAT(log.Text(), HasSubstr("failed to check int range: internal typecast error"));
  EXPECT_THAT(log.Text(), HasSubstr("failed to check string list prefix: internal typecast error"));
}

}  // namespace
}  // namespace vexo::application
