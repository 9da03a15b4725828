// Channel capabilities that join several camera settings: overlays (an image
// parameter and the recording stream profile), the recording settings kept in
// the channel's recording stream profile (compression, frame rate, resolution,
// zipstream strength) and the rotation with its automatic switch.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/models/axis_capabilities/param_provider.h"

namespace vexo::axis_capabilities {

// The zipstream strengths as the camera names them and as the cloud sees them.
lookupTable& zipStreamStrengthTable();
const std::vector<std::string>& validZipStreamStrengths();

// Camera overlay value -> the stream profile's "overlays" value.
std::map<std::string, std::string> overlayStreamLookup();

// Reads through the parameter provider it is made with, and writes as it does.
class ChannelOverlayCapabilityProvider : public FlaggedProvider {
 public:
  ChannelOverlayCapabilityProvider(std::shared_ptr<ParamCGICapabilityProvider> base,
                                   std::map<std::string, std::string> streamLookup, int64_t index)
      : FlaggedProvider(base->writeFlags()), base_(std::move(base)), streamLookup_(std::move(streamLookup)), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override { return base_->Read(readData); }
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

  // The camera value and the stream-profile value of a shown value.
  errors::Result<std::pair<std::string, std::string>> lookupValues(const std::string& value) const;
  errors::Result<std::string> getStreamSetting(const std::string& cameraValue) const;

 private:
  std::shared_ptr<ParamCGICapabilityProvider> base_;
  std::map<std::string, std::string> streamLookup_;
  int64_t index_;
};

class ChannelRecordingCompressionCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelRecordingCompressionCapabilityProvider(int64_t index)
      : FlaggedProvider({.restartRecordings = true, .verify = true}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  capabilities::IntRangeAllowedValues allowedValues_;
  int64_t index_;
};

class ChannelRecordingFPSCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelRecordingFPSCapabilityProvider(int64_t index)
      : FlaggedProvider({.restartRecordings = true, .verify = true}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;
  errors::Result<void> checkFPSValue(const std::string& value) const;

 private:
  capabilities::IntRangeAllowedValues allowedValues_;
  int64_t index_;
};

// The "fps value is out of the allowed range" error, compared by identity.
const errors::Error& ErrFPSOutOfRange();

// An int range whose minimum is raised to 2.
errors::Result<std::pair<int64_t, int64_t>> setMinValue(const nlohmann::ordered_json& allowedValues);

class ChannelRecordingResolutionCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelRecordingResolutionCapabilityProvider(int64_t index)
      : FlaggedProvider({.restartRecordings = true, .verify = true}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  std::shared_ptr<lookupTable> lut_;
  int64_t index_;
};

class ChannelRecordingZipStreamStrengthCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelRecordingZipStreamStrengthCapabilityProvider(int64_t index)
      : FlaggedProvider({.restartRecordings = true, .verify = true}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;
  std::string NormaliseValue(const std::string& value) override;
  errors::Result<std::vector<std::string>> getAllowedStrengths(const ReadData& readData);

 private:
  int64_t index_;
  std::mutex lock_;
  std::optional<std::vector<std::string>> allowedStrengths_;
};

class ChannelRotationCapabilityProvider : public FlaggedProvider {
 public:
  explicit ChannelRotationCapabilityProvider(int64_t index) : FlaggedProvider({}), index_(index) {}
  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

 private:
  int64_t index_;
};

}  // namespace vexo::axis_capabilities
