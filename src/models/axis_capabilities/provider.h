// One setting's reader and writer, as the capabilities manager drives it: Read
// with the read data of one pass, Write with the write data of one settings
// write, and the flags that say what the manager does after a write.
#pragma once

#include <string>

#include "lib/platform/errors/error.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

class Provider {
 public:
  virtual ~Provider() = default;
  // A capability with an empty Type means "nothing to offer on this camera".
  virtual errors::Result<capabilities::Capability> Read(const ReadData& readData) = 0;
  virtual bool RestartRecordingsAfterWrite() = 0;
  virtual bool RestartStreamAfterWrite() = 0;
  virtual bool VerifyAfterWrite() = 0;
  virtual errors::Result<void> Write(const WriteData& writeData, const std::string& value) = 0;
  // The value in the form the camera reports it back, so that a write is stored
  // and compared with its read-back in that form. Most providers report a value
  // as it was written.
  virtual std::string NormaliseValue(const std::string& value) { return value; }
};

// What the manager does after a write of a provider's capability.
struct WriteFlags {
  bool restartRecordings = false;
  bool restartStream = false;
  bool verify = false;
};

// A provider whose write flags are fixed when it is made: they are carried here,
// once, instead of in three overrides of every provider.
class FlaggedProvider : public Provider {
 public:
  explicit FlaggedProvider(WriteFlags flags) : writeFlags_(flags) {}
  bool RestartRecordingsAfterWrite() final { return writeFlags_.restartRecordings; }
  bool RestartStreamAfterWrite() final { return writeFlags_.restartStream; }
  bool VerifyAfterWrite() final { return writeFlags_.verify; }
  const WriteFlags& writeFlags() const { return writeFlags_; }

 private:
  WriteFlags writeFlags_;
};

}  // namespace vexo::axis_capabilities
