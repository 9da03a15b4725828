// The provider of one camera parameter: reads the parameter's definition (its
// type and allowed values) from the camera, or, once the manager holds a
// previous capability, takes the current value from the manager's parameter
// list; writes the parameter back. Also the two-way table between a camera's
// enumeration values and the values shown to the cloud.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/models/axis_capabilities/provider.h"
#include "src/models/axis_capabilities/document.h"

namespace vexo::axis_capabilities {

// Camera values and the values the cloud sees, in insertion order; the first
// match wins. Safe to share between tasks.
class lookupTable {
 public:
  void add(std::string apiValue, std::string displayValue);
  std::string getDisplayValue(const std::string& value) const;
  std::string getAPIValue(const std::string& value) const;
  // As getAPIValue, display values compared without regard to letter case.
  std::string getAPIValueFold(const std::string& value) const;
  std::vector<std::string> displayValues() const;

 private:
  struct Entry {
    std::string apiValue;
    std::string displayValue;
  };
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};

// Unicode simple case folding of both texts, then equality.
bool EqualFold(std::string_view a, std::string_view b);

struct axisCapability {
  capabilities::Capability capability;
  std::shared_ptr<lookupTable> lut;
};

using createCapabilityFunc =
    std::function<errors::Result<axisCapability>(const ReadData& readData, const std::string& name, bool readOnly)>;
using converterFunc = std::function<errors::Result<axisCapability>(const Document& doc, const std::string& prefix,
                                                                   const std::string& current, bool readOnly)>;

// The converters from a parameter definition to a capability.
errors::Result<axisCapability> docToString(const Document& doc, const std::string& prefix, const std::string& current,
                                           bool readOnly);
errors::Result<axisCapability> docBoolToStringList(const Document& doc, const std::string& prefix,
                                                   const std::string& current, bool readOnly);
errors::Result<axisCapability> docEnumToStringList(const Document& doc, const std::string& prefix,
                                                   const std::string& current, bool readOnly);
errors::Result<axisCapability> docToIntRange(const Document& doc, const std::string& prefix,
                                             const std::string& current, bool readOnly);

errors::Result<axisCapability> capabilityFromXml(std::string xml, const std::string& name, bool readOnly,
                                                 const converterFunc& converter);
errors::Result<axisCapability> capabilityFromParams(const ReadData& readData, const std::string& name, bool readOnly,
                                                    const converterFunc& converter);

// The four builders.
errors::Result<axisCapability> stringValueFromParams(const ReadData& readData, const std::string& name, bool readOnly);
errors::Result<axisCapability> stringListFromBoolParams(const ReadData& readData, const std::string& name,
                                                        bool readOnly);
errors::Result<axisCapability> stringListFromEnumParams(const ReadData& readData, const std::string& name,
                                                        bool readOnly);
errors::Result<axisCapability> intRangeFromParams(const ReadData& readData, const std::string& name, bool readOnly);

// The previous capability with its current value from the parameter list, when
// the read data has both.
std::optional<capabilities::Capability> cachedValueLut(const ReadData& readData, const std::string& name,
                                                       const lookupTable* table);

class ParamCGICapabilityProvider : public FlaggedProvider {
 public:
  struct Flags {
    bool readOnly = false;
    bool restartRecordingsAfterWrite = false;
    bool restartStreamAfterWrite = false;
    bool verifyAfterWrite = false;
    bool useLut = false;
  };
  ParamCGICapabilityProvider(std::string axisGroup, createCapabilityFunc createCapability, Flags flags);

  errors::Result<capabilities::Capability> Read(const ReadData& readData) override;
  errors::Result<void> Write(const WriteData& writeData, const std::string& value) override;

  // The table in use (null until learned).
  std::shared_ptr<lookupTable> lut() const { return lut_; }

 private:
  std::string axisGroup_;
  createCapabilityFunc createCapability_;
  Flags flags_;
  // Set by the first full read; the manager calls providers one at a time.
  std::shared_ptr<lookupTable> lut_;
};

}  // namespace vexo::axis_capabilities
