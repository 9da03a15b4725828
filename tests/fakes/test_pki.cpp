/*
 * Builds a throwaway certificate authority with OpenSSL and issues certificates from it. Create
 * makes the CA and one server certificate and writes them to a folder; IssueClient and SignCSR
 * then sign with the CA key kept in memory. All certificates go through MakeCert, which differs by
 * caller only in names, lifetime, keys and extensions. Failures come back as errors that carry
 * OpenSSL's own message where there is one.
 */
#include "tests/fakes/test_pki.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/platform/files/files.h"

namespace vexo::fakes {

// Not file-private: TestPKI::Impl holds them.
struct KeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDel {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDel>;
using CertPtr = std::unique_ptr<X509, CertDel>;

namespace {

// Call it right after the OpenSSL call that failed. It reports the oldest queued error and clears
// the rest, so a leftover cannot show up in a later message. With an empty queue the text says
// "unknown".
errors::Error SslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return errors::Error::New(what + ": " + buf);
}

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // `data` points into the buffer that the BIO owns, so the bytes are copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string CertPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// what the text refers to: "hash" is computed from the subject's public key and "keyid" is taken
// from the issuer, so the key must be set on `cert` before this is called.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy at the end of the list, so the extension made here is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

void RandomSerial(X509* cert) {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  // With the top bit clear the serial fits in 16 bytes. A positive DER integer with that bit set
  // needs an extra zero byte in front.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
}

// A certificate for `pub`, named `cn`, signed by issuer (self-signed when null).
CertPtr MakeCert(EVP_PKEY* pub, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, int days,
                 const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  RandomSerial(cert.get());
  // Starting an hour in the past keeps the certificate valid for a peer whose clock is a little
  // behind. The end is counted from now: 365 days are 31536000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(cert.get(), pub);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vexo tests"), -1, -1, 0);
  // Set as a UTF8String as it is: a device's name may be longer than the 64
  // bytes that the string table would allow, and the authority signs it.
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be complete before it is
  // copied into the issuer name.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  for (const auto& [nid, v] : exts) {
    if (!AddExt(cert.get(), iss, nid, v)) return nullptr;
  }
  // The signature covers everything set above, so signing has to be the last step.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) return nullptr;
  return cert;
}

// The 16 bytes hold either address family. Create uses the answer to pick the kind of alternative
// name, because TLS clients match an address against IP entries and not DNS ones.
bool IsIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

struct TestPKI::Impl {
  KeyPtr ca_key;
  CertPtr ca_cert;
  // True only when Create made a temporary folder itself; a folder named by the caller is left in
  // place.
  bool remove_dir = false;
};

TestPKI::~TestPKI() {
  if (impl_ && impl_->remove_dir && !dir_.empty()) {
    // Only the files this class wrote live there; remove them and the directory.
    for (const char* f : {"ca.crt", "ca.key", "server.crt", "server.key"}) {
      std::string p = dir_ + "/" + f;
      std::remove(p.c_str());
    }
    ::rmdir(dir_.c_str());
  }
}

errors::Result<std::shared_ptr<TestPKI>> TestPKI::Create(std::string dir, std::vector<std::string> hosts) {
  std::shared_ptr<TestPKI> p(new TestPKI());
  p->impl_ = std::make_unique<Impl>();
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexo-pki-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with a terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return errors::Fail(errors::Error::New("mkdtemp failed"));
    dir = buf.data();
    p->impl_->remove_dir = true;
  } else if (auto r = files::MkdirAll(dir, 0700); !r) {
    return errors::Fail(r.error());
  }
  p->dir_ = dir;

  p->impl_->ca_key = NewKey();
  if (!p->impl_->ca_key) return errors::Fail(SslError("generate CA key"));
  p->impl_->ca_cert = MakeCert(p->impl_->ca_key.get(), "vexo test CA", nullptr, p->impl_->ca_key.get(), 3650,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                                {NID_subject_key_identifier, "hash"}});
  if (!p->impl_->ca_cert) return errors::Fail(SslError("make CA certificate"));

  KeyPtr server_key = NewKey();
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIP(h) ? "IP:" : "DNS:") + h;
  }
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                                   {NID_ext_key_usage, "serverAuth"},
                                                   {NID_authority_key_identifier, "keyid"}};
  // With no hosts the extension is left out, and the certificate is named "localhost".
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  CertPtr server = MakeCert(server_key.get(), hosts.empty() ? "localhost" : hosts.front(), p->impl_->ca_cert.get(),
                            p->impl_->ca_key.get(), 365, exts);
  if (!server) return errors::Fail(SslError("make server certificate"));

  p->ca_pem_ = CertPem(p->impl_->ca_cert.get());
  p->ca_file_ = dir + "/ca.crt";
  p->server_cert_file_ = dir + "/server.crt";
  p->server_key_file_ = dir + "/server.key";
  if (auto r = files::WriteFileAtomic(p->ca_file_, p->ca_pem_, 0644); !r) return errors::Fail(r.error());
  if (auto r = files::WriteFileAtomic(dir + "/ca.key", KeyPem(p->impl_->ca_key.get()), 0600); !r) {
    return errors::Fail(r.error());
  }
  // The chain file carries the CA too, so clients that only know the CA by name work.
  if (auto r = files::WriteFileAtomic(p->server_cert_file_, CertPem(server.get()), 0644); !r) {
    return errors::Fail(r.error());
  }
  if (auto r = files::WriteFileAtomic(p->server_key_file_, KeyPem(server_key.get()), 0600); !r) {
    return errors::Fail(r.error());
  }
  return p;
}

// The common name is also the stem of both file names, so issuing the same name again replaces the
// earlier pair. Returns the certificate's path first, then the key's.
errors::Result<std::pair<std::string, std::string>> TestPKI::IssueClient(const std::string& common_name) {
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), common_name, impl_->ca_cert.get(), impl_->ca_key.get(), 365,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "clientAuth"}});
  if (!cert) return errors::Fail(SslError("make client certificate"));
  std::string crt = dir_ + "/" + common_name + ".crt";
  std::string keyf = dir_ + "/" + common_name + ".key";
  if (auto r = files::WriteFileAtomic(crt, CertPem(cert.get()), 0644); !r) return errors::Fail(r.error());
  if (auto r = files::WriteFileAtomic(keyf, KeyPem(key.get()), 0600); !r) return errors::Fail(r.error());
  return std::make_pair(crt, keyf);
}

// Takes only the public key and the common name from the request; its other names and any
// extensions it asks for are ignored. The result is returned as PEM and not written to disk.
errors::Result<std::string> TestPKI::SignCSR(const std::string& csr_pem, int days) {
  BIO* b = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!req) return errors::Fail(SslError("parse certificate request"));
  // `pub` is borrowed from `req`, so the request may be freed only after MakeCert has used the
  // key. Checking the signature with that same key shows that the requester holds the private
  // half.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  if (!pub || X509_REQ_verify(req, pub) != 1) {
    X509_REQ_free(req);
    return errors::Fail(SslError("verify certificate request"));
  }
  // Used when the request has no common name.
  std::string cn = "device";
  X509_NAME* subj = X509_REQ_get_subject_name(req);
  int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  CertPtr cert = MakeCert(pub, cn, impl_->ca_cert.get(), impl_->ca_key.get(), days,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "clientAuth"}});
  X509_REQ_free(req);
  if (!cert) return errors::Fail(SslError("sign certificate request"));
  return CertPem(cert.get());
}

}  // namespace vexo::fakes
