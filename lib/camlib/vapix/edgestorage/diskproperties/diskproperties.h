// The camera's answer to a disk-properties request (such as enabling disk
// encryption): a success element, or an error element with a code and a
// description.
#pragma once

#include <optional>
#include <string>

#include <pugixml.hpp>

#include "lib/camlib/vapix/general_response_error.h"
#include "lib/platform/errors/error.h"

namespace vexo::diskproperties {

// An element or attribute name: the namespace it resolves to and its local name.
struct XMLName {
  std::string Space;
  std::string Local;
};

struct GeneralSuccessElement {
  std::string GeneralSuccess;
};

struct GeneralErrorElement {
  std::string ErrorCode;
  std::string ErrorDescription;
};

struct ErrorElement {
  GeneralErrorElement GeneralError;
};

struct GeneralResponse {
  diskproperties::XMLName XMLName;
  std::string Xmlns;
  std::string Xsi;
  std::string SchemaLocation;
  std::string SchemaVersion;
  GeneralSuccessElement Success;
  std::optional<ErrorElement> Error;

  // None when the answer has no "Error" element.
  std::optional<vapix::GeneralResponseError> GetError() const;
};

// Fills *out from the answer's root element. Elements and attributes match by
// their local name, whatever their prefix.
errors::Result<void> DecodeGeneralResponse(const pugi::xml_node& root, GeneralResponse* out);

}  // namespace vexo::diskproperties
