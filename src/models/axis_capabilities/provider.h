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
};

// Offered by a provider whose camera reports a value in another form than the
// one written, so that a write can be compared with its read-back.
class ValueNormaliser {
 public:
  virtual ~ValueNormaliser() = default;
  virtual std::string NormaliseValue(const std::string& value) = 0;
};

}  // namespace vexo::axis_capabilities
