// The camera's basic device information (model, firmware version, architecture
// and the rest), read once at start and shared read-only.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::utils {

struct PropertyList {
  std::string ProdNbr;  // model number, such as P3265-LVE
  std::string HardwareID;
  std::string ProdFullName;
  std::string Version;  // firmware version
  std::string ProdType;
  std::string Brand;
  std::string WebURL;
  std::string ProdVariant;
  std::string SerialNumber;
  std::string ProdShortName;
  std::string BuildDate;
  std::string Architecture;     // left out of the JSON when empty
  std::string Soc;              // left out of the JSON when empty
  std::string SocSerialNumber;  // left out of the JSON when empty
};

struct BasicDeviceInformationData {
  PropertyList propertyList;
};

// The camera's answer of the basic device information API.
struct BasicDeviceInformation {
  std::string APIVersion;  // "apiVersion"
  BasicDeviceInformationData Data;  // "data"

  std::string GetDeviceModel() const { return Data.propertyList.ProdNbr; }
  std::string GetFirmwareVersion() const { return Data.propertyList.Version; }
  std::string GetProductType() const { return Data.propertyList.ProdType; }
  std::string GetArchitecture() const { return Data.propertyList.Architecture; }
  std::string GetSystemOnChip() const { return Data.propertyList.Soc; }
  std::string GetDeviceModelAndManufacturer() const { return Data.propertyList.ProdShortName; }
};

nlohmann::ordered_json ToJSON(const BasicDeviceInformation& info);
// Any valid JSON object; a key of the wrong type is an error.
errors::Result<BasicDeviceInformation> BasicDeviceInformationFromJSON(const nlohmann::json& j);

// True when there is no information, no firmware version, or one of the 11 series.
bool IsOS11(const BasicDeviceInformation* info);
// Model number and firmware version are both known.
bool hasRequiredBasicDeviceInformation(const BasicDeviceInformation& info);

// One call with one requester and request body.
errors::Result<BasicDeviceInformation> getBasicDeviceInformation(const Context& ctx, devicerequester::Requester* requester,
                                                                 const std::string& body);
// The information through the device users' requester, else through the
// requester without credentials; fails only when neither gives usable figures.
errors::Result<BasicDeviceInformation> GetBasicDeviceInformation(const Context& ctx,
                                                                 devicerequester::Requester* deviceRequester,
                                                                 devicerequester::Requester* noAuthRequester);

}  // namespace vexo::utils
