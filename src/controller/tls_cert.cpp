/*
 * Keeps a usable self-signed TLS certificate and private key on disk for an HTTPS listener.
 * EnsureSelfSignedCert first prepares the key's directory, then asks certValid whether the
 * existing pair can stay; if not, it builds a new key and certificate in memory, signs it, and
 * writes both as PEM. The clock, interface addresses and host name come in through CertSources, so
 * the same logic runs on the real system or on supplied values. Addresses pass through one
 * canonical text form, which lets the reuse check compare them as plain strings. OpenSSL failures
 * become ordinary error results through SSLError, which also empties the error queue.
 */
#include "src/controller/tls_cert.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/format/timefmt.h"
#include "src/logger/logger.h"
#include "src/storage/storage.h"

namespace vexo::controller {

namespace {

// 1825 days, five years of 365 days, which comes to 157,680,000 seconds.
constexpr std::chrono::seconds kValidity{1825LL * 24 * 3600};
// notBefore is set this far in the past, so a client whose clock runs up to an hour behind still
// accepts a fresh certificate.
constexpr std::chrono::hours kBackdate{1};
// A certificate with 30 days or less left counts as expired, so it is replaced while clients still
// accept it.
constexpr std::chrono::hours kRenewBefore{30 * 24};

// The free function is a template argument rather than a stored pointer, so each alias below
// releases its OpenSSL object on every return path without carrying a deleter value.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The OpenSSL error queue's first entry, then the queue cleared.
errors::Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Entries left behind would otherwise be reported by the next SSLError as the cause of an
  // unrelated failure.
  ERR_clear_error();
  return errors::Error::New(text);
}

// The address in canonical text; IPv4-mapped IPv6 addresses come out as IPv4.
std::optional<std::string> CanonicalIP(const unsigned char* b, size_t len) {
  char buf[INET6_ADDRSTRLEN];
  if (len == 4) {
    if (!inet_ntop(AF_INET, b, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (len == 16) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) return CanonicalIP(b + 12, 4);
    if (!inet_ntop(AF_INET6, b, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  return std::nullopt;
}

// Tries IPv4, then IPv6, and re-renders the bytes so that different spellings of one address give
// one string. Text that is not an address gives nullopt, which resolveSANs takes to mean a DNS
// name.
std::optional<std::string> ParseIP(const std::string& text) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return CanonicalIP(b, 4);
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return CanonicalIP(b, 16);
  return std::nullopt;
}

// Filters interface addresses that are of no use in a certificate for other hosts. resolveSANs
// applies it to discovered addresses but not to configured ones, so a link-local address given
// explicitly is kept.
bool SkippedAddress(const std::string& ip) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
    if (b[0] == 127) return true;                  // loopback
    if (b[0] == 169 && b[1] == 254) return true;   // link-local
    return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;  // unspecified
  }
  if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    static const unsigned char kZero[16] = {};
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kZero, 16) == 0 || std::memcmp(b, kLoop, 16) == 0) return true;
    // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 through
    // febf match, fec0 does not.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
  }
  // Text that parses as neither family is skipped too.
  return true;
}

// The certificate's end of validity, as a time point.
std::optional<std::chrono::system_clock::time_point> NotAfter(const X509* cert) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC, which is what certificate times use; mktime would shift the
  // result by the local zone.
  return format::FromUnixSaturated(timegm(&tm));
}

errors::Result<X509Ptr> ReadCert(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) return errors::Fail(text.error());
  // The BIO reads straight from text's buffer without copying it, so text must outlive it;
  // declaring text first ensures that.
  BIOPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return errors::Fail(SSLError("no certificate"));
  return cert;
}

errors::Result<PKeyPtr> ReadKey(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) return errors::Fail(text.error());
  BIOPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return errors::Fail(SSLError("no key"));
  return key;
}

std::set<std::string> CertIPs(X509* cert) {
  std::set<std::string> out;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* o = n->d.iPAddress;
    if (auto ip = CanonicalIP(ASN1_STRING_get0_data(o), static_cast<size_t>(ASN1_STRING_length(o)))) out.insert(*ip);
  }
  return out;
}

// Builds an extension from OpenSSL's config-style text and appends it to the certificate. Returns
// false if the text does not parse or the append fails, leaving the OpenSSL error queued for the
// caller's SSLError.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores its own copy, so ext still has to be freed here whether or not the call
  // succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A uniform serial in 1..2^128-1 (zero is not a valid serial).
errors::Result<BNPtr> RandomSerial() {
  BNPtr max(BN_new());
  BNPtr serial(BN_new());
  if (!max || !serial) return errors::Fail(SSLError("bignum"));
  if (BN_set_bit(max.get(), 128) != 1 || BN_sub_word(max.get(), 1) != 1) return errors::Fail(SSLError("bignum"));
  // [0, 2^128-2], then +1.
  if (BN_rand_range(serial.get(), max.get()) != 1 || BN_add_word(serial.get(), 1) != 1) {
    return errors::Fail(SSLError("random serial"));
  }
  return serial;
}

// Encodes the key pair in its algorithm's own structure rather than the generic PKCS#8 one. For an
// EC key that is the layout the "EC PRIVATE KEY" PEM label promises, so the format here and the
// label in EnsureSelfSignedCert must change together.
errors::Result<std::string> ToDER(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* raw = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>> ctx(raw);
  // A context can be created even when no encoder fits the key, so the count is checked
  // separately.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return errors::Fail(SSLError("no encoder"));
  // A null pointer makes OpenSSL allocate the output buffer, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return errors::Fail(SSLError("encode"));
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

}  // namespace

// Renders the nine permission bits in ls style for the log, from owner read down to other execute:
// 0750 gives "-rwxr-x---". The leading dash is fixed, so file type and set-id bits do not show.
std::string ModeText(mode_t mode) {
  std::string s = "-";
  const char* letters = "rwx";
  for (int i = 8; i >= 0; --i) s += (mode & (1u << i)) ? letters[(8 - i) % 3] : '-';
  return s;
}

CertSources SystemCertSources() {
  CertSources s;
  s.now = [] { return std::chrono::system_clock::now(); };
  s.interfaceAddrs = []() -> errors::Result<std::vector<std::string>> {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errors::Fail(errors::Error::New("getifaddrs failed"));
    std::vector<std::string> out;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
      // An entry may carry no address, and reading its family would then dereference null.
      if (!a->ifa_addr || !a->ifa_netmask) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (auto ip = CanonicalIP(reinterpret_cast<unsigned char*>(&in->sin_addr), 4)) out.push_back(*ip);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        if (auto ip = CanonicalIP(reinterpret_cast<unsigned char*>(&in->sin6_addr), 16)) out.push_back(*ip);
      }
    }
    // The strings in out are copies, so the list can go before returning.
    freeifaddrs(list);
    return out;
  };
  s.hostname = []() -> errors::Result<std::string> {
    char buf[256] = {};
    // The last byte is withheld from the call and stays zero, so buf is terminated even if the
    // name was cut short.
    if (gethostname(buf, sizeof buf - 1) != 0) return errors::Fail(errors::Error::New("gethostname failed"));
    return std::string(buf);
  };
  return s;
}

// Makes sure the key's directory exists and, unless it is the current directory or the flash root,
// is open to its owner alone. Those two are shared with other uses, so their permissions are left
// as they are.
errors::Result<void> ensurePrivateKeyDir(const std::string& dir, const std::string& flashRoot) {
  if (dir.empty() || dir == ".") return errors::Ok();
  if (storage::IsFlashRoot(dir, flashRoot)) return files::MkdirAll(storage::resolveRoot(flashRoot), 0777);
  if (auto r = files::MkdirAll(dir, 0700); !r) return r;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errors::Fail(files::PathError("stat", dir, errno));
  // A directory that already existed may have a wider mode than the one passed to MkdirAll, so the
  // actual mode is checked.
  mode_t perm = st.st_mode & 0777;
  if (perm != 0700) {
    logger::Info("tightening vexo TLS key directory permissions",
                 {logger::String("dir", dir), logger::String("mode", ModeText(perm))});
    if (::chmod(dir.c_str(), 0700) != 0) return errors::Fail(files::PathError("chmod", dir, errno));
  }
  return errors::Ok();
}

// Builds the DNS names and IPs for the certificate, without duplicates and in a stable order:
// loopback entries, interface addresses, configured extras, then the host name. A source that is
// unset or fails is passed over, so the loopback entries are always present.
std::pair<std::vector<std::string>, std::vector<std::string>> resolveSANs(const std::vector<std::string>& extra,
                                                                           const CertSources& src) {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1", "::1"};
  auto addName = [&](const std::string& n) {
    if (std::find(dns.begin(), dns.end(), n) == dns.end()) dns.push_back(n);
  };
  auto addIP = [&](const std::string& ip) {
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  };
  if (src.interfaceAddrs) {
    if (auto addrs = src.interfaceAddrs()) {
      for (const auto& a : *addrs) {
        auto ip = ParseIP(a);
        if (ip && !SkippedAddress(*ip)) addIP(*ip);
      }
    }
  }
  for (const auto& h : extra) {
    if (h.empty()) continue;
    if (auto ip = ParseIP(h)) {
      addIP(*ip);
    } else {
      addName(h);
    }
  }
  if (src.hostname) {
    if (auto h = src.hostname(); h && !h->empty()) addName(*h);
  }
  return {dns, ips};
}

// Decides whether the pair on disk can be reused: both files parse, the key matches the
// certificate, enough lifetime is left, and every current address is covered. Any failure just
// means false, which leads to regeneration. src.now is called without a check, so it must be set.
bool certValid(const std::string& certPath, const std::string& keyPath, const CertSources& src) {
  auto cert = ReadCert(certPath);
  auto key = ReadKey(keyPath);
  if (!cert || !key) return false;
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return false;
  }
  auto end = NotAfter(cert->get());
  // Strict comparison: with exactly 30 days left the certificate is already replaced.
  if (!end || !(src.now() + kRenewBefore < *end)) return false;
  std::set<std::string> have = CertIPs(cert->get());
  // A machine that gained an address since the last run fails here and gets a new certificate. DNS
  // names and configured extras are not compared.
  for (const auto& ip : resolveSANs({}, src).second) {
    if (!have.count(ip)) return false;
  }
  return true;
}

errors::Result<void> writePEM(const std::string& path, const std::string& blockType, const std::string& der,
                              mode_t mode) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), blockType.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return errors::Fail(SSLError("pem encode"));
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so bio must stay alive until the write below has
  // finished.
  long len = BIO_get_mem_data(bio.get(), &data);
  // Written whole: a reader never sees half a file, a link at the path is
  // replaced rather than followed, and the mode is the file's from its creation.
  return files::WriteFileAtomic(path, std::string_view(data, static_cast<size_t>(len)), mode);
}

errors::Result<void> EnsureSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                          const std::string& flashRoot, const std::vector<std::string>& extraHostnames) {
  return EnsureSelfSignedCert(certPath, keyPath, flashRoot, extraHostnames, SystemCertSources());
}

errors::Result<void> EnsureSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                          const std::string& flashRoot, const std::vector<std::string>& extraHostnames,
                                          const CertSources& src) {
  namespace fs = std::filesystem;
  if (certPath.empty() || keyPath.empty()) return errors::Fail(errors::Error::New("cert and key paths must be non-empty"));
  // Runs before the reuse check, so a loosened key directory is tightened even when the
  // certificate is kept.
  if (auto r = ensurePrivateKeyDir(fs::path(keyPath).parent_path().string(), flashRoot); !r) {
    return errors::Fail(Errorf("failed to prepare key dir: %w", r.error()));
  }
  if (certValid(certPath, keyPath, src)) {
    logger::Debug("vexo TLS cert reused", {logger::String("cert", certPath)});
    return errors::Ok();
  }
  logger::Info("generating self-signed TLS cert for vexo HTTPS listener",
               {logger::String("cert", certPath), logger::String("key", keyPath)});
  auto [dns, ips] = resolveSANs(extraHostnames, src);

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return errors::Fail(Errorf("failed to generate ECDSA key: %w", SSLError("EVP_EC_gen")));
  auto serial = RandomSerial();
  if (!serial) return errors::Fail(Errorf("failed to generate cert serial: %w", serial.error()));

  auto fail = [](std::string_view what) { return errors::Fail(Errorf("failed to create cert: %w", SSLError(what))); };
  X509Ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("x509");
  if (!BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(cert.get()))) return fail("serial");
  const std::time_t now = std::chrono::system_clock::to_time_t(src.now());
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -static_cast<long>(std::chrono::seconds(kBackdate).count()),
                        const_cast<std::time_t*>(&now)) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(kValidity.count()),
                        const_cast<std::time_t*>(&now))) {
    return fail("validity");
  }
  // This pointer belongs to the certificate: entries are added in place and it must not be freed.
  // The finished name is then set as issuer too, as self-signing requires.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmora"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("vexo-edge-poc"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail("subject");
  }
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), NID_subject_alt_name, san.c_str())) {
    return fail("extensions");
  }
  // The signature covers everything set above, so later changes to those fields would invalidate
  // it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("sign");

  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return fail("der");
  std::string certDER(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);

  if (auto r = files::MkdirAll(fs::path(certPath).parent_path().string(), 0777); !r) {
    return errors::Fail(Errorf("failed to create cert dir: %w", r.error()));
  }
  // The certificate goes first. If a later step fails, the new certificate sits beside an old or
  // absent key, certValid rejects the pair, and the next call generates both again.
  if (auto r = writePEM(certPath, "CERTIFICATE", certDER, 0644); !r) {
    return errors::Fail(Errorf("failed to write cert: %w", r.error()));
  }
  auto keyDER = ToDER(key.get());
  if (!keyDER) return errors::Fail(Errorf("failed to marshal key: %w", keyDER.error()));
  // Owner-only, unlike the certificate, which is public and readable by everyone.
  if (auto r = writePEM(keyPath, "EC PRIVATE KEY", *keyDER, 0600); !r) {
    return errors::Fail(Errorf("failed to write key: %w", r.error()));
  }
  return errors::Ok();
}

}  // namespace vexo::controller
