// The status routes against the camera double and fixture files: JSON shapes,
// status codes and summaries, and placeholders where a figure cannot be had.
#include <regex>
#include <thread>
#include <ctime>
#include <optional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/controller/device_status_controller.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/requester/requester.h"
#include "tests/support/rigs/recordings_source.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_network.h"
#include "tests/fakes/system_files.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::controller {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A claim source whose fetched and stored record are the same settable result. It starts as
// unclaimed; SystemRoute swaps in a named record.
class ClaimsAnswer : public claims::Gatherer {
 public:
  errors::Result<claims::Claims> result = errors::Fail(errors::Error::New("device not claimed"));
  errors::Result<void> DeleteLocal() override { return errors::Ok(); }
  errors::Result<claims::Claims> Fetch(const Context&, const std::string&, const std::string&) override {
    return result;
  }
  errors::Result<claims::Claims> GetLocal() override { return result; }
  std::string Path() override { return ""; }
  errors::Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }
};

// Stands for the device certificate. The identity test only changes info, which starts as a
// failure to read the file, so the error answer can be checked before a certificate is put in
// place.
class FakeAuth : public identity::Auth {
 public:
  errors::Result<identity::CertificateInfo> info = errors::Fail(errors::Error::New("failed to read device certificate file open x: no such file or directory"));
  std::string CertFilePath() override { return ""; }
  errors::Result<std::shared_ptr<identity::JWTProvider>> CreateJWTProvider() override {
    return errors::Fail(errors::Error::New("no"));
  }
  bool Exists() override { return true; }
  errors::Result<identity::CertificateInfo> GetCertificateInfo() override { return info; }
  void MangerCertificate(const Context&) override {}
  errors::Result<void> RemoveCertificate() override { return errors::Ok(); }
  errors::Result<identity::IdentityResponse> RequestCertificate() override {
    return errors::Fail(errors::Error::New("no"));
  }
  errors::Result<void> SaveCertificate(const identity::IdentityResponse&) override { return errors::Ok(); }
};

// The camera's XML disk listing. The numberofdisks attribute carries count as given, while at
// least one disk element is written even for a count of 0. Sizes are in units of 1024 bytes:
// 31250000 comes out as "29.80 GB".
std::string DiskList(int count, int64_t freeKB, const std::string& status) {
  std::string disk = "<disk diskid=\"SD_DISK\" name=\"\" totalsize=\"31250000\" freesize=\"" + std::to_string(freeKB) +
                     "\" cleanuplevel=\"90\" cleanupmaxage=\"7\" cleanuppolicy=\"fifo\" locked=\"no\" full=\"no\" "
                     "readonly=\"no\" status=\"" + status + "\" filesystem=\"ext4\" group=\"S0\" "
                     "requiredfilesystem=\"none\" encryptionenabled=\"true\" diskencrypted=\"true\"/>";
  std::string disks;
  for (int i = 0; i < std::max(count, 1); ++i) disks += disk;
  return "<?xml version=\"1.0\"?><root><disks numberofdisks=\"" + std::to_string(count) + "\">" + disks +
         "</disks></root>";
}

// Joins a camera double, fixture files and a fixed clock into one status::Sources. Tests change
// these inputs, build a controller with Controller() and call its handlers through Call, without a
// router or a listener.
class StatusRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The camera has to be running before its URL is taken for the requester on the next line.
    ASSERT_TRUE(cam_.Start());
    req_ = rigs::CameraRequester(cam_.URL());
    SetDisk(1, 31000000, "OK");
    // The system readings come from fixture files, so tests can rewrite or remove them and know
    // the exact figures.
    src_.uptimePath = system_.UptimePath();
    src_.meminfoPath = system_.MeminfoPath();
    src_.flash.mount_point = system_.MountPoint();
    src_.flash.mounts = system_.MountsPath();
    src_.hostname = []() -> errors::Result<std::string> { return std::string("axis-cam"); };
    // The loopback entry has no hardware address, so the MAC address reported must come from eth0,
    // whose six raw bytes print as "b8:a4:4f:01:02:03".
    src_.interfaces = []() -> errors::Result<std::vector<status::NetInterface>> {
      status::NetInterface lo{"lo", "", {"127.0.0.1/8"}, {}};
      status::NetInterface eth{"eth0", std::string("\xb8\xa4\x4f\x01\x02\x03", 6),
                               {"fe80::1/64", "169.254.1.1/16", "192.168.0.90/24"}, {}};
      return std::vector<status::NetInterface>{lo, eth};
    };
    src_.DeviceID = identity::DeviceIDSource::Fixed("dev-1");
    // The file does not exist at first, so the default portal link applies until SystemRoute
    // writes one.
    src_.cloudUrlsPath = dir_ / "cloud_urls.json";
    // Certificate lifetimes are judged against now_, which never moves, so cases can sit exactly
    // on a boundary.
    src_.now = [this] { return now_; };
    src_.settings = status::Settings::FromConfig(config::Defaults());
    src_.settings.DefaultPortalLink = "https://portal.example/default";
    src_.settings.OS13AdvisoryLink = "https://help.example/os13";
    // The store is shared with the fixture, which lets RecordingsRoute change the channel
    // configuration after the controller has been built.
    src_.recordingConfigs = recordingStore_;
  }

  // Sets the camera's answer for the disk listing. HardwareRoute calls it again between requests
  // to the same controller, so the figures are asked from the camera anew each time.
  void SetDisk(int count, int64_t freeKB, const std::string& status) {
    cam_.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml(DiskList(count, freeKB, status)),
            fakes::CameraDouble::Access::Open);
  }

  // Hands over src_, broker_ and claims_ as they are now. A test that replaces the broker or edits
  // src_ does so first and then builds a controller.
  DeviceStatusController Controller(std::optional<utils::BasicDeviceInformation> info = std::nullopt) {
    return DeviceStatusController(claims_, req_, std::move(info), broker_, src_);
  }

  // One call of a handler: status and decoded body.
  std::pair<int, json> Call(DeviceStatusController& c, void (DeviceStatusController::*h)(http::ResponseWriter&,
                                                                                          http::Request&),
                            const std::string& target = "/") {
    support::ResponseRecorder rec;
    http::Request req;
    req.url = *http::URL::ParseRequestURI(target);
    req.ctx = Context::Background();
    (c.*h)(rec, req);
    EXPECT_EQ(rec.header.Get("Content-Type"), "application/json");
    // Parsing without exceptions turns a broken body into a discarded value, so the test fails
    // with the raw text shown instead of ending in a throw.
    json body = json::parse(rec.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << rec.body;
    return {rec.status, body};
  }

  // Members are initialised in the order they are declared. The camera must come before net_ and
  // apps_, which are built on it, and dir_ before system_, which writes its files there.
  fakes::CameraDouble cam_;
  fakes::CameraNetwork net_{cam_, fakes::CameraDouble::Access::Open};
  fakes::CameraApps apps_{cam_, fakes::CameraDouble::Access::Open};
  std::shared_ptr<requester::Requester> req_;
  support::TempDir dir_{"vexo-status"};
  fakes::SystemFiles system_{dir_.path()};
  status::Sources src_;
  std::shared_ptr<channel::RecordingStore> recordingStore_ = std::make_shared<channel::RecordingStore>();
  Clock::time_point now_ = Clock::from_time_t(1750000000);
  std::shared_ptr<ClaimsAnswer> claims_ = std::make_shared<ClaimsAnswer>();
  std::shared_ptr<jobmonitor::Broker> broker_ = jobmonitor::NewBroker();
};

// The banner texts in the order the route lists them, since that order is part of what SystemRoute
// checks.
std::vector<std::string> BannerTexts(const json& data) {
  std::vector<std::string> out;
  for (const auto& b : data["banners"]) out.push_back(b["text"].get<std::string>());
  return out;
}

TEST_F(StatusRoutesTest, SystemRoute) {
  // The state shown by the route is the data of this job, so the job has to exist before the loop
  // sets it.
  ASSERT_TRUE(broker_->AddJobOpts("Startup Procedure", false));
  struct Case {
    const char* name;
    bool claimed;
    // An absent value and empty strings are different cases: without device information the route
    // shows "Unknown" and answers 500, while an empty version and model are shown as they are with
    // 200.
    std::optional<std::pair<std::string, std::string>> info;  // version, model
    std::string state;
    int code;
    std::string summary;
    std::vector<std::string> banners;
  };
  const std::string advisory = "AXIS OS 13 Support Advisory";
  // The versions must be compared as numbers: 12.10.2 gets no firmware banner while 12.7.1 is
  // outdated, although "12.10.2" sorts before "12.7.1" as text. The advisory banner closes the
  // list in each row, and a failed reading turns the summary into "Error" whatever the state says.
  const Case cases[] = {
      {"unclaimed", false, std::make_pair("12.10.2", "P3265-LVE"), "Registering Device", 500, "Error", {advisory}},
      {"no device information", true, std::nullopt, "Ready", 500, "Error", {advisory}},
      {"empty version and model", true, std::make_pair("", ""), "Ready", 200, "Ready",
       {"Firmware Unsupported", "Model Not Certified", advisory}},
      {"outdated only", true, std::make_pair("12.7.1", "P3265-LVE"), "Checking for Updates", 200,
       "Checking For Updates", {"Firmware Outdated", advisory}},
      {"unsupported and outdated", true, std::make_pair("12.3.1", "P3265-LVE"), "Shutting down", 200,
       "Shutting Down", {"Firmware Unsupported", "Firmware Outdated", advisory}},
      {"supported", true, std::make_pair("12.10.2", "P3265-LVE"), "", 200, "", {advisory}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claims::Claims named;
    named.Name = "Front door";
    claims_->result = c.claimed ? errors::Result<claims::Claims>(named)
                                : errors::Fail(errors::Error::New("device not claimed"));
    // Shows the difference between state and summary: "Checking for Updates" is returned unchanged
    // as the state but becomes "Checking For Updates" in the summary.
    broker_->Job("Startup Procedure")->SetData(c.state);
    std::optional<utils::BasicDeviceInformation> info;
    if (c.info) {
      info.emplace();
      info->Data.propertyList.Version = c.info->first;
      info->Data.propertyList.ProdNbr = c.info->second;
    }
    auto ctl = Controller(info);
    auto [code, body] = Call(ctl, &DeviceStatusController::deviceInfoHandler);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["status"], c.summary);
    const json& d = body["data"];
    EXPECT_EQ(d["name"], c.claimed ? "Front door" : "Unavailable");
    EXPECT_EQ(d["state"], c.state);
    EXPECT_EQ(d["device_id"], "dev-1");
    EXPECT_EQ(d["firmware_version"], c.info ? c.info->first : "Unknown");
    EXPECT_EQ(d["device_model"], c.info ? c.info->second : "Unknown");
    EXPECT_EQ(BannerTexts(d), c.banners);
    EXPECT_EQ(d["portal_link"], "https://portal.example/default");
    // Compares the full set of keys, so that a field added to the answer or dropped from it fails
    // here.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("name", "state", "device_id", "firmware_version",
                                                      "device_model", "banners", "portal_link"));
  }
  // The cloud addresses' portal link wins when present.
  dir_.Write("cloud_urls.json", R"({"portal_link":"https://portal.example/mine"})");
  // Built without device information, so this answer carries placeholders. Only the portal link is
  // looked at.
  auto ctl = Controller();
  EXPECT_EQ(Call(ctl, &DeviceStatusController::deviceInfoHandler).second["data"]["portal_link"],
            "https://portal.example/mine");
}

// Checks the rule on its own, without a camera. The free space changes the status only when the
// disk reports OK, in whatever case it is written; another status, such as "disconnected", passes
// through even with nothing free.
TEST(SDCardFigures, StatusAtTheThresholds) {
  const uint64_t low = config::Defaults().LowSDBytes;  // 104857600
  struct Case {
    std::string status;
    int64_t free;
    std::string want;
  };
  // The limit is exclusive: 104857599 free bytes are low, 104857600 are not. Zero has a text of
  // its own, "No Storage".
  const Case cases[] = {
      {"OK", 0, "No Storage"},          {"ok", 104857599, "Low Storage"}, {"OK", 104857600, "OK"},
      {"disconnected", 0, "disconnected"}, {"Ok", 104857601, "Ok"},
  };
  for (const auto& c : cases) {
    sd::SDDiskInfo d;
    d.Status = c.status;
    d.FreeSize = c.free;
    // 1 << 30 bytes print as "1.00 GB", so the units are steps of 1024.
    d.TotalSize = 1 << 30;
    d.DiskEncrypted = "true";
    auto f = status::sdCardInfoFrom(d, low);
    EXPECT_EQ(f.status, c.want) << c.status << " " << c.free;
    EXPECT_EQ(f.total, "1.00 GB");
    EXPECT_EQ(f.encrypted, "true");
  }
}

// One controller serves the whole test while the fixture files and the disk answer change beneath
// it, so each call has to read its sources again.
TEST_F(StatusRoutesTest, HardwareRoute) {
  auto ctl = Controller();
  {
    auto [code, body] = Call(ctl, &DeviceStatusController::hardwareInfoHandler);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body["status"], "OK");
    const json& d = body["data"];
    EXPECT_EQ(d["hostname"], "axis-cam");
    EXPECT_EQ(d["mac_address"], "b8:a4:4f:01:02:03");
    EXPECT_EQ(d["uptime"], "3h26m0s");
    // The listing counts in units of 1024 bytes: 31250000 / 1048576 gives 29.80 GB in total, and
    // the 31000000 free give 29.56 GB.
    EXPECT_EQ(d["sd_card_info"], json({{"total_size", "29.80 GB"}, {"available_size", "29.56 GB"},
                                        {"status", "OK"}, {"disk_encrypted", "true"}}));
    EXPECT_EQ(d["memory_info"], json({{"total_size", "976.56 MB"}, {"available_size", "488.28 MB"},
                                       {"status", "OK"}}));
    EXPECT_EQ(d["flash_info"]["file_system"], "ubifs");
  }
  struct Uptime {
    std::string text;
    std::string want;
  };
  // Uptime is rounded to the nearest minute: 90 s is one and a half minutes and becomes 2m, while
  // 29.99 s becomes 0s. Hours are not folded into days, so 360000 s stays 100h. Text that is not a
  // number gives the placeholder, not zero.
  for (const auto& u : std::vector<Uptime>{{"90.00 1", "2m0s"}, {"29.99 1", "0s"}, {"360000.00 1", "100h0m0s"},
                                           {"abc 1", "Unavailable"}}) {
    system_.SetUptime(u.text);
    EXPECT_EQ(Call(ctl, &DeviceStatusController::hardwareInfoHandler).second["data"]["uptime"], u.want) << u.text;
  }
  // Memory below LOW_MEMORY_BYTES (52428800 = 51200 kB) is low; exactly at it is not.
  for (auto [kb, want] : std::vector<std::pair<uint64_t, std::string>>{{51199, "Low Memory"}, {51200, "OK"}}) {
    // In bytes, 51199 kB is 52427776, just below the limit, and 51200 kB is exactly 52428800.
    system_.SetMeminfo(1000000, kb);
    EXPECT_EQ(Call(ctl, &DeviceStatusController::hardwareInfoHandler).second["data"]["memory_info"]["status"], want)
        << kb;
  }
  // Failed readings: placeholders, 500 and the SD card's status as the summary.
  system_.Remove("uptime");
  system_.SetMeminfoText("nothing useful\n");
  // 100 units of 1024 bytes are 102400 free bytes, far below the storage limit. The disk itself is
  // read without trouble, which is why its status can still serve as the summary.
  SetDisk(1, 100, "OK");
  {
    auto [code, body] = Call(ctl, &DeviceStatusController::hardwareInfoHandler);
    EXPECT_EQ(code, 500);
    EXPECT_EQ(body["code"], 500);
    EXPECT_EQ(body["status"], "Low Storage");
    EXPECT_EQ(body["data"]["uptime"], "Unavailable");
    EXPECT_EQ(body["data"]["memory_info"],
              json({{"total_size", "Unknown"}, {"available_size", "Unknown"}, {"status", "Unknown"}}));
  }
  // Two disks are not supported: the SD figures fail.
  SetDisk(2, 100, "OK");
  // Memory and uptime are made readable again, so that the 500 below can only come from the disk
  // listing.
  system_.SetMeminfo(1000000, 500000);
  system_.SetUptime("1.0 1");
  auto [code, body] = Call(ctl, &DeviceStatusController::hardwareInfoHandler);
  EXPECT_EQ(code, 500);
  EXPECT_EQ(body["status"], "Unknown");
  EXPECT_EQ(body["data"]["sd_card_info"]["total_size"], "Unknown");
}

// A missing uptime file is reported twice, first for the read and then for the parse of what was
// read. The error joins the texts of several failed readings, so the test searches for each part
// and compares their positions.
TEST(StatusGatherers, UnreadableUptimeReportsReadThenParse) {
  status::Sources src;
  src.uptimePath = "/nonexistent/uptime";
  src.meminfoPath = "/nonexistent/meminfo";
  src.flash.mount_point = "/nonexistent";
  fakes::CameraDouble cam;
  ASSERT_TRUE(cam.Start());
  auto req = rigs::CameraRequester(cam.URL());
  auto [hw, err] = status::GetHardwareInfo(Context::Background(), *req, src);
  ASSERT_TRUE(err);
  std::string text = err.What();
  // The message starts with the fixed name /proc/uptime, while the part after it names the path
  // that was really opened.
  auto read = text.find("failed to read /proc/uptime: open /nonexistent/uptime: no such file or directory");
  auto parse = text.find("failed to parse uptime: ");
  ASSERT_NE(read, std::string::npos) << text;
  ASSERT_NE(parse, std::string::npos) << text;
  EXPECT_LT(read, parse);
  // The placeholder depends on the field: "Unknown" for the host name, "Unavailable" for the MAC
  // address and the uptime.
  EXPECT_EQ(hw.Hostname, "Unknown");
  EXPECT_EQ(hw.MACAddr, "Unavailable");
  EXPECT_EQ(hw.Uptime, "Unavailable");
  EXPECT_THAT(text, HasSubstr("failed to get SD card info: failed to get SD info: "));
}

// Network settings and NTP state are read from the camera separately. Each case changes one part
// of the camera's state and compares the complete data object, so an unexpected change in another
// field shows up as well.
TEST_F(StatusRoutesTest, NetworkRoute) {
  auto ctl = Controller();
  struct Case {
    const char* name;
    std::function<void(fakes::NetworkState&)> change;
    // When set, this replaces the camera's answer to getNetworkInfo. An empty value removes what
    // an earlier case put there.
    std::optional<fakes::Answer> netAnswer;
    int code;
    std::string summary;
    json want;
  };
  // The answer for the camera's default state with the given keys laid over it, so a case names
  // only the fields it expects to differ.
  auto base = [](json j) {
    json out = {{"ip_address", "192.168.0.90"}, {"subnet_mask", "255.255.255.0"}, {"enabled", "TRUE"},
                {"default_router", "192.168.0.1"}, {"primary_dns", "192.168.0.1"}, {"fallback_dns", ""},
                {"primary_ntp", "0.pool.ntp.org"}, {"fallback_ntp", ""}, {"ntp_synchronized", "TRUE"}};
    out.update(j);
    return out;
  };
  const Case cases[] = {
      {"healthy", [](fakes::NetworkState&) {}, std::nullopt, 200, "OK", base(json::object())},
      {"last global address wins", [](fakes::NetworkState& s) {
         s.addresses = {{"10.0.0.5", 8, "global"}, {"fe80::1", 64, "link"}, {"172.16.1.2", 20, "global"}};
         s.dhcpNameServers = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
         s.staticServers = {"a.ntp", "b.ntp"};
       }, std::nullopt, 200, "OK",
       base({{"ip_address", "172.16.1.2"}, {"subnet_mask", "255.255.240.0"}, {"primary_dns", "1.1.1.1"},
             {"fallback_dns", "8.8.8.8"}, {"primary_ntp", "a.ntp"}, {"fallback_ntp", "b.ntp"}})},
      {"a link-local address listed last is not the camera's", [](fakes::NetworkState& s) {
         // The link-local address comes last here, so a rule that took the last address regardless
         // of scope would fail this case.
         s.addresses = {{"10.0.0.5", 8, "global"}, {"169.254.3.4", 16, "link"}};
       }, std::nullopt, 200, "OK", base({{"ip_address", "10.0.0.5"}, {"subnet_mask", "255.0.0.0"}})},
      {"not synchronised", [](fakes::NetworkState& s) { s.synced = false; }, std::nullopt, 200, "Error",
       base({{"ntp_synchronized", "FALSE"}})},
      {"no device, no name servers", [](fakes::NetworkState& s) {
         // Missing data is not a failed request: the code stays 200 and only the summary becomes
         // "Error". The NTP fields keep their normal values, as they do in the next case, where
         // the network settings fail with 500.
         s.hasDevice = false;
         s.dhcpNameServers.clear();
       }, std::nullopt, 200, "Error",
       base({{"ip_address", ""}, {"subnet_mask", ""}, {"enabled", ""}, {"default_router", ""},
             {"primary_dns", ""}})},
      {"network settings fail, NTP works", [](fakes::NetworkState&) {}, fakes::Answer::Json("{}", 500), 500, "Error",
       base({{"ip_address", ""}, {"subnet_mask", ""}, {"enabled", ""}, {"default_router", ""},
             {"primary_dns", ""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so that no change leaks into the next one.
    fakes::NetworkState s;
    c.change(s);
    net_.SetState(s);
    net_.SetAnswer("getNetworkInfo", c.netAnswer);
    auto [code, body] = Call(ctl, &DeviceStatusController::networkInfoHandler);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(body["status"], c.summary);
    EXPECT_EQ(body["data"], c.want);
  }
}

TEST_F(StatusRoutesTest, IdentityRoute) {
  auto ctl = Controller();
  {
    // Until an auth handler is set the route is unavailable, which is different from a handler
    // that fails: 503 with an empty data object here, 500 with empty fields below.
    auto [code, body] = Call(ctl, &DeviceStatusController::identityInfoHandler);
    EXPECT_EQ(code, 503);
    EXPECT_EQ(body, json({{"data", json::object()}, {"status", "Unavailable"}, {"code", 503}}));
  }
  auto auth = std::make_shared<FakeAuth>();
  // The handler is given to a controller that is already in use, and the next call has to see it.
  ctl.SetAuthHandle(auth);
  {
    auto [code, body] = Call(ctl, &DeviceStatusController::identityInfoHandler);
    EXPECT_EQ(code, 500);
    EXPECT_EQ(body["status"], "Error");
    EXPECT_EQ(body["data"], json({{"serial_number", ""}, {"issued_at", ""}, {"expires_at", ""}}));
  }
  struct Case {
    Clock::duration left;
    std::string want;
  };
  const auto day = 24h;
  // Each boundary belongs to the longer band. Less than nothing left is "Expired", from zero up to
  // 30 days "Expires soon", from 30 up to 60 days "Missed rotation", and from 60 days on "Active".
  // One second less than 30 or 60 days falls into the band below.
  const Case cases[] = {
      {-day, "Expired"},      {-1s, "Expired"},           {0s, "Expires soon"},     {10 * day, "Expires soon"},
      {30 * day - 1s, "Expires soon"}, {30 * day, "Missed rotation"}, {45 * day, "Missed rotation"},
      {60 * day - 1s, "Missed rotation"}, {60 * day, "Active"}, {90 * day, "Active"},
  };
  for (const auto& c : cases) {
    // The expiry is placed relative to the fixed clock, so the time left is exactly the case's
    // value when the route works it out.
    auth->info = identity::CertificateInfo{"0a:1b", Clock::from_time_t(1700000000), now_ + c.left};
    auto [code, body] = Call(ctl, &DeviceStatusController::identityInfoHandler);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body["status"], c.want) << std::chrono::duration_cast<std::chrono::seconds>(c.left).count();
    EXPECT_EQ(body["data"]["serial_number"], "0a:1b");
    // 1700000000 written in UTC, so the result does not depend on the time zone of the machine
    // running the test.
    EXPECT_EQ(body["data"]["issued_at"], "2023-11-14 22:13:20");
  }
}

TEST_F(StatusRoutesTest, ServicesRoute) {
  auto ctl = Controller();
  // The state is compared without regard to case: "Running" and "RUNNING" both count, which makes
  // the summary "2/3 Running".
  apps_.SetApps({{"vm", "Video Manager", "V", "1.2.3", "Running"},
                 {"ao", "Object Analytics", "V", "2.0", "RUNNING"},
                 {"x", "Other", "V", "0.1", "Stopped"}});
  {
    auto [code, body] = Call(ctl, &DeviceStatusController::servicesInfoHandler);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body["status"], "2/3 Running");
    EXPECT_EQ(body["data"]["services"][0],
              json({{"name", "Video Manager"}, {"state", "Running"}, {"status", "Running"}, {"version", "1.2.3"}}));
  }
  // With no applications the list is null and not an empty array, and the answer is still a
  // success. The failing listing below gives the same data, so only the code and the summary tell
  // the two apart.
  apps_.SetApps({});
  {
    auto [code, body] = Call(ctl, &DeviceStatusController::servicesInfoHandler);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, json({{"data", {{"services", nullptr}}}, {"status", "0/0 Running"}, {"code", 200}}));
  }
  apps_.SetListAnswer(fakes::Answer::Text("Error: busy", 500));
  auto [code, body] = Call(ctl, &DeviceStatusController::servicesInfoHandler);
  EXPECT_EQ(code, 500);
  EXPECT_EQ(body, json({{"data", {{"services", nullptr}}}, {"status", "Error"}, {"code", 500}}));
}

TEST_F(StatusRoutesTest, RecordingsRoute) {
  // Rule A: 3 being written, 2 finished; rule B: 1 being written, 4 finished.
  std::vector<int64_t> limits;
  std::vector<std::string> rules;
  // The fake source notes the limit, rule and sort order of each query, so the test can check what
  // was asked as well as what was answered.
  src_.recordings = std::make_shared<recordings::FakeSource>(
      [&](const Context&, const recordings::Options& q) -> errors::Result<std::vector<recordings::Recording>> {
    const std::string& rule = q.EventId;
    limits.push_back(q.MaxResults);
    rules.push_back(rule + "/" + q.SortOrder);
    std::vector<recordings::Recording> out;
    auto add = [&](int64_t startMin, bool active) {
      // Times are in milliseconds: startMin minutes after the fixed base. A finished recording
      // stops one second after it started, and one still being written has a stop time of 0, which
      // the route shows as an empty string.
      out.push_back({1750000000000 + startMin * 60000, active ? 0 : 1750000000000 + startMin * 60000 + 1000,
                     active ? "recording" : "completed", "25", "1920x1080", "1920", "1080", rule == "A" ? "1" : "2"});
    };
    if (rule == "A") {
      add(10, true), add(20, true), add(30, true), add(5, false), add(6, false);
    } else if (rule == "B") {
      add(40, true), add(1, false), add(2, false), add(3, false), add(50, false);
    } else {
      // Any name other than A or B fails. The later parts of the test rely on this, both for the
      // rule "gone" and for the default rule.
      return errors::Fail(errors::Error::New("404 : no such rule"));
    }
    return out;
  });
  auto rule = [](const std::string& name) {
    channel::RecordingConfig rc;
    rc.RecordingRuleName = name;
    return rc;
  };
  // Two channels share rule A. It is asked only once and counts once, so three configured channels
  // give a total of 2.
  recordingStore_->Set({{"I0", rule("A")}, {"I1", rule("A")}, {"I2", rule("B")}});
  auto ctl = Controller();
  {
    auto [code, body] = Call(ctl, &DeviceStatusController::recordingsInfoHandler);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body["status"], "Recording");
    EXPECT_EQ(body["data"]["channels_recording"], 2);
    EXPECT_EQ(body["data"]["total_channels"], 2);
    std::vector<std::string> got;
    for (const auto& r : body["data"]["recordings"]) got.push_back(r["recording_status"].get<std::string>() + "@" +
                                                                   r["channel"].get<std::string>());
    // The ten recordings of both rules are merged and cut to the default limit of 5. Those being
    // written come first, newest first (minutes 40, 30, 20, 10), and then the newest finished one.
    // That one started at minute 50, later than all the others, and still comes last.
    EXPECT_THAT(got, ::testing::ElementsAre("recording@2", "recording@1", "recording@1", "recording@1",
                                            "completed@2"));
    // Local date and time to the second, read back to the recording's own times.
    auto localSeconds = [](const json& text) -> std::time_t {
      struct tm tm {};
      const std::string t = text.get<std::string>();
      if (!std::regex_match(t, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) return -1;
      if (strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
      // Lets mktime work out whether daylight saving time applied on that date; a fixed 0 would be
      // an hour off in summer in many zones.
      tm.tm_isdst = -1;
      return std::mktime(&tm);
    };
    // The finished recording of rule B that started at minute 50, so its start and stop are one
    // second apart.
    const json& finished = body["data"]["recordings"][4];
    EXPECT_EQ(localSeconds(finished["start_time"]), 1750000000 + 50 * 60);
    EXPECT_EQ(localSeconds(finished["stop_time"]), 1750000000 + 50 * 60 + 1);
    EXPECT_EQ(localSeconds(body["data"]["recordings"][0]["start_time"]), 1750000000 + 40 * 60);
    EXPECT_EQ(body["data"]["recordings"][0]["stop_time"], "");
    EXPECT_THAT(rules, ::testing::ElementsAre("A/descending", "B/descending"));
  }
  struct Limit {
    std::string query;
    int64_t want;
  };
  // A limit that is missing, not a number, zero or negative falls back to 5. A positive one is
  // passed on to the source as it is, even above the default.
  for (const auto& l : std::vector<Limit>{{"", 5}, {"?limit=abc", 5}, {"?limit=0", 5}, {"?limit=-3", 5},
                                           {"?limit=12", 12}, {"?limit=2", 2}}) {
    limits.clear();
    auto [code, body] = Call(ctl, &DeviceStatusController::recordingsInfoHandler, "/x" + l.query);
    EXPECT_THAT(limits, ::testing::Each(l.want)) << l.query;
    if (l.want == 2) {
      // The fake returns five recordings per rule whatever the limit, so a size of 2 shows that
      // the route cuts the merged list itself.
      EXPECT_EQ(body["data"]["recordings"].size(), 2u);
    }
  }
  // A rule that fails is left out of both counts.
  recordingStore_->Set({{"I0", rule("A")}, {"I1", rule("gone")}});
  auto [code, body] = Call(ctl, &DeviceStatusController::recordingsInfoHandler);
  EXPECT_EQ(body["data"]["total_channels"], 1);
  EXPECT_EQ(body["status"], "Recording");
  // No configuration yet: the default rule is asked.
  recordingStore_->Set({});
  rules.clear();
  auto none = Call(ctl, &DeviceStatusController::recordingsInfoHandler);
  EXPECT_THAT(rules, ::testing::ElementsAre("VELMORA-RECORD-always/descending"));
  // The fake refuses the default rule, so nothing is counted. Failed rules do not fail the
  // request: it still answers 200, with a null list and the summary "Inactive".
  EXPECT_EQ(none.second, json({{"data", {{"recordings", nullptr}, {"channels_recording", 0}, {"total_channels", 0}}},
                               {"status", "Inactive"},
                               {"code", 200}}));
}

TEST_F(StatusRoutesTest, JobsRoute) {
  struct Case {
    std::vector<std::string> statuses;
    std::string want;
  };
  // A failed or cancelled job outranks a running one, and a running one outranks the rest. The
  // first number counts the jobs of the kind named: one running of three gives "1/3 In Progress",
  // and two pending jobs give "0/2 Complete".
  const Case cases[] = {
      {{"Complete", "Running", "Pending"}, "1/3 In Progress"},
      {{"Failed", "Running"}, "1/2 Failed"},
      {{"Cancelled", "Complete"}, "1/2 Failed"},
      {{"Pending", "Pending"}, "0/2 Complete"},
      {{}, "0/0 Complete"},
  };
  for (const auto& c : cases) {
    // A new broker for each case, so the names job0, job1 and so on start out unused and no status
    // is carried over.
    broker_ = jobmonitor::NewBroker();
    ASSERT_TRUE(broker_->AddJobOpts("Startup Procedure", false));
    // The internal job is marked as failed on purpose: if it were counted, the cases that expect
    // "In Progress" or "Complete" would show a failure.
    broker_->Job("Startup Procedure")->SetStatus("Failed");
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      std::string name = "job" + std::to_string(i);
      ASSERT_TRUE(broker_->AddJob(name));
      // Pending jobs are left untouched, because setting a status would record a change and the
      // check for a job that was never changed would no longer hold.
      if (c.statuses[i] != "Pending") broker_->Job(name)->SetStatus(c.statuses[i]);
    }
    auto ctl = Controller();
    auto [code, body] = Call(ctl, &DeviceStatusController::jobsInfoHandler);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body["status"], c.want);
    if (c.statuses.empty()) {
      // Without visible jobs the list is null, as it is for the services and the recordings.
      EXPECT_EQ(body["data"], json({{"Jobs", nullptr}}));
      continue;
    }
    ASSERT_EQ(body["data"]["Jobs"].size(), c.statuses.size());  // the internal job is not listed
    for (const auto& j : body["data"]["Jobs"]) {
      if (j["status"] == "Pending") {
        // Never changed: the age counts from the zero time, the largest span.
        EXPECT_EQ(j["updated_at"], "2562047h47m16.854775807s ago");
        EXPECT_EQ(j["started_at"], "");
        EXPECT_EQ(j["progress"], "0% done");
      }
    }
    // Jobs not started come first: of these only the running one has a start.
    if (c.statuses.front() == "Complete") {
      EXPECT_EQ(body["data"]["Jobs"][2]["status"], "Running");
    }
  }
}

// The job time format read back: the instant (to the second, in the local zone)
// and the zone abbreviation; nullopt when the text is not in the format.
std::optional<std::pair<std::time_t, std::string>> ReadJobTime(const std::string& text) {
  // The form is strict on purpose: a two-digit day, but an hour from 1 to 12 without a leading
  // zero. The last group takes the zone abbreviation.
  static const std::regex form(R"(^([A-Z][a-z]{2}) (\d{2}), (\d{4}) (1[0-2]|[1-9]):(\d{2}):(\d{2})(AM|PM) (\S+)$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t month = months.find(m[1].str());
  if (month == std::string::npos || month % 3 != 0) return std::nullopt;
  struct tm tm {};
  // The names are three letters each, so the offset divided by three is the month counted from
  // zero: "Nov" is found at 30 and gives 10.
  tm.tm_mon = static_cast<int>(month / 3);
  tm.tm_mday = std::stoi(m[2].str());
  tm.tm_year = std::stoi(m[3].str()) - 1900;
  // The remainder turns 12 into 0 before the afternoon is added: 12AM becomes 0, 12PM becomes 12
  // and 3PM becomes 15.
  tm.tm_hour = std::stoi(m[4].str()) % 12 + (m[7].str() == "PM" ? 12 : 0);
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  tm.tm_isdst = -1;
  return std::pair{std::mktime(&tm), m[8].str()};
}

// The abbreviation is taken for the given instant and not for the present, since it can change
// with daylight saving time.
std::string LocalZone(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char zone[16];
  std::strftime(zone, sizeof zone, "%Z", &tm);
  return zone;
}

// Names, order of adding and order of starting are chosen so that a list sorted by name would not
// match the expected one.
TEST_F(StatusRoutesTest, JobTimesAgesAndTheOrderOfStartedJobs) {
  broker_ = jobmonitor::NewBroker();
  // Started in the reverse order of their names, in different seconds.
  ASSERT_TRUE(broker_->AddJob("z-first"));
  ASSERT_TRUE(broker_->AddJob("a-second"));
  ASSERT_TRUE(broker_->AddJob("m-pending"));
  broker_->Job("z-first")->SetStatus("Running");
  // Read after the job was started, so the loop below ends in a later second than the one in which
  // "z-first" started. The two start times then differ even when cut to whole seconds.
  const auto firstSecond = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
  while (std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()) == firstSecond) {
    std::this_thread::sleep_for(20ms);
  }
  broker_->Job("a-second")->SetStatus("Running");
  // Goes through Running first, so that the job has a start time as well as a finish time.
  broker_->Job("a-second")->SetStatus("Complete");
  auto second = broker_->Job("a-second");
  // The ages below are measured from the broker's own time of the last change, which makes them
  // exact without another wait.
  const Clock::time_point updated = second->UpdatedAt();
  struct Age {
    Clock::duration since;
    std::string want;
  };
  // Ages are rounded to the nearest second, halves upwards: 400 ms is "0s ago", 500 ms is "1s
  // ago", and 61.5 s becomes 62 s, shown as "1m2s ago".
  for (const auto& a : {Age{400ms, "0s ago"}, Age{500ms, "1s ago"}, Age{61500ms, "1m2s ago"},
                        Age{3723400ms, "1h2m3s ago"}}) {
    src_.now = [&] { return updated + a.since; };
    auto ctl = Controller();
    auto [code, body] = Call(ctl, &DeviceStatusController::jobsInfoHandler);
    ASSERT_EQ(code, 200);
    const json& jobs = body["data"]["Jobs"];
    ASSERT_EQ(jobs.size(), 3u);
    std::vector<std::string> order;
    for (const auto& j : jobs) order.push_back(j["name"].get<std::string>());
    // The job that has not started comes first, and the started ones follow in the order of their
    // start times.
    EXPECT_EQ(order, (std::vector<std::string>{"m-pending", "z-first", "a-second"}));
    EXPECT_EQ(jobs[2]["updated_at"], a.want);
  }
  auto ctl = Controller();
  auto [code, body] = Call(ctl, &DeviceStatusController::jobsInfoHandler);
  const json& jobs = body["data"]["Jobs"];
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[1]["finished_at"], "");  // still running
  // Each text is paired with the instant the broker holds for it. Reading the text back and
  // comparing whole seconds checks the format without fixing a time zone in the test.
  for (const auto& [text, instant] : {std::pair{jobs[1]["started_at"].get<std::string>(), broker_->Job("z-first")->StartedAt()},
                                      std::pair{jobs[2]["started_at"].get<std::string>(), second->StartedAt()},
                                      std::pair{jobs[2]["finished_at"].get<std::string>(), second->FinishedAt()}}) {
    SCOPED_TRACE(text);
    auto read = ReadJobTime(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->first, Clock::to_time_t(instant));
    EXPECT_EQ(read->second, LocalZone(instant));
  }
}

}  // namespace
}  // namespace vexo::controller
