/*
 * Wraps OpenSSL so that keys, text and errors leave it as PKey handles, strings and Results
 * instead of raw pointers and return codes. Private and public keys share one encoder and one
 * decoder, and differ in the selection and the error text passed in. The decoder runs the encoder
 * on its own result to confirm the input was in the exact form wanted. PEM framing is a separate
 * layer that knows nothing of keys. Reading an error also empties the thread's OpenSSL queue, so
 * an old entry does not turn up in a later message.
 */
#include "src/infrastructure/persistent/identity/crypto.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace vexo::persistent_identity {

namespace {

// These deleters let a unique_ptr own the OpenSSL handles, so the early returns below release
// them.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};

// Call it straight after the failed OpenSSL call: it takes its detail from the thread's error
// queue, which another call could change.
errors::Error SSLError(std::string_view what) {
  std::string detail = OpenSSLErrorText();
  std::string text(what);
  if (!detail.empty()) text += ": " + detail;
  return errors::Error::New(std::move(text));
}

// For an RSA key, "type-specific" DER means PKCS #1. The selection then decides between
// RSAPrivateKey and RSAPublicKey.
errors::Result<std::string> EncodeKey(const identity::PKey& key, int selection, std::string_view what) {
  if (!key) return errors::Fail(errors::Error::New(std::string(what) + ": no key"));
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "DER", "type-specific", nullptr));
  // A context can exist without any encoder that fits the key, so the count is checked as well as
  // the pointer.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return errors::Fail(SSLError(what));
  unsigned char* data = nullptr;
  size_t len = 0;
  // Passing a null data pointer makes OpenSSL allocate the buffer, which this function then has to
  // free.
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return errors::Fail(SSLError(what));
  std::string out(reinterpret_cast<const char*>(data), len);
  // The buffer may hold a private key, so it is wiped before it is released.
  OPENSSL_clear_free(data, len);
  return out;
}

errors::Result<identity::PKey> DecodeRSA(std::string_view der, int selection, std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", selection, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0) return errors::Fail(SSLError(what));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The call moves data forward and lowers len by what it consumed. Three stray bytes after a key
  // leave len at 3, which the trailing data check below refuses.
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || pkey == nullptr) {
    // Trying several decoders can queue entries that say little about the input, so they are
    // dropped and the fixed text is returned.
    ERR_clear_error();
    return errors::Fail(errors::Error::New(std::string(what)));
  }
  // Ownership passes to the handle before the remaining checks, so a refusal there still frees the
  // key.
  identity::PKey key = identity::AdoptPKey(pkey);
  if (len != 0) return errors::Fail(errors::Error::New(std::string(what) + ": trailing data"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return errors::Fail(errors::Error::New(std::string(what) + ": not an RSA key"));
  }
  // OpenSSL's decoders also take other forms of the key (PKCS #8, SubjectPublicKeyInfo);
  // only the exact PKCS #1 encoding is accepted.
  auto again = EncodeKey(key, selection, what);
  // Comparing bytes also refuses a key that decodes correctly but was not written in the form the
  // encoder produces.
  if (!again || *again != der) return errors::Fail(errors::Error::New(std::string(what)));
  return key;
}

}  // namespace

std::string OpenSSLErrorText() {
  // ERR_get_error takes the oldest entry of the queue, usually the one nearest the root cause. The
  // rest are thrown away below.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

std::optional<PemBlock> DecodePEM(std::string_view text) {
  // The BIO reads the caller's memory without copying it. The length is given, so the text needs
  // no terminating zero.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The three buffers belong to this function after a successful read. They are copied into the
  // block first and freed afterwards, the data with a wipe since it may be a private key.
  PemBlock block{name ? name : "", header ? header : "",
                 std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // 48 input bytes make one 64-character line.
  for (size_t off = 0; off < der.size(); off += 48) {
    // The last line takes what is left: 100 bytes are cut into 48, 48 and 4, giving lines of 64,
    // 64 and 8 characters.
    const size_t n = std::min<size_t>(48, der.size() - off);
    // EVP_EncodeBlock adds a zero byte after its 64 characters, hence 65. The count it returns
    // leaves that byte out, so it never reaches the output.
    unsigned char line[65];
    const int written = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(der.data() + off), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(written));
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

errors::Result<identity::PKey> GenerateRSAKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (raw == nullptr) return errors::Fail(SSLError("rsa key generation failed"));
  return identity::AdoptPKey(raw);
}

errors::Result<std::string> MarshalPKCS1PrivateKey(const identity::PKey& key) {
  return EncodeKey(key, EVP_PKEY_KEYPAIR, "failed to encode the private key");
}

errors::Result<identity::PKey> ParsePKCS1PrivateKey(std::string_view der) {
  return DecodeRSA(der, EVP_PKEY_KEYPAIR, "x509: invalid PKCS #1 private key");
}

errors::Result<std::string> MarshalPKCS1PublicKey(const identity::PKey& key) {
  return EncodeKey(key, EVP_PKEY_PUBLIC_KEY, "failed to encode the public key");
}

errors::Result<identity::PKey> ParsePKCS1PublicKey(std::string_view der) {
  return DecodeRSA(der, EVP_PKEY_PUBLIC_KEY, "x509: invalid PKCS #1 public key");
}

std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is 4n/3 rounded up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3
  // give 4, and a 256-byte signature gives 342.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  // Bytes are read as unsigned so that values above 127 are not sign-extended into the bits of
  // their neighbours.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes. "Man" is 0x4D616E,
    // which splits into 19, 22, 5 and 46 and gives "TWFu".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // Left-over bytes are shifted to the same positions as in a full group, with zero bits filling
  // the last index. "M" gives "TQ" and "Ma" gives "TWE", with no "=" added.
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

errors::Result<std::string> SignRS256(const identity::PKey& key, std::string_view data) {
  if (!key) return errors::Fail(errors::Error::New("no signing key"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The padding is set explicitly because RS256 means PKCS #1 v1.5, and a PSS signature would not
  // verify as such. pctx belongs to ctx and is not freed separately.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return errors::Fail(SSLError("sign init failed"));
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // With no output buffer the call only reports the largest possible signature size. The second
  // call signs, and len then holds the real size to which the string is cut.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return errors::Fail(SSLError("sign failed"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return errors::Fail(SSLError("sign failed"));
  }
  sig.resize(len);
  return sig;
}

}  // namespace vexo::persistent_identity
