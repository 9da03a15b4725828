// The figures of the local status page, gathered afresh at each call: the device
// summary with its banners, hardware, network, the device certificate, installed
// applications, recordings and jobs. A gatherer fills what it can, puts a fixed
// placeholder into each figure that failed and returns the record with one joined
// error of all failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/flash/flash.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/infrastructure/sd/sd.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/device_id_source.h"
#include "src/interface/identity/identity.h"
#include "src/jobmonitor/job_monitor.h"

namespace vexo::config {
struct Config;
}

namespace vexo::status {

using devicerequester::Requester;
using Clock = std::chrono::system_clock;

struct Banner {
  std::string Class;  // "class": "error" or "info"
  std::string Text;   // "text"
  std::string Link;   // "link"
};

struct DeviceInfoV2 {
  std::string Name;             // "name"
  std::string State;            // "state"
  std::string DeviceID;         // "device_id"
  std::string FirmwareVersion;  // "firmware_version"
  std::string DeviceModel;      // "device_model"
  std::vector<Banner> Banners;  // "banners"
  std::string PortalLink;       // "portal_link"
};

struct SDCardInfo {
  std::string TotalSize, AvailableSize, Status, DiskEncrypted;
};
struct FlashInfo {
  std::string TotalSize, AvailableSize, FileSystem, Status;
};
struct MemoryInfo {
  std::string TotalSize, AvailableSize, Status;
};
struct HardwareInfo {
  std::string Hostname;  // "hostname"
  std::string MACAddr;   // "mac_address"
  std::string Uptime;    // "uptime"
  SDCardInfo SDCardInfo_;
  FlashInfo FlashInfo_;
  MemoryInfo MemoryInfo_;
};

struct NetworkInfo {
  std::string IPAddress, SubnetMask, Enabled, DefaultRouter, PrimaryDNS, FallbackDNS, PrimaryNTP, FallbackNTP,
      NTPSynchronized;
};

struct IdentityInfo {
  std::string SerialNumber, IssuedAt, ExpiresAt;
};

struct Service {
  std::string Name, State, Status, Version;
};

struct RecordingInfo {
  std::string StartTime, StopTime, RecordingStatus, Framerate, Resolution, Channel;
};
struct RecordingsInfo {
  // Absent (written as null) when there is nothing to list.
  std::optional<std::vector<RecordingInfo>> Recordings;
  int64_t ChannelsRecording = 0;
  int64_t TotalChannels = 0;
  // "Recording", "Inactive" or "Partial".
  std::string Status() const;
};

struct JobInfo {
  std::string Name, Progress;
  int64_t RawProgress = 0;
  std::string Status, UpdatedAt, StartedAt, FinishedAt;
};

nlohmann::ordered_json ToJSON(const DeviceInfoV2& v);
nlohmann::ordered_json ToJSON(const HardwareInfo& v);
nlohmann::ordered_json ToJSON(const NetworkInfo& v);
nlohmann::ordered_json ToJSON(const IdentityInfo& v);
nlohmann::ordered_json ToJSON(const Service& v);
nlohmann::ordered_json ToJSON(const RecordingsInfo& v);
nlohmann::ordered_json ToJSON(const JobInfo& v);

// One network interface as the system lists it.
struct NetInterface {
  std::string Name;
  std::string HardwareAddr;  // raw bytes; empty when the interface has none
  // Its addresses as "address/prefix" (an address with a network mask) or a bare
  // address; AddrsErr set when they could not be listed.
  std::vector<std::string> Addrs;
  errors::Error AddrsErr;
};

// What the deployment sets for the status page: the lists behind the device's
// banners and their links, the portal link while none was saved, and the free
// space below which storage and memory count as low.
struct Settings {
  std::string SupportedFirmwareVersions;  // SUPPORTED_FIRMWARE_VERSIONS
  std::string OutdatedFirmwareVersions;   // OUTDATED_FIRMWARE_VERSIONS
  std::string CertifiedDeviceModels;      // CERTIFIED_DEVICE_MODELS
  std::string FirmwareHelpLink;           // FIRMWARE_HELP_LINK
  std::string CertifiedModelsHelpLink;    // CERTIFIED_MODELS_HELP_LINK
  std::string OS13AdvisoryLink;           // OS13_ADVISORY_LINK
  std::string DefaultPortalLink;          // DEFAULT_PORTAL_LINK
  uint64_t LowFlashBytes = 0;             // LOW_FLASH_BYTES
  uint64_t LowMemoryBytes = 0;            // LOW_MEMORY_BYTES
  uint64_t LowSDBytes = 0;                // LOW_SD_BYTES

  static Settings FromConfig(const config::Config& cfg);
};

// Where the local figures come from; SystemSources() reads the running system,
// tests point them at fixtures.
struct Sources {
  std::string uptimePath = "/proc/uptime";
  std::string meminfoPath = "/proc/meminfo";
  flash::Sources flash;
  std::function<errors::Result<std::string>()> hostname;
  std::function<errors::Result<std::vector<NetInterface>>()> interfaces;
  // The device id as start-up holds it; none: empty.
  identity::DeviceIDSource DeviceID;
  std::string cloudUrlsPath;  // the cloud addresses file; the default when empty
  // The rules whose recordings are listed; when empty, those of recordingConfigs.
  std::function<std::vector<std::string>()> recordingRules;
  std::shared_ptr<const channel::RecordingStore> recordingConfigs;  // null: the default rule alone
  std::shared_ptr<recordings::Source> recordings;  // null: no rule answers
  std::function<Clock::time_point()> now;
  Settings settings;
};
Sources SystemSources();

// The device summary. name "Unavailable" when the claim record cannot be read.
std::pair<DeviceInfoV2, errors::Error> GetDeviceInfo(const Context& ctx, claims::Gatherer* claims,
                                                     const utils::BasicDeviceInformation* info,
                                                     jobmonitor::Broker* broker, const Sources& src);
std::pair<HardwareInfo, errors::Error> GetHardwareInfo(const Context& ctx, Requester& req, const Sources& src);
std::pair<NetworkInfo, errors::Error> GetNetworkInfo(const Context& ctx, Requester& req);
errors::Result<IdentityInfo> GetIdentityInfo(identity::Auth& auth);

// The default interface's IPv4 address and MAC ("aa:bb:..").
errors::Result<std::pair<std::string, std::string>> GetDeviceNetworkInfo(const Sources& src);
struct SDFigures {
  std::string total, available, status, encrypted;
};
// A card in order with less free space than lowSDBytes is "Low Storage".
errors::Result<SDFigures> GetSDCardInfo(const Context& ctx, Requester& req, uint64_t lowSDBytes);
SDFigures sdCardInfoFrom(const sd::SDDiskInfo& d, uint64_t lowSDBytes);
errors::Result<FlashInfo> GetFlashInfo(const Sources& src);
errors::Result<MemoryInfo> GetMemoryInfo(const Sources& src);

// Installed applications; no list when the camera lists none.
errors::Result<std::optional<std::vector<Service>>> GetServicesInfo(const Context& ctx, Requester& req);
errors::Result<std::vector<Service>> GetAcapsServicesStatus(const Context& ctx, Requester& req);

struct RecordingsResult {
  std::vector<RecordingInfo> recordings;
  int64_t channelsRecording = 0;
  int64_t totalChannels = 0;
};
RecordingsResult GetRecordingInfo(const Context& ctx, Requester& req, int64_t limit, const Sources& src);
std::vector<RecordingInfo> buildRecordingsList(std::vector<RecordingInfo> active, std::vector<RecordingInfo> other,
                                               int64_t limit);
// The distinct recording rules of the store, or the default rule when it names none.
std::vector<std::string> recordingRuleNames(const channel::RecordingStore* store);

std::vector<JobInfo> GetJobInfo(jobmonitor::Broker& broker, const Sources& src);

// Texts shared with the routes.
// "2025-03-07 14:05:09" in UTC.
std::string FormatIdentityTime(Clock::time_point t);
std::optional<Clock::time_point> ParseIdentityTime(const std::string& s);
// A duration rounded as asked, as "1h2m3s" (the largest span the type holds
// when it does not fit).
std::string RoundedDuration(Clock::duration d, std::chrono::seconds unit);
// Title case of every word ("Checking for Updates" -> "Checking For Updates").
std::string TitleCase(const std::string& s);

}  // namespace vexo::status
