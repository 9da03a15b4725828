// The process root: owns the application context and, in later stages, the
// managers of every subsystem and the servers. For now a thin shell whose
// start-up reports that it is not built yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::application {

// The default recording configuration of a channel.
struct DefaultRecordingConfig {
  std::string resolution;
  int64_t fps = 0;
  std::string codec;
  int64_t targetBitRate = 0;
  int64_t maxBitRate = 0;
  int64_t compression = 0;
  std::string zipStreamStrength;
  int64_t recordingSplit = 0;
  int64_t index = 0;
};

class Application {
 public:
  // Prepares the application (the default recording configuration, and the
  // application context).
  static errors::Result<std::unique_ptr<Application>> New();

  // Runs start-up and then serves until an orderly shutdown; returns an error when
  // start-up fails.
  errors::Result<void> Run();
  // Cancels the application context.
  errors::Result<void> Shutdown();

  const DefaultRecordingConfig& defaultConfig() const { return defaultConfig_; }
  const context::Context& ctx() const { return ctx_; }

 private:
  Application() = default;

  context::Context ctx_;
  context::CancelFunc cancelFunc_;
  DefaultRecordingConfig defaultConfig_;
};

}  // namespace vexo::application
