// Generates the SD-card encryption passphrase: four words of the EFF large word
// list, each drawn uniformly and independently from a cryptographically secure
// random source, joined by "-".
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/platform/errors/error.h"
#include "src/interface/secrets/secrets.h"

namespace vexo::passphrase {

inline constexpr int kPassphraseWords = 4;
// What a generator in test mode returns.
inline constexpr const char* kTestPassphrase = "mellow-tundrax-lighthouse";

// Fills a buffer with random bytes.
using RandomSource = std::function<errors::Result<void>(unsigned char* buf, size_t len)>;
// OpenSSL's cryptographically secure generator.
errors::Result<void> SecureRandomBytes(unsigned char* buf, size_t len);

// A number in [0, n), uniform: 32-bit draws at or above the largest multiple of
// n are thrown away rather than folded in (no modulo bias). Fails when the
// source fails, or keeps yielding rejected draws.
errors::Result<size_t> UniformIndex(const RandomSource& random, size_t n);

struct GeneratorOptions {
  bool testMode = false;
  // SecureRandomBytes when empty.
  RandomSource random;
};

class PassphrasePasswordGenerator {
 public:
  explicit PassphrasePasswordGenerator(GeneratorOptions opts = {});

  // A new passphrase, also kept as the last one generated.
  errors::Result<secrets::SDCardSecrets> GenerateSecrets();
  std::optional<secrets::SDCardSecrets> Secrets() const;

 private:
  const bool testMode_;
  const RandomSource random_;
  mutable std::mutex mu_;  // guards secrets_
  std::optional<secrets::SDCardSecrets> secrets_;
};

// Nothing in the agent calls it today (the passphrase keeper holds a generator);
// it stays as the module's named factory.
PassphrasePasswordGenerator NewPassphrasePasswordGenerator();

}  // namespace vexo::passphrase
