// A token source for tests of cloud clients: every GenerateJWT answers one
// fixed token, or, while fail is set, an error with the given text; it counts
// the calls and keeps the tokens a cloud answered 401 to (Refused), in order.
// Safe to use from several threads at once.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/interface/identity/identity.h"

namespace vexo::rigs {

class TokenSource : public identity::JWTProvider {
 public:
  explicit TokenSource(std::string token = "access-token", std::string failure = "token service down")
      : token_(std::move(token)), failure_(std::move(failure)) {}

  errors::Result<std::string> GenerateJWT(const context::Context&) override {
    ++calls;
    if (fail) return errors::Fail(errors::Error::New(failure_));
    return token_;
  }
  void Refused(const std::string& token) override {
    std::lock_guard l(mu_);
    refused_.push_back(token);
  }

  // The refused tokens so far, and forgetting them.
  std::vector<std::string> Refusals() const {
    std::lock_guard l(mu_);
    return refused_;
  }
  void ClearRefusals() {
    std::lock_guard l(mu_);
    refused_.clear();
  }

  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  const std::string token_;
  const std::string failure_;
  mutable std::mutex mu_;
  std::vector<std::string> refused_;
};

}  // namespace vexo::rigs
