// The claim record: fetched from the global registry and kept in the claims file
// of the registration directory (one JSON object in the record's key order, "<",
// ">" and "&" escaped, and a newline; mode 0666, written whole).
#pragma once

#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::persistent_claims {

class Gatherer : public claims::Gatherer {
 public:
  Gatherer(std::shared_ptr<devicerequester::Requester> globalRegistry, std::string localRegistrationPath,
           std::string claimsFile);

  errors::Result<void> DeleteLocal() override;
  // The registry's record for any answer from 200 to 399; 202 means not claimed yet
  // (DeviceNotClaimedError).
  errors::Result<claims::Claims> Fetch(const context::Context& ctx, const std::string& deviceID,
                                       const std::string& token) override;
  // The claims file's record; "device not claimed" when it lacks cluster or org id.
  errors::Result<claims::Claims> GetLocal() override;
  std::string Path() override;
  errors::Result<void> StoreLocal(const claims::Claims& c) override;

 private:
  std::shared_ptr<devicerequester::Requester> globalRegistry_;
  std::string localRegistrationPath_;
  std::string claimsFile_;
};

// True when the record names its cluster and organisation.
bool IsClaimed(const claims::Claims& c);

}  // namespace vexo::persistent_claims
