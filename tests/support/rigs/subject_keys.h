// A device key handler for tests that signs nothing: each token names its subject
// ("token-for-<device id>"), so that what a requester sent can be compared and a
// double can check the subject. With fail set, no token can be made.
#pragma once

#include <string>

#include "src/interface/identity/identity.h"

namespace vexo::rigs {

class SubjectKeys : public identity::KeyHandler {
 public:
  errors::Result<std::string> Base64PublicCert() override { return std::string(); }
  errors::Result<std::string> CreateCSR(const claims::Claims&) override { return std::string(); }
  errors::Result<std::string> GenerateJWT(const std::string& device_id) override {
    if (fail) return errors::Fail(errors::Error::New("private key has not been loaded from disk"));
    return "token-for-" + device_id;
  }
  errors::Result<void> Load() override { return errors::Ok(); }
  errors::Result<identity::PKey> PrivateKey() override { return identity::PKey(); }
  errors::Result<std::string> PrivatePem() override { return std::string(); }
  errors::Result<identity::PKey> PublicKey() override { return identity::PKey(); }
  errors::Result<std::string> PublicPem() override { return std::string(); }
  bool fail = false;
};

}  // namespace vexo::rigs
