// The HTTPS listener's certificate files: what a fresh camera gets, when they are
// reused byte for byte and when they are made anew.
#include "src/controller/tls_cert.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "src/logger/logger.h"
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace vexo::controller {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The parts of a certificate the tests look at.
struct CertView {
  std::string subject, issuer;
  std::set<std::string> dns, ips;
  Clock::time_point notBefore, notAfter;
  uint32_t keyUsage = 0, extKeyUsage = 0;
  bool ca = true;
  int serialBits = 0;
  bool serialNegative = true;
  std::string curve;
};

Clock::time_point ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return Clock::from_time_t(timegm(&tm));
}

CertView View(const std::string& path) {
  CertView v;
  auto pem = files::ReadFile(path);
  EXPECT_TRUE(pem);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(c, nullptr);
  if (!c) return v;
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  v.subject = buf;
  X509_NAME_oneline(X509_get_issuer_name(c), buf, sizeof buf);
  v.issuer = buf;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) v.dns.insert(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    if (n->type == GEN_IPADD) {
      char ip[INET6_ADDRSTRLEN];
      int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), ip, sizeof ip);
      v.ips.insert(ip);
    }
  }
  GENERAL_NAMES_free(names);
  v.notBefore = ToTime(X509_get0_notBefore(c));
  v.notAfter = ToTime(X509_get0_notAfter(c));
  v.keyUsage = X509_get_key_usage(c);
  v.extKeyUsage = X509_get_extended_key_usage(c);
  v.ca = X509_check_ca(c) != 0;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  v.serialBits = BN_num_bits(serial);
  v.serialNegative = BN_is_negative(serial) || BN_is_zero(serial);
  BN_free(serial);
  EVP_PKEY* pub = X509_get0_pubkey(c);
  char group[64] = {};
  size_t glen = 0;
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen);
  v.curve = group;
  X509_free(c);
  return v;
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class TLSCertTest : public ::testing::Test {
 public:
  TLSCertTest() {
    src_.now = [this] { return now_; };
    src_.interfaceAddrs = [this]() -> errors::Result<std::vector<std::string>> { return addrs_; };
    src_.hostname = []() -> errors::Result<std::string> { return std::string("axis-cam"); };
  }
  errors::Result<void> Ensure(std::vector<std::string> extra = {}) {
    return EnsureSelfSignedCert(cert_, key_, root_, extra, src_);
  }
  std::string Bytes(const std::string& p) { return files::ReadFile(p).value_or(""); }

  support::TempDir dir_{"vexo-tls"};
  std::string cert_ = dir_ / "tls/vexo.crt";
  std::string key_ = dir_ / "tls/vexo.key";
  std::string root_ = dir_.path();
  Clock::time_point now_ = Clock::from_time_t(1750000000);
  std::vector<std::string> addrs_ = {"127.0.0.1", "192.168.0.90", "169.254.3.4", "fe80::1", "::", "2001:db8::5"};
  CertSources src_;
};

TEST_F(TLSCertTest, FreshCameraGetsFilesOfTheStatedForm) {
  ASSERT_TRUE(Ensure({"10.1.2.3", "cam.example", "", "192.168.0.90"}));
  EXPECT_EQ(Mode(dir_ / "tls"), 0700u);
  EXPECT_EQ(Mode(cert_), 0644u);
  EXPECT_EQ(Mode(key_), 0600u);
  EXPECT_THAT(Bytes(cert_), HasSubstr("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(Bytes(key_), HasSubstr("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_THAT(Bytes(key_), ::testing::Not(HasSubstr("Proc-Type")));

  CertView v = View(cert_);
  EXPECT_EQ(v.subject, "/O=Velmora/CN=vexo-edge-poc");
  EXPECT_EQ(v.issuer, v.subject);
  EXPECT_THAT(v.dns, UnorderedElementsAre("localhost", "axis-cam", "cam.example"));
  // Loopback, link-local and unspecified interface addresses are left out.
  EXPECT_THAT(v.ips, UnorderedElementsAre("127.0.0.1", "::1", "192.168.0.90", "2001:db8::5", "10.1.2.3"));
  EXPECT_EQ(v.notBefore, now_ - 1h);
  EXPECT_EQ(v.notAfter, now_ + std::chrono::seconds(157680000));
  EXPECT_EQ(v.keyUsage, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(v.extKeyUsage, static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_FALSE(v.ca);
  EXPECT_FALSE(v.serialNegative);
  EXPECT_LE(v.serialBits, 128);
  EXPECT_EQ(v.curve, "prime256v1");
}

TEST_F(TLSCertTest, ReusedOrRenewed) {
  struct Case {
    const char* name;
    std::function<void(TLSCertTest&)> change;
    bool renewed;
  };
  const auto end = now_ + std::chrono::seconds(157680000);
  const Case cases[] = {
      {"unchanged", [](TLSCertTest&) {}, false},
      {"31 days before the end", [end](TLSCertTest& t) { t.now_ = end - 31 * 24h; }, false},
      {"29 days before the end", [end](TLSCertTest& t) { t.now_ = end - 29 * 24h; }, true},
      {"a new interface address", [](TLSCertTest& t) { t.addrs_.push_back("10.9.9.9"); }, true},
      {"an address lost", [](TLSCertTest& t) { t.addrs_.pop_back(); }, false},
      {"a new host name only", [](TLSCertTest& t) {
         t.src_.hostname = []() -> errors::Result<std::string> { return std::string("renamed"); };
       }, false},
      {"key of another pair", [](TLSCertTest& t) {
         EVP_PKEY* k = EVP_EC_gen("P-256");
         BIO* b = BIO_new_file(t.key_.c_str(), "w");
         PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
         BIO_free(b);
         EVP_PKEY_free(k);
       }, true},
      {"key that does not parse", [](TLSCertTest& t) { ASSERT_TRUE(files::WriteFileAtomic(t.key_, "garbage", 0600)); }, true},
      {"certificate missing", [](TLSCertTest& t) { ::unlink(t.cert_.c_str()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir d("vexo-tls");
    cert_ = d / "tls/vexo.crt";
    key_ = d / "tls/vexo.key";
    root_ = d.path();
    now_ = Clock::from_time_t(1750000000);
    addrs_ = {"192.168.0.90", "2001:db8::5"};
    src_.hostname = []() -> errors::Result<std::string> { return std::string("axis-cam"); };
    ASSERT_TRUE(Ensure());
    std::string certBefore = Bytes(cert_), keyBefore = Bytes(key_);
    c.change(*this);
    std::string keyChanged = Bytes(key_);
    logger::Capture log;
    ASSERT_TRUE(Ensure());
    EXPECT_EQ(log.Text().find("vexo TLS cert reused") != std::string::npos, !c.renewed) << log.Text();
    EXPECT_EQ(log.Text().find("generating self-signed TLS cert for vexo HTTPS listener") != std::string::npos,
              c.renewed);
    if (c.renewed) {
      EXPECT_NE(Bytes(cert_), certBefore);
      EXPECT_NE(Bytes(key_), keyChanged);
      EXPECT_EQ(View(cert_).notAfter, now_ + std::chrono::seconds(157680000));
      EXPECT_EQ(Mode(key_), 0600u);
    } else {
      EXPECT_EQ(Bytes(cert_), certBefore);
      EXPECT_EQ(Bytes(key_), keyBefore);
    }
  }
}

TEST_F(TLSCertTest, KeyDirectoryModes) {
  // A loosened key directory is tightened.
  ASSERT_TRUE(files::MkdirAll(dir_ / "tls", 0755));
  ASSERT_EQ(::chmod((dir_ / "tls").c_str(), 0755), 0);
  {
    logger::Capture log;
    ASSERT_TRUE(Ensure());
    EXPECT_EQ(Mode(dir_ / "tls"), 0700u);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("tightening vexo TLS key directory permissions"));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("-rwxr-xr-x"));
  }
  {
    logger::Capture log;  // already tight: nothing to say
    ASSERT_TRUE(Ensure());
    EXPECT_EQ(log.Text().find("tightening vexo TLS key directory permissions"), std::string::npos);
  }
  // A key directly in the flash root leaves the root's mode alone.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(EnsureSelfSignedCert(dir_ / "root.crt", dir_ / "root.key", dir_.path(), {}, src_));
  EXPECT_EQ(Mode(dir_.path()), 0755u);
  EXPECT_EQ(Mode(dir_ / "root.key"), 0600u);
}

TEST_F(TLSCertTest, LinksAreReplacedNotFollowed) {
  dir_.Write("outside.pem", "keep me");
  ASSERT_TRUE(files::MkdirAll(dir_ / "tls", 0700));
  ASSERT_EQ(::symlink((dir_ / "outside.pem").c_str(), key_.c_str()), 0);
  ASSERT_TRUE(Ensure());
  EXPECT_EQ(Bytes(dir_ / "outside.pem"), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(key_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TLSCertTest, EmptyPathsFailAndWriteNothing) {
  for (auto [c, k] : {std::pair<std::string, std::string>{"", key_}, {cert_, ""}}) {
    auto r = EnsureSelfSignedCert(c, k, dir_.path(), {}, src_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "cert and key paths must be non-empty");
  }
  EXPECT_FALSE(files::Exists(dir_ / "tls"));
}

}  // namespace
}  // namespace vexo::controller
