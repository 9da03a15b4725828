/*
 * Keeps the device's RSA private key in a PEM file and builds a JWT, a certificate request and a
 * self-signed certificate from it. Load reads the file, or creates it when absent, and holds the
 * PEM block in memory; the key getters fail until it has succeeded. GenerateJWT and CreateCSR call
 * Load themselves, Base64PublicCert does not. The block is parsed on first use and the parsed key
 * is cached, both under mu_. Signing happens after the lock is released, on the handle that
 * PrivateKey returned.
 */
#include "src/infrastructure/persistent/identity/key_handler.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/logger/logger.h"

namespace vexo::persistent_identity {

namespace {

constexpr int kKeyBits = 2048;
// The owner may read and write the key, the group may read it, and others have no access.
constexpr mode_t kKeyFileMode = 0640;
constexpr mode_t kDirMode = 0777;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509ReqFree {
  void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// Writes a fresh key to path and reads it back; the read-back is the check.
errors::Result<PemBlock> generateAndVerifyPrivateKey(const std::string& path) {
  auto key = GenerateRSAKey(kKeyBits);
  if (!key) {
    const errors::Error gen = errors::Error::New("failed to generate a private key");
    return errors::Fail(Errorf("[generatePrivateKeyRSA2048] %w", Errorf("[generatePrivateKeyRSA2048] %w", gen)));
  }
  auto der = MarshalPKCS1PrivateKey(*key);
  if (!der) return errors::Fail(Errorf("failed to save private key file %w", der.error()));
  // The key is written whole to a file of its own and then linked into place, so
  // a crash never leaves a short key file and a key that another handler created
  // in the meantime is never replaced: that one is read back instead.
  const std::string fresh = path + ".new" + std::to_string(std::random_device{}());
  // The message names the final path even when the temporary file is what failed, since that is
  // the path the configuration knows.
  auto save_error = [&](const errors::Error& cause) {
    return errors::Fail(Errorf("failed to save private key file %w",
                               Errorf("failed to create registration file(%v) : %w", path, cause)));
  };
  // The random suffix keeps two processes that start together from writing to the same temporary
  // file.
  if (auto written = files::WriteFileAtomic(fresh, EncodePEM("RSA PRIVATE KEY", *der), kKeyFileMode); !written) {
    return save_error(written.error());
  }
  // link either creates the name in one step or fails, so it never overwrites. After a success the
  // file has two names and dropping the fresh one leaves path in place. After EEXIST the fresh key
  // is discarded and the block returned is the other handler's.
  if (::link(fresh.c_str(), path.c_str()) == 0 || errno == EEXIST) {
    ::unlink(fresh.c_str());
    return loadPEMFromDisk(path);
  }
  // A file system without hard links: the plain atomic replace.
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    // errno is saved first because the unlink may overwrite it.
    const int e = errno;
    ::unlink(fresh.c_str());
    return save_error(files::PathError("rename", path, e));
  }
  return loadPEMFromDisk(path);
}

// Creates the registration directory and a new key file, with one more try after
// a failed read-back.
errors::Result<PemBlock> doOnce(const std::string& dir, const std::string& file) {
  if (auto made = files::MkdirAll(dir, kDirMode); !made) {
    return errors::Fail(Errorf("could not create path (%s) error: %w", dir, made.error()));
  }
  const std::string path = files::JoinPath(dir, file);
  auto first = generateAndVerifyPrivateKey(path);
  // A failure here can come from generating, saving or reading back. All of them lead to the one
  // retry below.
  if (first) return first;
  // Only the file written a moment ago is moved aside: it never held a key that
  // the cloud knows. Logged as an error since a key is being replaced.
  logger::Error("Private key verification failed. Regenerating private key.", {logger::Err(first.error())});
  (void)std::rename(path.c_str(), (path + ".fail").c_str());
  // Moving the old file aside has freed the name. With it still in place, link would report EEXIST
  // and the same file would be read again.
  auto second = generateAndVerifyPrivateKey(path);
  // The caller gets the second error; the first is found only in the log.
  if (!second) logger::Error("Private key verification failed twice", {logger::Err(second.error())});
  return second;
}

// The value is in OpenSSL's configuration syntax, as in "critical,CA:FALSE". Pass constants only:
// text from outside could add settings of its own.
errors::Result<void> AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, at the end because of the -1, so the extension made here is still
  // freed by its unique_ptr.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return errors::Fail(errors::Error::New("x509: extension " + std::string(value) + ": " + OpenSSLErrorText()));
  }
  return {};
}

// Appends the entry nid = value to name as a UTF8String, without the length
// bounds of OpenSSL's string table.
bool AddUTF8Entry(X509_NAME* name, int nid, const std::string& value) {
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(nullptr, nid, V_ASN1_UTF8STRING,
                                                         reinterpret_cast<const unsigned char*>(value.data()),
                                                         static_cast<int>(value.size()));
  if (entry == nullptr) return false;
  // The name takes a copy of the entry, so the entry is freed whether or not it was added. The -1
  // and 0 append it as a component of its own.
  const bool added = X509_NAME_add_entry(name, entry, -1, 0) == 1;
  X509_NAME_ENTRY_free(entry);
  return added;
}

errors::Result<std::string> CertificatePEM(X509* cert) {
  unsigned char* der = nullptr;
  // A null pointer makes i2d_X509 allocate the buffer. It is freed once EncodePEM has copied its
  // content into text.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return errors::Fail(errors::Error::New("x509: " + OpenSSLErrorText()));
  std::string out = EncodePEM("CERTIFICATE", std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

errors::Result<PemBlock> loadPEMFromDisk(const std::string& path) {
  struct stat st;
  // The stat call separates an absent file from other failures. Only ENOENT becomes
  // PrivateKeyNotFoundError, the one error that Load answers by making a new key. A permission
  // problem, for instance, must not look like a missing key.
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return errors::Fail(identity::NewPrivateKeyNotFoundError());
    return errors::Fail(Errorf("could not read stats for file(%s) error: %w", path, files::PathError("stat", path, e)));
  }
  auto content = files::ReadFile(path);
  if (!content) return errors::Fail(Errorf("failed to read private key file : %w", content.error()));
  // Only the PEM framing is tested here. Whether the bytes are an RSA key shows when
  // privateKeyLocked parses them.
  auto block = DecodePEM(*content);
  if (!block) return errors::Fail(errors::Error::New(Sprintf("unable to decode the private key from %v ", path)));
  return *block;
}

// An empty clock is replaced by the system clock, so now() can call now_ without a test.
KeyHandler::KeyHandler(Options opts)
    : key_path_(std::move(opts.key_path)),
      private_key_file_(std::move(opts.private_key_file)),
      certificate_domain_(std::move(opts.certificate_domain)),
      now_(opts.now ? std::move(opts.now) : Clock([] { return std::chrono::system_clock::now(); })) {}

errors::Result<std::shared_ptr<KeyHandler>> CreateKeyHandler(const std::string& localRegistrationPath,
                                                             const std::string& privateKeyFile,
                                                             const std::string& certificateDomain) {
  // The two names are checked here and not in the constructor, so a handler built directly from
  // Options skips this. The certificate domain may be empty.
  if (localRegistrationPath.empty() || privateKeyFile.empty()) {
    return errors::Fail(Errorf("localRegistrationPath(%v) and privateKeyFile(%v) cannot be empty",
                               localRegistrationPath, privateKeyFile));
  }
  return std::make_shared<KeyHandler>(
      KeyHandler::Options{localRegistrationPath, privateKeyFile, certificateDomain, nullptr});
}

std::string KeyHandler::KeyFilePath() const { return files::JoinPath(key_path_, private_key_file_); }

std::chrono::system_clock::time_point KeyHandler::now() const { return now_(); }

errors::Result<void> KeyHandler::Load() {
  // The lock is held through the disk work and key generation, so threads that call Load together
  // wait and then find the key already loaded.
  std::lock_guard lock(mu_);
  // After one success the file is not read again, so a later change on disk goes unnoticed by this
  // handler.
  if (private_key_) return {};
  auto block = loadPEMFromDisk(KeyFilePath());
  if (block) {
    private_key_ = std::move(*block);
    return {};
  }
  // A damaged or unreadable key file is reported and left where it is. Creating a key for every
  // error would give the device a new identity after a passing read failure.
  if (!identity::PrivateKeyNotFoundError{}.Is(block.error())) return errors::Fail(block.error());
  auto created = doOnce(key_path_, private_key_file_);
  if (!created) return errors::Fail(created.error());
  private_key_ = std::move(*created);
  return {};
}

// The caller must hold mu_, since this both reads and fills the cached key.
errors::Result<identity::PKey> KeyHandler::privateKeyLocked() {
  // Only a successful parse is cached; after a failed one the next call parses the bytes again.
  if (private_key_parsed_) return private_key_parsed_;
  if (!private_key_) return errors::Fail(identity::NewPrivateKeyNotLoadedError());
  auto key = ParsePKCS1PrivateKey(private_key_->bytes);
  if (!key) return errors::Fail(Errorf("failed to parse private key: %w", key.error()));
  private_key_parsed_ = *key;
  return private_key_parsed_;
}

errors::Result<identity::PKey> KeyHandler::PrivateKey() {
  std::lock_guard lock(mu_);
  return privateKeyLocked();
}

errors::Result<std::string> KeyHandler::PrivatePem() {
  std::lock_guard lock(mu_);
  if (!private_key_) return errors::Fail(identity::NewPrivateKeyNotLoadedError());
  // The text is rebuilt from the label and bytes, so header lines in the file are not carried
  // over. The key is not parsed, so this succeeds even for bytes that PrivateKey would refuse.
  std::string pem = EncodePEM(private_key_->type, private_key_->bytes);
  return pem;
}

errors::Result<identity::PKey> KeyHandler::PublicKey() {
  auto key = PrivateKey();
  if (!key) return errors::Fail(key.error());
  // Encoding the public half and parsing it back gives a separate key object without the private
  // numbers, so the result can be passed on without exposing them.
  auto der = MarshalPKCS1PublicKey(*key);
  if (!der) return errors::Fail(der.error());
  return ParsePKCS1PublicKey(*der);
}

errors::Result<std::string> KeyHandler::PublicPem() {
  auto key = PublicKey();
  if (!key) return errors::Fail(key.error());
  auto der = MarshalPKCS1PublicKey(*key);
  if (!der) return errors::Fail(der.error());
  return EncodePEM("RSA PUBLIC KEY", *der);
}

errors::Result<std::string> KeyHandler::Base64PublicCert() {
  // A uniformly random serial in [0, 2^128).
  std::unique_ptr<BIGNUM, BNFree> limit(BN_new());
  std::unique_ptr<BIGNUM, BNFree> serial(BN_new());
  // The limit is 1 shifted left by 128 bits. BN_rand_range stays below it, so the serial fits in
  // 16 bytes.
  if (!limit || !serial || BN_lshift(limit.get(), BN_value_one(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1) {
    return errors::Fail(Errorf("error generating serial number: %v", errors::Error::New(OpenSSLErrorText())));
  }

  // The key is not loaded on demand here: without an earlier Load this returns the not-loaded
  // error.
  auto key = PrivateKey();
  if (!key) return errors::Fail(Errorf("failed to create public key certificate: %w", key.error()));

  auto fail = [](std::string_view why) {
    return errors::Fail(Errorf("failed to create certificate: %v", errors::Error::New("x509: " + std::string(why))));
  };
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(OpenSSLErrorText());
  // The number is written into the certificate's own serial field. The pointer returned is that
  // field, so it must not be freed.
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  if (sn == nullptr) return fail(OpenSSLErrorText());

  // This pointer is the certificate's own subject, so entries added to it take effect directly.
  // The issuer is set from a copy of it and therefore has to come after the entry. Equal issuer
  // and subject mark the certificate as self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Velmora Gateway"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return fail(OpenSSLErrorText());
  }
  // The clock is read once, so the two dates are exactly kRegistrationCertValidity apart.
  const time_t start = static_cast<time_t>(UnixSeconds(now()));
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), start + kRegistrationCertValidity.count()) == nullptr ||
      X509_set_pubkey(cert.get(), key->get()) != 1) {
    return fail(OpenSSLErrorText());
  }
  // The extensions limit the certificate to a TLS server's use and, through CA:FALSE, stop it from
  // issuing others. "critical" makes a verifier that does not understand the extension reject the
  // certificate.
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    if (auto added = AddExtension(cert.get(), nid, value); !added) {
      return errors::Fail(Errorf("failed to create certificate: %v", added.error()));
    }
  }
  // Signing comes last because the signature covers the fields set above; a change after it would
  // make the signature invalid. X509_sign returns the signature size, so zero or less means
  // failure.
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) return fail(OpenSSLErrorText());
  auto pem = CertificatePEM(cert.get());
  if (!pem) return errors::Fail(Errorf("failed to create certificate: %v", pem.error()));
  return pem;
}

errors::Result<std::string> KeyHandler::GenerateJWT(const std::string& subject) {
  // Loading here lets a token be made with a new handler. On a device without a key file this also
  // creates the key.
  if (auto loaded = Load(); !loaded) return errors::Fail(loaded.error());
  auto key = PrivateKey();
  if (!key) return errors::Fail(key.error());

  // One reading serves both times, so exp minus iat is exactly the lifetime.
  const int64_t iat = UnixSeconds(now());
  // ordered_json writes members in the order they are added, so the lines below fix the layout of
  // the token's JSON.
  nlohmann::ordered_json header;
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  nlohmann::ordered_json claims;
  claims["aud"] = "global_registry";
  claims["exp"] = iat + kJWTLifetime.count();
  claims["iat"] = iat;
  claims["iss"] = "edge";
  claims["sub"] = subject;
  // The signature is over this encoded text, not over the JSON. The same string is used again in
  // the result, since any difference in its bytes would make verification fail.
  const std::string signing_input = Base64URL(gojson::Marshal(header)) + "." + Base64URL(gojson::Marshal(claims));
  auto sig = SignRS256(*key, signing_input);
  if (!sig) return errors::Fail(Errorf("failed to sign token: %w", sig.error()));
  return signing_input + "." + Base64URL(*sig);
}

errors::Result<std::string> KeyHandler::CreateCSR(const claims::Claims& c) {
  if (auto loaded = Load(); !loaded) return errors::Fail(loaded.error());
  auto key = PrivateKey();
  if (!key) return errors::Fail(Errorf("error getting private org key: %w", key.error()));

  // With ID "a1", organisation "b2" and domain "gw.test" the name is "a1.b2.gw.test". It becomes
  // both the common name and the DNS name of the request.
  const std::string device_name = c.ID + "." + c.OrgID + "." + certificate_domain_;
  auto fail = [](std::string_view why) {
    return errors::Fail(Errorf("failed to create CSR: %w", errors::Error::New("x509: " + std::string(why))));
  };
  std::unique_ptr<X509_REQ, X509ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return fail(OpenSSLErrorText());
  // The name entries are UTF8Strings set as they are: the string table that
  // MBSTRING input goes through holds a common name to 64 bytes, and a device
  // name of two UUIDs and the domain is longer. Whether such a name is fit for
  // a certificate is the cloud's authority's to judge, not the device's.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!AddUTF8Entry(name, NID_organizationName, c.OrgID) || !AddUTF8Entry(name, NID_commonName, device_name)) {
    return fail(OpenSSLErrorText());
  }
  // The DNS name is built as a value, not from a configuration string, so texts
  // from the claim record cannot add further names.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // The three allocations are tested together because the free calls below accept null.
  // ASN1_STRING_set copies the text with its explicit length.
  bool ok = names && dns && ia5 &&
            ASN1_STRING_set(ia5, device_name.data(), static_cast<int>(device_name.size())) == 1;
  if (ok) {
    // From here dns owns ia5, so the pointer is set to null to keep the cleanup from freeing the
    // string twice. The same is done with dns once names has taken it. If the push fails, dns is
    // still ours and frees the string with it.
    GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
    ia5 = nullptr;
    ok = sk_GENERAL_NAME_push(names, dns) > 0;
    if (ok) dns = nullptr;
  }
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  // This encodes the names as a non-critical extension and, as exts is null, allocates the stack
  // for it.
  if (ok) ok = X509V3_add1_i2d(&exts, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  // The request stores its own encoding of the extensions, so exts is freed below on success as
  // well as on failure.
  if (ok) ok = X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  GENERAL_NAMES_free(names);
  GENERAL_NAME_free(dns);
  ASN1_IA5STRING_free(ia5);
  // The result is tested only after the cleanup, so a failed step above returns without leaking
  // any of the parts.
  if (!ok) return fail(OpenSSLErrorText());

  // The signature covers the names, extensions and public key, so signing has to follow them all.
  // It also proves that the sender holds the private key.
  if (X509_REQ_set_pubkey(req.get(), key->get()) != 1 || X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
    return fail(OpenSSLErrorText());
  }
  unsigned char* der = nullptr;
  // OpenSSL allocates the DER buffer here, and it is freed once the PEM text has been built from
  // it.
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) {
    return errors::Fail(Errorf("failed to encode CSR in PEM format: %w", errors::Error::New(OpenSSLErrorText())));
  }
  std::string pem =
      EncodePEM("CERTIFICATE REQUEST", std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return pem;
}

}  // namespace vexo::persistent_identity
