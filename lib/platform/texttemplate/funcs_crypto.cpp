// Password hashing, key and certificate generation, AES and password derivation.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

// encryptAES uses this for its result. It is declared outside the unnamed namespace, as inside it
// would name a different function local to this unit.
std::string B64EncodeStd(std::string_view in);

namespace {

// ---- bcrypt ------------------------------------------------------------------

// Blowfish's initial state is the fractional part of pi in hexadecimal; computed
// once (Machin's formula in fixed point) instead of carrying 4 KiB of tables.
constexpr size_t kPiWords = 18 + 4 * 256;

// Returns the first 1,042 fraction words of pi. The local static is initialised once, by the first
// caller, and C++ makes concurrent callers wait for it.
const std::array<uint32_t, kPiWords>& PiWords() {
  static const std::array<uint32_t, kPiWords> words = [] {
    // Each division drops less than one unit of the last limb, and the sums of several thousand
    // terms add these errors up. Four extra limbs are 128 bits, far more than the error can reach,
    // so the words handed out are exact.
    const size_t L = kPiWords + 4;  // fraction limbs plus guard limbs
    using Num = std::vector<uint32_t>;  // [0] integer part, then fraction, big-endian
    auto div_small = [&](Num& x, uint32_t d) {
      uint64_t rem = 0;
      for (size_t i = 0; i <= L; ++i) {
        // Long division from the top limb down. The remainder is below d, so each quotient digit
        // fits 32 bits.
        uint64_t cur = (rem << 32) | x[i];
        x[i] = static_cast<uint32_t>(cur / d);
        rem = cur % d;
      }
    };
    auto add = [&](Num& a, const Num& b) {
      uint64_t carry = 0;
      // Runs from the last limb, the least significant, so that the carry moves towards the
      // integer part.
      for (size_t i = L + 1; i-- > 0;) {
        uint64_t s = static_cast<uint64_t>(a[i]) + b[i] + carry;
        a[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
      }
    };
    auto sub = [&](Num& a, const Num& b) {
      int64_t borrow = 0;
      for (size_t i = L + 1; i-- > 0;) {
        int64_t s = static_cast<int64_t>(a[i]) - b[i] - borrow;
        borrow = s < 0 ? 1 : 0;
        // A negative difference has 2^32 added to it, and the limb above pays for that through
        // borrow.
        a[i] = static_cast<uint32_t>(s + (borrow << 32));
      }
    };
    auto is_zero = [&](const Num& x) {
      for (uint32_t w : x) {
        if (w) return false;
      }
      return true;
    };
    // Sums the series 1/x - 1/(3x^3) + 1/(5x^5) and so on. term holds the bare power of 1/x, and
    // the loop ends when that has shrunk to zero in this precision.
    auto atan_inv = [&](uint32_t x) {
      Num sum(L + 1, 0), term(L + 1, 0), t(L + 1, 0);
      term[0] = 1;
      div_small(term, x);
      uint64_t x2 = static_cast<uint64_t>(x) * x;
      for (uint32_t k = 0; !is_zero(term); ++k) {
        // Divided in a copy, because term is needed undivided for the next power.
        t = term;
        div_small(t, 2 * k + 1);
        if (k % 2 == 0) add(sum, t);
        else sub(sum, t);
        // div_small takes a 32-bit divisor. For 5 and 239 the squares are 25 and 57,121, so one
        // division is enough; a larger x would need two.
        if (x2 > 0xFFFFFFFFu) {
          div_small(term, x);
          div_small(term, x);
        } else {
          div_small(term, static_cast<uint32_t>(x2));
        }
      }
      return sum;
    };
    Num a = atan_inv(5), b = atan_inv(239);
    // pi = 16 atan(1/5) - 4 atan(1/239)
    Num pi(L + 1, 0);
    for (int i = 0; i < 16; ++i) add(pi, a);
    for (int i = 0; i < 4; ++i) sub(pi, b);
    std::array<uint32_t, kPiWords> w{};
    // Skips limb 0, the integer part 3.
    for (size_t i = 0; i < kPiWords; ++i) w[i] = pi[i + 1];
    return w;
  }();
  return words;
}

// The cipher state that bcrypt keeps rewriting. It starts from the words of pi, 18 for p and then
// 256 for each of the four boxes, and ExpandKey mixes keys into it.
struct Blowfish {
  uint32_t p[18];
  uint32_t s[4][256];
  Blowfish() {
    const auto& w = PiWords();
    for (int i = 0; i < 18; ++i) p[i] = w[static_cast<size_t>(i)];
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 256; ++i) s[k][i] = w[18 + static_cast<size_t>(k) * 256 + static_cast<size_t>(i)];
    }
  }
  // Each byte of x picks a word from its own box. Additions wrap at 32 bits and alternate with the
  // xor, so their order cannot be changed.
  uint32_t F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
  }
  // Each pass does two rounds with the halves in exchanged roles, which saves swapping them
  // between rounds; the one swap at the end puts them in the expected order.
  void Encrypt(uint32_t& l, uint32_t& r) const {
    for (int i = 0; i < 16; i += 2) {
      l ^= p[i];
      r ^= F(l);
      r ^= p[i + 1];
      l ^= F(r);
    }
    l ^= p[16];
    r ^= p[17];
    std::swap(l, r);
  }
  // Takes four bytes, high byte first, and starts again at the front when the data runs out. The
  // data must not be empty, because of the modulo. j belongs to the caller, so the next call
  // continues where this one stopped.
  static uint32_t Word(const std::string& data, size_t& j) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      w = (w << 8) | static_cast<unsigned char>(data[j]);
      j = (j + 1) % data.size();
    }
    return w;
  }
  // Mixes the key into p, then replaces p and the boxes with a chain of encryptions. A null salt
  // gives the plain Blowfish schedule. One call makes 9 + 4 * 128 = 521 encryptions.
  void ExpandKey(const std::string& key, const std::string* salt) {
    size_t j = 0;
    for (auto& x : p) x ^= Word(key, j);
    uint32_t l = 0, r = 0;
    size_t si = 0;
    // l and r live outside the lambda, so every output is the input of the next step. Encrypt
    // already uses the entries replaced so far, which makes the order of the steps part of the
    // result.
    auto step = [&](uint32_t& a, uint32_t& b) {
      if (salt) {
        // si runs on through p and all boxes, so a 16-byte salt supplies its two halves in turn.
        l ^= Word(*salt, si);
        r ^= Word(*salt, si);
      }
      Encrypt(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) step(p[i], p[i + 1]);
    for (auto& box : s) {
      for (int i = 0; i < 256; i += 2) step(box[i], box[i + 1]);
    }
  }
};

// Base64 with bcrypt's own alphabet and no padding, so a standard encoder would give other text.
// 16 bytes become 22 characters and 23 bytes become 31.
std::string BcryptBase64(const unsigned char* d, size_t n) {
  static const char kAlpha[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  size_t i = 0;
  while (i < n) {
    uint32_t c1 = d[i++];
    out += kAlpha[c1 >> 2];
    c1 = (c1 & 3) << 4;
    // One byte left: its last two bits are written as the high bits of a second character, with
    // zeros below them.
    if (i >= n) {
      out += kAlpha[c1];
      break;
    }
    uint32_t c2 = d[i++];
    c1 |= c2 >> 4;
    out += kAlpha[c1];
    c1 = (c2 & 0x0F) << 2;
    if (i >= n) {
      out += kAlpha[c1];
      break;
    }
    c2 = d[i++];
    c1 |= c2 >> 6;
    out += kAlpha[c1];
    out += kAlpha[c2 & 0x3F];
  }
  return out;
}

// Computes the full "$2a$" hash text for a given salt and cost. The salt must have at least 16
// bytes, since that many are encoded into the result. Equal arguments give equal text, which
// BcryptVerify relies on.
std::string BcryptWithSalt(const std::string& password, const std::string& salt, int cost) {
  // bcrypt uses 72 key bytes, and the closing zero counts as one of them. A password of 72 bytes
  // or more fills them itself and loses the zero; whatever lies beyond does not affect the hash.
  std::string key = password.substr(0, 72);
  key.push_back('\0');
  if (key.size() > 72) key.resize(72);
  Blowfish bf;
  bf.ExpandKey(key, &salt);
  // The cost is an exponent: 10 means 1,024 passes, and each step up doubles the time.
  for (uint64_t i = 0; i < (1ULL << cost); ++i) {
    // A high cost can run for very long, so the time is checked inside the loop; doing it every 64
    // passes keeps the check cheap.
    if (i % 64 == 0) CheckTime();
    bf.ExpandKey(key, nullptr);
    // The salt takes the place of the key here. The password pass must come first, as swapping the
    // two would give a hash that other bcrypt implementations do not accept.
    bf.ExpandKey(salt, nullptr);
  }
  // The fixed text that bcrypt encrypts: 24 bytes, read as six big-endian words.
  static const char kMagic[] = "OrpheanBeholderScryDoubt";
  uint32_t c[6];
  for (int i = 0; i < 6; ++i) {
    c[i] = (static_cast<uint32_t>(static_cast<unsigned char>(kMagic[4 * i])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(kMagic[4 * i + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(kMagic[4 * i + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(kMagic[4 * i + 3]));
  }
  for (int k = 0; k < 64; ++k) {
    // Each pair of words is a separate 64-bit block; the three blocks are not chained.
    for (int i = 0; i < 6; i += 2) bf.Encrypt(c[i], c[i + 1]);
  }
  unsigned char out[24];
  for (int i = 0; i < 6; ++i) {
    out[4 * i] = static_cast<unsigned char>(c[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(c[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(c[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(c[i]);
  }
  char costs[8];
  // Always two digits, so cost 5 is written "05". BcryptVerify reads the cost and the salt at
  // fixed positions.
  std::snprintf(costs, sizeof costs, "%02d", cost);
  return std::string("$2a$") + costs + "$" +
         BcryptBase64(reinterpret_cast<const unsigned char*>(salt.data()), 16) + BcryptBase64(out, 23);
}

std::string Bcrypt(const std::string& password, int cost = 10) {
  // Charged before the hashing starts. The salt is drawn anew on each call, so one password gives
  // a different hash every time.
  SpendCostly(kCostBcrypt);
  return BcryptWithSalt(password, RandomBytes(16), cost);
}

}  // namespace

// Takes the cost and the salt out of the stored text, hashes the password with them again and
// compares the complete texts. Malformed input gives false and not an error.
bool BcryptVerify(const std::string& password, const std::string& hash) {
  static const char kAlpha[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The layout is "$2a$", two cost digits, "$", then 22 characters of salt and 31 of hash.
  if (hash.size() != 60 || hash.compare(0, 4, "$2a$") != 0 || hash[6] != '$') return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // The range that bcrypt defines. It also keeps the shift by cost in BcryptWithSalt within 64
  // bits.
  if (cost < 4 || cost > 31) return false;
  std::string salt;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 7; i < 29; ++i) {
    const char* p = std::strchr(kAlpha, hash[i]);
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the hash needs the
    // second test.
    if (p == nullptr || *p == 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlpha);
    bits += 6;
    // Six bits come in per character and eight go out per byte: 22 characters are 132 bits, which
    // give 16 bytes and leave 4 bits over. Older bits shifted off the top of acc have already been
    // used.
    if (bits >= 8) {
      bits -= 8;
      salt += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (salt.size() != 16) return false;
  // The salt is encoded again with its 4 spare bits as zero, so a stored text with other bits
  // there does not match.
  return BcryptWithSalt(password, salt, cost) == hash;
}

namespace {

// ---- keys ----------------------------------------------------------------------

struct PkeyFree {
  // The deleters let unique_ptr own OpenSSL's objects, so that the many early error returns below
  // release them.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Copies the bytes, because the pointer leads into the BIO's own buffer and dies with it.
std::string BioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data ? data : "", static_cast<size_t>(n > 0 ? n : 0));
}

// OpenSSL's progress callback during prime searches: a zero answer abandons the
// generation, so that one RSA or DSA key (up to seconds on the camera) cannot
// carry a render far past its deadline.
int KeygenProgress(EVP_PKEY_CTX*) { return Expired() ? 0 : 1; }

// Returns null when any step fails or KeygenProgress stops the search. The context is freed on
// every path, and freeing a null one is harmless.
Pkey GenerateRSA(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0) {
    EVP_PKEY_CTX_set_cb(ctx, KeygenProgress);
    if (EVP_PKEY_generate(ctx, &key) <= 0) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// Maps a type name to a fresh key. Null stands both for an unknown name and for a failed
// generation; "rsa" means 4096 bits and "rsa2048" the shorter key.
Pkey GenerateKeyOf(const std::string& type) {
  if (type == "rsa2048") return GenerateRSA(2048);
  if (type == "rsa") return GenerateRSA(4096);
  if (type == "ecdsa") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (type == "ed25519") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (type == "dsa") {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    // The callback is set on the parameter step, where DSA searches for its primes; the key step
    // after it is quick.
    if (pctx != nullptr) EVP_PKEY_CTX_set_cb(pctx, KeygenProgress);
    if (pctx == nullptr || EVP_PKEY_paramgen_init(pctx) <= 0 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 2048) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 256) <= 0 || EVP_PKEY_paramgen(pctx, &params) <= 0) {
      EVP_PKEY_CTX_free(pctx);
      return nullptr;
    }
    EVP_PKEY_CTX_free(pctx);
    // DSA takes two stages: the parameters first, then a key made from them. From here p owns the
    // parameters and releases them after the key has been made.
    Pkey p(params);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr);
    EVP_PKEY* key = nullptr;
    if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) <= 0 || EVP_PKEY_keygen(kctx, &key) <= 0) key = nullptr;
    EVP_PKEY_CTX_free(kctx);
    return Pkey(key);
  }
  return nullptr;
}

// Draws the key's cost first; a generation abandoned at the deadline fails the
// render with the deadline's error.
Pkey GenerateKey(const std::string& type) {
  // The names must match those in GenerateKeyOf; one that is not listed here is charged as a small
  // key.
  SpendCostly(type == "rsa" ? kCostRSA4096 : type == "rsa2048" ? kCostRSA2048 : type == "dsa" ? kCostDSA : kCostSmallKey);
  Pkey k = GenerateKeyOf(type);
  // Runs before the caller sees k. Otherwise a key abandoned at the deadline would come back as
  // null and be reported as an ordinary generation failure.
  CheckTime();
  return k;
}

// The key's PEM as Go writes it: PKCS#1 / SEC 1 / DSA forms, PKCS#8 for Ed25519.
std::string KeyPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  bool traditional = EVP_PKEY_is_a(k, "RSA") || EVP_PKEY_is_a(k, "EC") || EVP_PKEY_is_a(k, "DSA");
  if (traditional) {
    // "type-specific" selects the older layout of each key type, which PEM_write_bio_PrivateKey
    // would replace with PKCS#8.
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(k, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    // OpenSSL can return a context that holds no encoder for the requested form, so the count is
    // checked as well as the pointer.
    bool ok = ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 && OSSL_ENCODER_to_bio(ctx, b.get()) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) return "";
  } else if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return "";
  }
  return BioString(b.get());
}

// Reads a private key from PEM text. The label of the first block is checked before OpenSSL parses
// the text, because the error messages depend on it.
errors::Result<Pkey> ParseKeyPEM(const std::string& pem) {
  if (pem.find("-----BEGIN") == std::string::npos) return Err("no PEM data in input");
  size_t b = pem.find("-----BEGIN ");
  size_t e = pem.find("-----", b + 11);
  // The label starts after the 11 characters of "-----BEGIN " and ends at the next dashes, such as
  // "RSA PRIVATE KEY".
  std::string type = e == std::string::npos ? "" : pem.substr(b + 11, e - b - 11);
  // Accepts the bare PKCS#8 label or one ending in " PRIVATE KEY", which is 12 characters with its
  // leading space.
  if (type != "PRIVATE KEY" && (type.size() < 12 || type.compare(type.size() - 12, 12, " PRIVATE KEY") != 0))
    return Err("no private key data in PEM block of type " + type);
  // The BIO reads straight from the caller's string and makes no copy, so pem must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) {
    // The label decides which format the message blames, as Go picks its parser by the label.
    if (type == "PRIVATE KEY") return Err("decoding PEM as PKCS#8: asn1: syntax error");
    std::string t = type.substr(0, type.size() - 12);
    if (t == "RSA" || t == "EC" || t == "DSA") return Err("parsing " + t + " private key from PEM: asn1: syntax error");
    return Err("invalid private key type " + type);
  }
  return Pkey(k);
}

// Reads the first certificate in the text. what is put into the error message, so that callers can
// say which input was malformed.
errors::Result<Cert> ParseCertPEM(const std::string& pem, const std::string& what) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (pem.find("-----BEGIN") == std::string::npos) return Err("unable to decode certificate");
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (x == nullptr) return Err("error parsing certificate: " + what + ": x509: malformed certificate");
  return Cert(x);
}

// Builds one extension from OpenSSL's text notation and adds it to cert. The context carries both
// certificates because "hash" is computed from the subject's key and "keyid" is taken from the
// issuer.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not that worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// What the caller decides about a certificate; MakeCert adds the serial number, dates and
// extensions. days may be negative, and ca chooses between an authority and an end certificate.
struct Template {
  std::string cn;
  std::vector<std::string> ips, dns;
  int64_t days = 0;
  bool ca = false;
};

// Fills a Template for a non-CA certificate, checking the lists before a signature is made. Both
// values must be lists.
errors::Result<Template> BaseTemplate(const std::string& cn, const Value& ips, const Value& dns, int64_t days) {
  Template t;
  t.cn = cn;
  t.days = days;
  for (const auto& ip : ips.AsList()) {
    if (ip.kind() != Kind::String) return Err("error parsing ip: " + Print(ip.IsValid() ? ip : Value::Nil()) + " is not a string");
    unsigned char buf[16];
    // The parsed bytes are thrown away; this just checks that the text is an IPv4 or IPv6 address.
    // The buffer has 16 bytes, enough for the longer form.
    if (inet_pton(AF_INET, ip.AsString().c_str(), buf) != 1 && inet_pton(AF_INET6, ip.AsString().c_str(), buf) != 1)
      return Err("error parsing ip: " + ip.AsString());
    t.ips.push_back(ip.AsString());
  }
  for (const auto& d : dns.AsList()) {
    if (d.kind() != Kind::String)
      return Err("error processing alternate dns name: " + Print(d.IsValid() ? d : Value::Nil()) + " is not a string");
    t.dns.push_back(d.AsString());
  }
  return t;
}

// Builds and signs a certificate and returns it with the PEM of its key. Without a parent it is
// its own issuer, and callers then pass the same key as key and signer. No pointer is taken over;
// the caller still owns them all.
errors::Result<Value> MakeCert(const Template& t, EVP_PKEY* key, X509* parent, EVP_PKEY* signer) {
  // DSA keys can be made by genPrivateKey and read by ParseKeyPEM, so they can get this far and
  // are refused here.
  if (EVP_PKEY_is_a(signer, "DSA"))
    return Err("error creating certificate: x509: only RSA, ECDSA and Ed25519 keys supported");
  Cert x(X509_new());
  // X.509 counts versions from 0, so 2 means version 3, the one that has extensions.
  X509_set_version(x.get(), 2);
  BIGNUM* serial = BN_new();
  // With 127 bits the number stays positive and fits 16 bytes.
  BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()));
  BN_free(serial);
  // This pointer belongs to the certificate, so the entry is added in place and nothing is freed.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(t.cn.c_str()),
                             static_cast<int>(t.cn.size()), -1, 0);
  X509_set_issuer_name(x.get(), parent ? X509_get_subject_name(parent) : name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  int64_t secs = t.days * 86400;
  // Limits the lifetime to 36,500 days in either direction. A negative number is kept and gives a
  // certificate that has already expired.
  if (secs > 100LL * 365 * 86400) secs = 100LL * 365 * 86400;
  if (secs < -100LL * 365 * 86400) secs = -100LL * 365 * 86400;
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(secs));
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(x.get(), key);
  X509* issuer = parent ? parent : x.get();
  bool ok = AddExt(x.get(), issuer, NID_key_usage,
                   t.ca ? "critical,digitalSignature,keyEncipherment,keyCertSign" : "critical,digitalSignature,keyEncipherment") &&
            AddExt(x.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth") &&
            AddExt(x.get(), issuer, NID_basic_constraints, t.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (t.ca) ok = ok && AddExt(x.get(), issuer, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier, so it is requested just when the parent
  // has one.
  if (parent && X509_get_ext_by_NID(parent, NID_subject_key_identifier, -1) >= 0)
    ok = ok && AddExt(x.get(), issuer, NID_authority_key_identifier, "keyid");
  std::string san;
  // Joins the entries with commas, DNS names before addresses, in the notation AddExt expects.
  // With both lists empty the extension is left out.
  for (const auto& d : t.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : t.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) ok = ok && AddExt(x.get(), issuer, NID_subject_alt_name, san.c_str());
  if (!ok) return Err("error creating certificate: invalid certificate fields");
  // Ed25519 does its own hashing, and OpenSSL wants a null digest for it; the other types sign a
  // SHA-256 hash.
  const EVP_MD* md = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256();
  // Signing comes last, because the signature covers every field set above.
  if (X509_sign(x.get(), signer, md) <= 0) return Err("error creating certificate: signing failed");
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x.get());
  Record r;
  // The record holds the key of the new certificate and not the signer's.
  r.fields = {{"Cert", Value(BioString(b.get()))}, {"Key", Value(KeyPEM(key))}};
  return Value::MakeRecord(std::move(r), GoType::Cert);
}

// Gives empty text when the record lacks the field, which the PEM checks in SignedCert then report
// as an error.
std::string CertField(const Value& c, const char* name) {
  const Value* f = c.AsRecord().Field(name);
  return f ? f->AsString() : "";
}

// Issues a certificate signed by the CA in ca, a record with Cert and Key. The CA's certificate is
// read first, then its key, then the names, so with several bad inputs the error is about the
// earliest of these.
errors::Result<Value> SignedCert(const std::string& cn, const Value& ips, const Value& dns, int64_t days,
                                 const Value& ca, EVP_PKEY* key) {
  std::string cpem = CertField(ca, "Cert");
  if (cpem.find("-----BEGIN") == std::string::npos) return Err("unable to decode certificate");
  auto parent = ParseCertPEM(cpem, "decodedSignerCert.Bytes");
  if (!parent) return errors::Fail(parent.error());
  auto signer = ParseKeyPEM(CertField(ca, "Key"));
  if (!signer) return Err("error parsing private key: " + signer.error().What());
  auto t = BaseTemplate(cn, ips, dns, days);
  if (!t) return errors::Fail(t.error());
  return MakeCert(*t, key, parent->get(), signer->get());
}

// ---- AES -----------------------------------------------------------------------

errors::Result<std::string> AESCBC(const std::string& password, const std::string& iv, const std::string& in,
                                   bool encrypt) {
  // The password's bytes are the key themselves, with no derivation: shorter ones are filled up
  // with zeros and bytes after the 32nd are ignored. Data encrypted earlier needs this same rule
  // to be read again.
  unsigned char key[32] = {0};
  std::memcpy(key, password.data(), std::min<size_t>(32, password.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  // The iv must hold 16 bytes, as OpenSSL reads that many. Its own padding is turned off, so the
  // callers pad and unpad, and the final step fails unless the input is a multiple of 16 bytes.
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()),
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Err("crypto/cipher: input not full blocks");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Decodes standard base64 that may be wrapped into lines. Just line breaks are removed; the rest
// must then be full groups of four characters.
errors::Result<std::string> B64Decode(const std::string& s) {
  std::string clean;
  for (char c : s) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // The reported position is the start of the incomplete group: 10 characters give 8.
  if (clean.size() % 4 != 0) return Err("illegal base64 data at input byte " + std::to_string(clean.size() / 4 * 4));
  std::string out(clean.size() / 4 * 3 + 3, '\0');
  // EVP_DecodeBlock writes three bytes for each group and counts the padding as data. For "TQ=="
  // it returns 3, and the two "=" counted below bring that down to the single real byte.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return Err("illegal base64 data at input byte 0");
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---- derivePassword --------------------------------------------------------------

const char* TemplateChars(char c) {
  // The characters that each template letter stands for. Their order is part of the scheme, since
  // DerivePassword picks by index. Each letter used in PasswordTemplates needs a case here, as the
  // empty default would lead to a division by zero there.
  switch (c) {
    case 'V': return "AEIOU";
    case 'C': return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v': return "aeiou";
    case 'c': return "bcdfghjklmnpqrstvwxyz";
    case 'A': return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n': return "0123456789";
    case 'o': return "@&%?,=[]_:-+*$#!'^~;()/.";
    case 'x': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
    default: return "";
  }
}

const std::vector<std::string>* PasswordTemplates(const std::string& type) {
  // The number and order of the templates take part in choosing one, so any change alters the
  // passwords derived for that type. A template may have at most 31 letters, because
  // DerivePassword has 32 bytes and spends the first on the choice.
  static const std::map<std::string, std::vector<std::string>> t = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv", "CvccCvcvCvcvno",
        "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc", "CvcvCvcvnoCvcc", "CvcvCvcvCvccno",
        "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno", "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno",
        "CvccnoCvcvCvcc", "CvccCvcvnoCvcc", "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  auto it = t.find(type);
  return it == t.end() ? nullptr : &it->second;
}

// Appends the high byte first, so 258 becomes the bytes 0, 0, 1, 2.
void PutU32(std::string& b, uint32_t v) {
  b += static_cast<char>(v >> 24);
  b += static_cast<char>(v >> 16);
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v);
}

// Computes a site password from the master password with nothing stored or random, so the same
// arguments give the same result. scrypt turns password and user into a key, an HMAC mixes in site
// and counter, and the bytes of that pick the characters.
std::string DerivePassword(uint32_t counter, const std::string& type, const std::string& password,
                           const std::string& user, const std::string& site) {
  const auto* templates = PasswordTemplates(type);
  // Errors come back as the result text. An unknown type is answered before any cost is charged.
  if (templates == nullptr) return "cannot find password template " + type;
  SpendCostly(kCostScrypt);
  const std::string seed = "com.lyndir.masterpassword";
  std::string salt = seed;
  // The length is in bytes and goes in front of the name. It is part of the scheme, as is the same
  // step for the site below.
  PutU32(salt, static_cast<uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  // With N = 32768 and r = 8 scrypt needs 128 * 8 * 32768 bytes, which is 32 MiB. The 64 MiB limit
  // leaves room for that; a limit below it would make the call fail.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     32768, 8, 2, 64ULL * 1024 * 1024, key, sizeof key) != 1) {
    return "failed to derive password: scrypt failed";
  }
  std::string msg = seed;
  PutU32(msg, static_cast<uint32_t>(site.size()));
  msg += site;
  // Raising the counter gives a new password for the same site.
  PutU32(msg, counter);
  unsigned char mac[32];
  unsigned int maclen = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &maclen);
  // Byte 0 chooses the template: with two templates a value of 7 takes the second.
  const std::string& temp = (*templates)[mac[0] % templates->size()];
  std::string out;
  for (size_t i = 0; i < temp.size(); ++i) {
    std::string_view chars = TemplateChars(temp[i]);
    // Byte i + 1 chooses the character for letter i: for "n", a value of 57 gives 57 % 10 = 7, the
    // digit 7.
    out += chars[mac[i + 1] % chars.size()];
  }
  return out;
}

}  // namespace

// Registers the functions. bcrypt, htpasswd, genPrivateKey and derivePassword put their own
// failure messages into the rendered text, while the certificate and AES functions return errors.
void AddCryptoFuncs(FuncMap& m) {
  using P = Param;
  m["bcrypt"] = Fn({P::String}, [](Args& a) { return Ok(Value(Bcrypt(a[0].AsString()))); });
  m["htpasswd"] = Fn({P::String, P::String}, [](Args& a) {
    // The colon separates the name from the hash in the result, so a name containing one could not
    // be read back.
    if (a[0].AsString().find(':') != std::string::npos) return Ok(Value("invalid username: " + a[0].AsString()));
    return Ok(Value(a[0].AsString() + ":" + Bcrypt(a[1].AsString())));
  });
  m["genPrivateKey"] = Fn({P::String}, [](Args& a) {
    std::string t = a[0].AsString();
    if (t.empty()) t = "rsa";
    // "rsa2048" is known to GenerateKeyOf but refused here; it serves the certificate functions
    // below.
    if (t != "rsa" && t != "dsa" && t != "ecdsa" && t != "ed25519") return Ok(Value("Unknown type " + t));
    Pkey k = GenerateKey(t);
    if (!k) return Ok(Value(std::string(t == "dsa" ? "failed to generate dsa params: " : "failed to generate private key: ") + "key generation failed"));
    return Ok(Value(KeyPEM(k.get())));
  });
  m["derivePassword"] = Fn({P::Uint32, P::String, P::String, P::String, P::String}, [](Args& a) {
    return Ok(Value(DerivePassword(static_cast<uint32_t>(a[0].AsUint()), a[1].AsString(), a[2].AsString(),
                                   a[3].AsString(), a[4].AsString())));
  });
  // Takes a certificate and key, both base64 around PEM, and parses them just to reject bad input.
  // The record keeps the decoded text unchanged.
  m["buildCustomCert"] = Fn({P::String, P::String}, [](Args& a) -> errors::Result<Value> {
    auto cert = B64Decode(a[0].AsString());
    if (!cert) return Err("unable to decode base64 certificate");
    auto key = B64Decode(a[1].AsString());
    if (!key) return Err("unable to decode base64 private key");
    if (cert->find("-----BEGIN") == std::string::npos) return Err("unable to decode certificate");
    auto c = ParseCertPEM(*cert, "decodedCert.Bytes");
    if (!c) return errors::Fail(c.error());
    auto k = ParseKeyPEM(*key);
    if (!k) return Err("error parsing private key: " + k.error().What());
    Record r;
    r.fields = {{"Cert", Value(*cert)}, {"Key", Value(*key)}};
    return Value::MakeRecord(std::move(r), GoType::Cert);
  });
  // The same key is subject and signer, which makes the CA self-signed. The registered functions
  // hold a copy of this lambda, because they run after AddCryptoFuncs has returned.
  auto ca = [](const std::string& cn, int64_t days, EVP_PKEY* key) -> errors::Result<Value> {
    Template t;
    t.cn = cn;
    t.days = days;
    t.ca = true;
    return MakeCert(t, key, nullptr, key);
  };
  m["genCA"] = Fn({P::String, P::Int}, [ca](Args& a) -> errors::Result<Value> {
    Pkey k = GenerateKey("rsa2048");
    if (!k) return Err("error generating rsa key: key generation failed");
    // k keeps ownership and frees the key after the call, by which time its PEM is in the record.
    return ca(a[0].AsString(), a[1].AsInt(), k.get());
  });
  m["genCAWithKey"] = Fn({P::String, P::Int, P::String}, [ca](Args& a) -> errors::Result<Value> {
    auto k = ParseKeyPEM(a[2].AsString());
    if (!k) return Err("parsing private key: " + k.error().What());
    return ca(a[0].AsString(), a[1].AsInt(), k->get());
  });
  // Expects the name, addresses, DNS names and days as the first four arguments, the order both
  // self-signed functions share.
  auto self = [](Args& a, EVP_PKEY* key) -> errors::Result<Value> {
    auto t = BaseTemplate(a[0].AsString(), a[1], a[2], a[3].AsInt());
    if (!t) return errors::Fail(t.error());
    return MakeCert(*t, key, nullptr, key);
  };
  m["genSelfSignedCert"] = Fn({P::String, P::List, P::List, P::Int}, [self](Args& a) -> errors::Result<Value> {
    Pkey k = GenerateKey("rsa2048");
    if (!k) return Err("error generating rsa key: key generation failed");
    return self(a, k.get());
  });
  m["genSelfSignedCertWithKey"] = Fn({P::String, P::List, P::List, P::Int, P::String}, [self](Args& a) -> errors::Result<Value> {
    auto k = ParseKeyPEM(a[4].AsString());
    if (!k) return Err("parsing private key: " + k.error().What());
    return self(a, k->get());
  });
  m["genSignedCert"] = Fn({P::String, P::List, P::List, P::Int, P::Cert}, [](Args& a) -> errors::Result<Value> {
    Pkey k = GenerateKey("rsa2048");
    if (!k) return Err("error generating rsa key: key generation failed");
    return SignedCert(a[0].AsString(), a[1], a[2], a[3].AsInt(), a[4], k.get());
  });
  m["genSignedCertWithKey"] = Fn({P::String, P::List, P::List, P::Int, P::Cert, P::String}, [](Args& a) -> errors::Result<Value> {
    auto k = ParseKeyPEM(a[5].AsString());
    if (!k) return Err("parsing private key: " + k.error().What());
    return SignedCert(a[0].AsString(), a[1], a[2], a[3].AsInt(), a[4], k->get());
  });
  m["encryptAES"] = Fn({P::String, P::String}, [](Args& a) -> errors::Result<Value> {
    const std::string& plain = a[1].AsString();
    if (plain.empty()) return Value("");
    // Between 1 and 16 bytes are added, each holding that number. 5 bytes of text get 11 more, and
    // 16 bytes get a full block, so the last byte is always a count when decrypting.
    size_t pad = 16 - plain.size() % 16;
    std::string content = plain + std::string(pad, static_cast<char>(pad));
    std::string iv = RandomBytes(16);
    auto c = AESCBC(a[0].AsString(), iv, content, true);
    if (!c) return errors::Fail(c.error());
    // The random iv goes in front of the ciphertext, where decryptAES looks for it.
    return Value(B64EncodeStd(iv + *c));
  });
  // Undoes encryptAES: the first 16 decoded bytes are the iv and the rest is ciphertext. Empty
  // text passes through both functions unchanged.
  m["decryptAES"] = Fn({P::String, P::String}, [](Args& a) -> errors::Result<Value> {
    const std::string& c64 = a[1].AsString();
    if (c64.empty()) return Value("");
    auto raw = B64Decode(c64);
    if (!raw) return errors::Fail(raw.error());
    if (raw->size() < 16) return Err("runtime error: slice bounds out of range [:16] with capacity " + std::to_string(raw->size()));
    std::string body = raw->substr(16);
    if (body.size() % 16 != 0) return Err("crypto/cipher: input not full blocks");
    // A body of zero bytes passes the block test above, but has no last byte to read the padding
    // from.
    if (body.empty()) return Err("runtime error: index out of range [-1]");
    auto p = AESCBC(a[0].AsString(), raw->substr(0, 16), body, false);
    if (!p) return errors::Fail(p.error());
    // The last byte tells how many bytes to drop: 11 in a single block leaves 5 bytes of text.
    size_t pad = static_cast<unsigned char>(p->back());
    if (pad > p->size()) return Err("runtime error: slice bounds out of range");
    return Value(p->substr(0, p->size() - pad));
  });
}

}  // namespace vexo::texttemplate::internal
