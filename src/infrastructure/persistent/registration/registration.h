// The device's registration with the global registry and its file
// "registration.txt" in the registration directory: one JSON object {"id": ...}
// and a newline, mode 0666, written whole.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"

namespace vexo::registration {

inline constexpr const char* kRegistrationFile = "registration.txt";

// The body of a registration request.
struct SystemInfo {
  std::string MACAddress;  // "mac_address"
  std::string HardwareID;  // "hardware_id"
};
struct Payload {
  std::string PublicKey;  // "public_key": the certificate PEM
  SystemInfo Info;        // "system_info"
};
nlohmann::ordered_json ToJSON(const Payload& p);

class Registration : public identity::Registration {
 public:
  Registration(std::shared_ptr<devicerequester::Requester> globalRegistry, std::string localRegistrationPath);

  // The device id of the registration file.
  errors::Result<std::string> ID() override;
  // Registers the device. A 409 answer gives "conflict" without error; an answer
  // without a device id is a failed registration and writes nothing.
  errors::Result<identity::Status> Register(const context::Context& ctx,
                                            const identity::RegistrationInformation& info) override;
  // "registered" when the file holds a non-empty id, "not-registered" when it is
  // missing or the id is empty; unreadable files are errors.
  errors::Result<identity::Status> Status() override;

  std::string FilePath() const;

 private:
  std::shared_ptr<devicerequester::Requester> globalRegistry_;
  std::string localRegistrationPath_;
};

errors::Result<void> writeRegistrationFile(const std::string& path, const std::string& id);
errors::Result<std::string> readRegistrationFile(const std::string& path);

}  // namespace vexo::registration
