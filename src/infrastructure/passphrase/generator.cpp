/*
 * Turns random bytes into a passphrase in three layers: a byte source, an unbiased index drawn
 * from its bytes, and a generator that looks each index up in the word list. The source is
 * injectable, so a scripted one makes the words predictable. In test mode the source and the list
 * are bypassed. A mutex covers just the last stored result, not the drawing.
 */
#include "src/infrastructure/passphrase/generator.h"

#include <cstdint>
#include <limits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "lib/platform/format/format.h"
#include "src/infrastructure/passphrase/wordlist.h"

namespace vexo::passphrase {

namespace {
// A true random source rejects a draw with a probability below 2^-19 for the word
// list; this many rejections in a row means the source is broken.
constexpr int kMaxRejections = 64;
}  // namespace

errors::Result<void> SecureRandomBytes(unsigned char* buf, size_t len) {
  if (RAND_bytes(buf, static_cast<int>(len)) != 1) {
    char text[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    return errors::Fail(errors::Error::New(std::string("random source failed: ") + text));
  }
  return errors::Ok();
}

errors::Result<size_t> UniformIndex(const RandomSource& random, size_t n) {
  constexpr uint64_t kRange = uint64_t{1} << 32;
  // Zero would divide by zero below, and with n above 2^32 the limit would come out as 0 and
  // reject every draw.
  if (n == 0 || n > kRange) return errors::Fail(errors::Error::New("invalid range for a random index"));
  // For n = 10 the remainder is 6, so the limit is 4294967290 and the six draws from there up are
  // rejected. When n is a power of two nothing is.
  const uint64_t limit = kRange - kRange % n;  // the largest multiple of n in range
  for (int i = 0; i < kMaxRejections; ++i) {
    unsigned char b[4];
    if (auto r = random(b, sizeof b); !r) return errors::Fail(r.error());
    const uint64_t v = uint64_t{b[0]} << 24 | uint64_t{b[1]} << 16 | uint64_t{b[2]} << 8 | uint64_t{b[3]};
    if (v < limit) return static_cast<size_t>(v % n);
  }
  return errors::Fail(errors::Error::New("random source yields no usable values"));
}

PassphrasePasswordGenerator::PassphrasePasswordGenerator(GeneratorOptions opts)
    : testMode_(opts.testMode), random_(opts.random ? std::move(opts.random) : RandomSource(SecureRandomBytes)) {}

errors::Result<secrets::SDCardSecrets> PassphrasePasswordGenerator::GenerateSecrets() {
  secrets::SDCardSecrets s;
  if (testMode_) {
    s.Passphrase = kTestPassphrase;
  } else {
    const auto words = EFFLargeWordList();
    for (int i = 0; i < kPassphraseWords; ++i) {
      auto idx = UniformIndex(random_, words.size());
      if (!idx) return errors::Fail(Errorf("failed to generate passphrase: %w", idx.error()));
      if (i > 0) s.Passphrase += '-';
      s.Passphrase += words[*idx];
    }
  }
  // A failed draw has returned by now, so the previously stored secrets survive it.
  std::lock_guard lock(mu_);
  secrets_ = s;
  return s;
}

std::optional<secrets::SDCardSecrets> PassphrasePasswordGenerator::Secrets() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

PassphrasePasswordGenerator NewPassphrasePasswordGenerator() { return PassphrasePasswordGenerator(); }

}  // namespace vexo::passphrase
