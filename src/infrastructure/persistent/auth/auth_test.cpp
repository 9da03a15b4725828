/*
 * Runs the certificate handler and its token provider against in-process doubles of the cloud: a
 * registry that checks bearer tokens and a device proxy that issues certificates. The fixture
 * builds the doubles, a device key and a claim record; a test makes a handler from them, usually
 * obtains and saves a first certificate, and then compares the file, the requests the doubles
 * recorded and the captured log. The renewal tests also start the background task and wait for a
 * log line or a PATCH to appear, since the task runs on its own. They end it by cancelling its
 * context or destroying the handler, which waits for the task, before they make final counts.
 */
#include "src/infrastructure/persistent/auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "lib/platform/files/files.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "src/logger/logger.h"
#include "tests/fakes/cloud_device_proxy.h"
#include "tests/fakes/cloud_registry.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vexo::auth {
namespace {

using namespace std::chrono_literals;

// The memory BIO owns the bytes that data points to, so they are copied into the string before
// BIO_free releases them.
std::string PemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A self-signed certificate over key with the given serial.
std::string SelfSigned(EVP_PKEY* key, uint64_t serial, int days) {
  X509* x = X509_new();
  BIGNUM* bn = BN_new();
  BN_set_word(bn, serial);
  // Writes into the serial object that the certificate already owns, so there is no separate
  // ASN1_INTEGER to free; bn is still ours and is freed next.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Both dates are offsets in seconds from the current time: 10 days gives 864000. The cast widens
  // days before the multiplication.
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(days) * 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  // Issuer equal to subject, together with signing by the certificate's own key, makes it
  // self-signed. The signature covers the fields as they stand, so X509_sign comes after every
  // setter.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  std::string pem = PemOf(x);
  X509_free(x);
  return pem;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a result
// compares directly with an octal mode. A path that cannot be read gives 0, which no test takes
// for 0666.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The cloud double with registry and device proxy, a flash directory with the
// device key, and a handler for the claim record 42 / 7.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The cloud starts first: the doubles are built on it, and its CA file and CA certificate are
    // needed just below.
    ASSERT_TRUE(cloud_.Start());
    ::setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
    registry_ = std::make_unique<fakes::RegistryDouble>(cloud_);
    fakes::DeviceProxyDouble::Options po;
    // Two chain entries, of which the handler should store the first alone. The second holds the
    // plain word "second", so it would stand out in the file if it were saved.
    po.ca_chain = std::vector<std::string>{cloud_.PKI()->CAPem(), "-----BEGIN CERTIFICATE-----\nsecond\n-----END CERTIFICATE-----\n"};
    // The registry double judges the bearer token on each identity request. The value it returns
    // on success is dropped; just success or the error is passed on.
    po.verify_registry_token = [this](const http::Request& req, const std::string& guid) -> errors::Result<void> {
      auto t = registry_->VerifyToken(req, guid);
      if (!t) return errors::Fail(t.error());
      return errors::Ok();
    };
    proxy_ = std::make_unique<fakes::DeviceProxyDouble>(cloud_, po);

    persistent_identity::KeyHandler::Options ko;
    ko.key_path = dir_;
    ko.private_key_file = "pk.pem";
    ko.certificate_domain = "devices.example.test";
    keys_ = std::make_shared<persistent_identity::KeyHandler>(ko);
    ASSERT_TRUE(keys_->Load());
    auto pub = keys_->Base64PublicCert();
    ASSERT_TRUE(pub);
    // The registry double has to know the device's public key before a handler asks for a registry
    // token.
    ASSERT_TRUE(registry_->SetRegisteredKey(*pub));

    claims_.ID = "42";
    claims_.OrgID = "7";
    path_ = dir_ + "/device.cert";
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
  }

  // Reads keys_ and claims_ at the time of the call, so a test that needs another device id or
  // domain changes them first. The handler keeps its own copy of the claims.
  std::shared_ptr<Auth> Make(AuthOptions opts = {}) {
    auto a = NewAuth(keys_, path_, cloud_.URL(), claims_, opts);
    EXPECT_TRUE(a) << a.error().What();
    return *a;
  }
  // Requests and saves a certificate as the onboarding loop does.
  void Obtain(Auth& a) {
    // A failed ASSERT leaves this helper but not the test that called it; the test then goes on
    // without a fresh certificate.
    auto r = a.RequestCertificate();
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_TRUE(a.SaveCertificate(*r));
  }
  // A missing file gives a marker instead of an empty string, so that it cannot be mistaken for an
  // empty file.
  std::string Content() {
    auto c = files::ReadFile(path_);
    return c ? *c : "<missing>";
  }
  // Counts renewals from the cloud's request log, which lasts for the whole test. The path holds
  // guid 42, so a test with another claim id cannot use it.
  size_t Patches() { return cloud_.Log().Count("PATCH", "/v3/proxy/v2/device/identities/42"); }

  // Members are destroyed from the last to the first, so the order matters: proxy_ goes before
  // registry_, which its token check calls, and both go before cloud_, on which they are built.
  support::TempDir tmp_{"vexo-cert"};
  std::string dir_;
  fakes::CloudDouble cloud_;
  std::unique_ptr<fakes::RegistryDouble> registry_;
  std::unique_ptr<fakes::DeviceProxyDouble> proxy_;
  std::shared_ptr<persistent_identity::KeyHandler> keys_;
  claims::Claims claims_;
  std::string path_;
};

TEST_F(AuthTest, CertificateRequestIsSavedWithTheFirstChainEntry) {
  // Capturing starts before the handler exists, so the search for key text near the end covers the
  // request and the saves as well.
  logger::Capture capture;
  auto a = Make();
  EXPECT_FALSE(a->Exists());
  EXPECT_EQ(a->CertFilePath(), path_);
  auto r = a->RequestCertificate();
  ASSERT_TRUE(r) << r.error().What();

  auto calls = proxy_->IdentityCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].guid, "42");
  EXPECT_EQ(calls[0].device_id, "42");
  EXPECT_EQ(calls[0].org_id, "7");
  EXPECT_EQ(calls[0].csr_common_name, "42.7.devices.example.test");
  EXPECT_EQ(calls[0].csr_organisation, "7");
  EXPECT_EQ(calls[0].csr_dns_names, std::vector<std::string>{"42.7.devices.example.test"});
  EXPECT_TRUE(registry_->TokenErrors().empty());
  auto req = cloud_.Log().Find("PUT", "/v3/proxy/v2/device/identities/42");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header.Get("Content-Type"), "application/json");
  // rfind with position 0 matches at the start of the body only, so this is a prefix check. It
  // fixes the field order and, through the raw string, that newlines in the CSR travel as the two
  // characters \n.
  EXPECT_EQ(req[0].body.rfind(R"({"device_id":"42","org_id":"7","csr":"-----BEGIN CERTIFICATE REQUEST-----\n)", 0), 0u)
      << req[0].body;

  // Under this mask a plain create with 0666 would leave 0600. The check for 0666 below therefore
  // shows that the saved file's mode does not depend on the process's umask.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(a->SaveCertificate(*r));
  ::umask(old);
  EXPECT_TRUE(a->Exists());
  EXPECT_EQ(Content(), proxy_->Issued().at(0) + "\n" + cloud_.PKI()->CAPem());
  EXPECT_EQ(ModeOf(path_), 0666u);

  // Without a chain the file holds the certificate alone.
  r->CAChain.clear();
  ASSERT_TRUE(a->SaveCertificate(*r));
  EXPECT_EQ(Content(), proxy_->Issued().at(0));

  auto info = a->GetCertificateInfo();
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_FALSE(info->Serial.empty());
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(info->NotBefore, now + 1min);
  // One day less than the 365 the certificate is issued for, so that the time spent in the test
  // does not matter.
  EXPECT_GT(info->NotAfter, now + std::chrono::hours(24 * 364));

  const std::string key = *keys_->PrivatePem();
  const std::string keyBody = key.substr(32, 64);  // inside the base64 text
  EXPECT_EQ(capture.Text().find(keyBody), std::string::npos);

  ASSERT_TRUE(a->RemoveCertificate());
  EXPECT_FALSE(a->Exists());
  // A second removal is an error and not a silent success; the text names the path and the
  // system's reason.
  EXPECT_EQ(a->RemoveCertificate().error().What(), "remove " + path_ + ": no such file or directory");
}

// A UUID device id and organisation id under a 30-byte domain: a device name of
// 104 bytes, which the device asks for whole and the device proxy signs.
TEST_F(AuthTest, ALongDeviceNameIsRequestedWholeAndIssued) {
  claims_.ID = "3f2c8a1e-5b7d-4c9e-8f10-2a3b4c5d6e7f";
  claims_.OrgID = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
  // Same directory and key file as in SetUp, where the public key was registered; the domain is
  // what changes. It has to be in place before Make, which hands keys_ to the handler.
  keys_ = std::make_shared<persistent_identity::KeyHandler>(
      persistent_identity::KeyHandler::Options{dir_, "pk.pem", "devices.region-one.example.net", nullptr});
  ASSERT_TRUE(keys_->Load());
  const std::string name = claims_.ID + "." + claims_.OrgID + ".devices.region-one.example.net";
  // Guards the test's own premise: 104 bytes is well over 64, the usual X.509 limit for a common
  // name, so a name cut or refused at that limit would show up below.
  ASSERT_EQ(name.size(), 36u + 1 + 36 + 1 + 30);
  auto a = Make();
  Obtain(*a);

  auto calls = proxy_->IdentityCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].csr_common_name, name);
  EXPECT_EQ(calls[0].csr_dns_names, std::vector<std::string>{name});
  EXPECT_EQ(calls[0].csr_organisation, claims_.OrgID);
  // The issued certificate names the device as asked.
  const std::string issued = proxy_->Issued().at(0);
  // The BIO reads straight from the string's memory without copying it, so issued must stay
  // unchanged until the certificate is parsed.
  BIO* b = BIO_new_mem_buf(issued.data(), static_cast<int>(issued.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(cert, nullptr);
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  ASSERT_GE(at, 0);
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  // Built from pointer and length, since ASN.1 string data is not promised to end in a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)), name);
  X509_free(cert);
  // A prefix check, because the first chain entry follows the certificate in the file.
  EXPECT_EQ(Content().rfind(issued, 0), 0u);
}

TEST_F(AuthTest, AnswersThatAreNotOurCertificateLeaveTheFileAlone) {
  auto a = Make();
  Obtain(*a);
  const std::string before = Content();

  // A well-formed certificate from the same CA but over another key, so the mismatch with the
  // device key is what gets it refused.
  auto other = cloud_.PKI()->IssueClient("someone-else");
  ASSERT_TRUE(other);
  identity::IdentityResponse foreign;
  foreign.Certificate = *files::ReadFile(other->first);
  struct Case {
    std::string certificate;
    std::string error;
    std::string chain = "chain";
  };
  // The first four cases keep the default chain and fail on the certificate. The last two pair a
  // good certificate with a bad chain, so the chain is what gets them refused.
  const Case cases[] = {
      {foreign.Certificate, "invalid certificate from device proxy: it does not match the device key"},
      {"", "invalid certificate from device proxy: failed to decode certificate"},
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       "invalid certificate from device proxy: failed to parse certificate: x509: malformed certificate"},
      // Our own certificate, but padded or followed by what is not PEM text: the
      // file would grow without bound or hold bytes no reader expects.
      {before + std::string(100 * 1024, 'x'), "invalid certificate from the cloud: 10"},
      {before, "invalid certificate chain from the cloud: not PEM text", std::string("\x01\x02", 2)},
      {before, "invalid certificate chain from the cloud: 70000 bytes", std::string(70000, 'c')},
  };
  for (const auto& c : cases) {
    identity::IdentityResponse r;
    r.Certificate = c.certificate;
    r.CAChain = {c.chain};
    auto saved = a->SaveCertificate(r);
    ASSERT_FALSE(saved);
    // Prefixes are enough and, for the padded case, necessary: its size is 102400 plus the length
    // of the saved file, so only the leading "10" is known beforehand.
    EXPECT_THAT(saved.error().What(), ::testing::StartsWith(c.error));
    // Compared after each case, so that a bad write is reported with the case that caused it.
    EXPECT_EQ(Content(), before);
  }
}

TEST_F(AuthTest, CertificateInfoAndItsErrors) {
  auto a = Make();
  auto missing = a->GetCertificateInfo();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "failed to read device certificate file open " + path_ + ": no such file or directory");

  struct Case {
    std::string content;
    std::string error;
  };
  const Case bad[] = {
      {"no pem here\n", "failed to decode certificate"},
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       "failed to parse certificate: x509: malformed certificate"},
  };
  for (const auto& c : bad) {
    // Written past SaveCertificate, which would refuse this content.
    ASSERT_TRUE(files::WriteFileAtomic(path_, c.content, 0666));
    auto r = a->GetCertificateInfo();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }

  auto key = keys_->PrivateKey();
  ASSERT_TRUE(key);
  // Two hex digits per byte of the serial, joined by colons: 511 is 0x1ff and gives "01:ff", 5 is
  // padded to "05", and 0 has no bytes and gives an empty text. The last value needs five bytes,
  // more than 32 bits hold.
  const std::pair<uint64_t, std::string> serials[] = {
      {511, "01:ff"}, {5, "05"}, {0, ""}, {0x0100000000ull, "01:00:00:00:00"}};
  for (const auto& [serial, text] : serials) {
    // The first PEM block counts; what follows it is ignored.
    ASSERT_TRUE(files::WriteFileAtomic(path_, SelfSigned(key->get(), serial, 10) + "\n" + "trailing chain", 0666));
    auto info = a->GetCertificateInfo();
    ASSERT_TRUE(info) << info.error().What();
    EXPECT_EQ(info->Serial, text) << serial;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(info->NotAfter - info->NotBefore).count(), 240);
  }
}

TEST_F(AuthTest, TokensFromTheSavedCertificate) {
  // The provider's clock stands still unless the test moves it. It is declared before the handler
  // and providers because their clock function refers to it.
  std::atomic<int64_t> seconds{2'000'000'000};
  AuthOptions opts;
  opts.provider.now = [&] { return Clock::time_point(std::chrono::seconds(seconds.load())); };
  logger::Capture capture;
  auto a = Make(opts);
  Obtain(*a);
  auto p = a->CreateJWTProvider();
  ASSERT_TRUE(p) << p.error().What();

  // With the clock at rest the first token serves three calls with one request. Moving the clock
  // on by 3601 seconds makes it expire, and the next call fetches the second.
  for (int i = 0; i < 3; ++i) {
    auto t = (*p)->GenerateJWT(Context::Background());
    ASSERT_TRUE(t) << t.error().What();
    EXPECT_EQ(*t, "access-token-1");
  }
  EXPECT_EQ(proxy_->TokenRequests(), 1);
  seconds += 3601;
  auto t = (*p)->GenerateJWT(Context::Background());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "access-token-2");
  EXPECT_EQ(proxy_->TokenRequests(), 2);
  auto req = cloud_.Log().Find("POST", "/v3/proxy/v2/device/identities/42/jwt");
  ASSERT_EQ(req.size(), 2u);
  // A header value cannot hold line breaks, so VelAuthorization writes each newline of the
  // certificate file as a backslash and an n.
  EXPECT_EQ(req[0].header.Get("Authorization"), fakes::VelValue(Content()));

  // Without "expires_in" each use asks again.
  proxy_->SetExpiresIn(std::nullopt);
  // A new provider is needed, as the first one still holds an unexpired token and would not ask.
  // Three calls without a lifetime add three requests to the earlier two: 5.
  auto fresh = a->CreateJWTProvider();
  ASSERT_TRUE(fresh);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*fresh)->GenerateJWT(Context::Background()));
  EXPECT_EQ(proxy_->TokenRequests(), 5);

  for (const auto& token : proxy_->Tokens()) EXPECT_EQ(capture.Text().find(token), std::string::npos) << token;
}

using support::Eventually;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Steps of 20, 40 and then 80 ms let several attempts fit into a short test. The 64-day margin and
// the one-hour recheck keep their defaults.
AuthOptions Fast() {
  AuthOptions o;
  o.backoff_initial = 20ms;
  o.backoff_max = 80ms;
  return o;
}

TEST_F(AuthTest, ShortLivedCertificatesAreRenewedAtAPacedRate) {
  proxy_->SetCertDays(30);  // inside the renewal margin: due at once, every time
  logger::Capture capture;
  auto a = Make(Fast());
  Obtain(*a);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  a->MangerCertificate(ctx);
  ASSERT_TRUE(Eventually([&] { return Patches() >= 4; }));
  cancel();
  // The log and the recorded calls are read after this, when no task can add to them any more.
  a.reset();  // waits for the task

  const std::string log = capture.Text();
  const size_t renewals = Count(log, "refreshing device certificate");
  ASSERT_GE(renewals, 4u);
  // After the first renewal every further one waited a back-off step first.
  EXPECT_GE(Count(log, "backing off"), renewals - 1) << log;
  EXPECT_NE(log.find("certificate refresh loop stopping"), std::string::npos);

  // Each renewal presented the certificate it replaced, and the file holds the last saved.
  auto calls = proxy_->IdentityCalls();
  auto issued = proxy_->Issued();
  // Starts at 1 because call 0 is the PUT from Obtain. With the one certificate issued for it as
  // issued[0], PATCH number i must present issued[i - 1].
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "PATCH");
    EXPECT_EQ(calls[i].current_certificate.rfind(issued[i - 1], 0), 0u);
    EXPECT_EQ(calls[i].authorization, fakes::VelValue(calls[i].current_certificate));
    EXPECT_EQ(calls[i].csr_common_name, "42.7.devices.example.test");
  }
  // A renewal cut short by the shutdown may have been issued but not saved.
  const std::string content = Content();
  // Needed before the size minus 2 index below, which would wrap around with fewer than two
  // certificates.
  ASSERT_GE(issued.size(), 2u);
  EXPECT_TRUE(content == issued.back() + "\n" + cloud_.PKI()->CAPem() ||
              content == issued[issued.size() - 2] + "\n" + cloud_.PKI()->CAPem());
  EXPECT_EQ(log.find(keys_->PrivatePem()->substr(40, 64)), std::string::npos);
}

TEST_F(AuthTest, ALongLivedCertificateWaitsAndShutdownEndsTheWait) {
  logger::Capture capture;
  auto a = Make(Fast());
  Obtain(*a);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  a->MangerCertificate(ctx);
  // Cancelling before this line is logged could end the task before it waits at all, and the test
  // would not exercise the interrupted wait.
  ASSERT_TRUE(Eventually([&] { return capture.Text().find("waiting to refresh certificate") != std::string::npos; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return capture.Text().find("certificate refresh received shutdown") != std::string::npos; }));
  EXPECT_EQ(Patches(), 0u);
}

// A renewal that the stop cuts short is no failure: nothing logged of it.
TEST_F(AuthTest, ARenewalCutShortByTheStopLogsNoFailure) {
  proxy_->SetCertDays(30);  // due at once
  logger::Capture capture;
  auto a = Make(Fast());
  Obtain(*a);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // The stop comes while the device proxy handles the renewal.
  cloud_.Mount(
      "PATCH", fakes::cloud_paths::kIdentity,
      [stop = cancel](http::ResponseWriter& w, http::Request&) {
        // Stops before answering, so the context has already ended when the 503 reaches the
        // handler.
        stop();
        fakes::WriteAnswer(w, fakes::Answer::Json(R"({"error":"stopping"})", 503));
      },
      true);
  a->MangerCertificate(ctx);
  ASSERT_TRUE(Eventually([&] { return capture.Text().find("certificate refresh loop stopping") != std::string::npos; }));
  a.reset();  // waits for the task
  // Exactly one request: the failed answer is not followed by another attempt once the stop has
  // come.
  EXPECT_EQ(Patches(), 1u);
  EXPECT_EQ(capture.Text().find("failed to refresh certificate"), std::string::npos) << capture.Text();
}

// Renewal is due 64 days before the certificate ends: a certificate of 365 days
// waits until then (the "until" of the waiting line), one of 63 days is renewed
// at once, and one of 65 days waits.
TEST_F(AuthTest, RenewalIsDueSixtyFourDaysBeforeTheCertificateEnds) {
  // Measured against the 64-day margin: 365 days leaves 301 to wait, 65 leaves one, and 63 lies
  // one day past the date.
  for (int days : {365, 65, 63}) {
    SCOPED_TRACE(std::to_string(days) + " days");
    proxy_->SetCertDays(days);
    logger::Capture capture;
    auto a = Make(Fast());
    Obtain(*a);
    auto info = a->GetCertificateInfo();
    ASSERT_TRUE(info) << info.error().What();
    // Worked out from the saved certificate's own end date, not from the current time, so the text
    // can match the log line exactly.
    const std::string until = format::FormatRFC3339Nano(info->NotAfter - std::chrono::hours(24 * 64));
    // The request log carries over from one round to the next, so each round compares with its own
    // starting count.
    const size_t patches = Patches();
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    a->MangerCertificate(ctx);
    ASSERT_TRUE(Eventually([&] { return capture.Text().find("waiting to refresh certificate") != std::string::npos; }));
    EXPECT_NE(capture.Text().find("waiting to refresh certificate\t{\"until\": \"" + until + "\"}"), std::string::npos)
        << capture.Text();
    if (days < 64) {
      EXPECT_TRUE(Eventually([&] { return Patches() > patches; }));
    } else {
      // That no request comes can only be watched for a while; a renewal due at once would come
      // well within this time.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(Patches(), patches);
    }
    cancel();
    a.reset();
  }
}

// The renewal date is on the wall clock: a clock stepped forward past it (a
// device that started on a wrong date, then corrected) leads to the renewal
// within one recheck, not after the wait computed before the step.
TEST_F(AuthTest, AWallClockStepPastTheRenewalDateRenewsWithinARecheck) {
  std::atomic<int64_t> stepped{0};  // seconds added to the wall clock
  AuthOptions opts = Fast();
  opts.recheck = 50ms;
  opts.wall_now = [&] { return std::chrono::system_clock::now() + std::chrono::seconds(stepped.load()); };
  logger::Capture capture;
  auto a = Make(opts);
  Obtain(*a);  // 365 days: renewal due in 301 days
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  a->MangerCertificate(ctx);
  ASSERT_TRUE(Eventually([&] { return capture.Text().find("waiting to refresh certificate") != std::string::npos; }));
  // Time for about four rechecks of 50 ms: reading the certificate and the clock again must not
  // cause a renewal by itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Patches(), 0u);
  // 400 days is 99 past the renewal date. A renewed 365-day certificate is still due on this
  // clock, so further renewals may follow and the check asks for at least one.
  stepped = int64_t{400} * 24 * 3600;
  EXPECT_TRUE(Eventually([&] { return Patches() >= 1; }));
  cancel();
  a.reset();
  EXPECT_NE(capture.Text().find("refreshing device certificate"), std::string::npos);
}

TEST_F(AuthTest, UnreadableFileAndFailedRenewalsAreRetriedUntilShutdown) {
  logger::Capture capture;
  auto a = Make(Fast());
  ASSERT_TRUE(files::WriteFileAtomic(path_, "not a certificate\n", 0666));
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  a->MangerCertificate(ctx);
  // Three failures have two waits between them, so both the 20 ms and the 40 ms step must be in
  // the log by then.
  ASSERT_TRUE(Eventually([&] { return Count(capture.Text(), "failed to fetch device certificate") >= 3; }));
  EXPECT_NE(capture.Text().find("failed to fetch device certificate\t{\"error\": \"failed to decode certificate\"}"),
            std::string::npos);
  EXPECT_NE(capture.Text().find("backing off\t{\"ms\": 20}\n"), std::string::npos) << capture.Text();
  EXPECT_NE(capture.Text().find("backing off\t{\"ms\": 40}\n"), std::string::npos);

  // A certificate that is due, and a device proxy that refuses to renew it.
  proxy_->SetCertDays(10);
  // Replaces the bad file while the task is running; it reads the file again on its next step,
  // finds a certificate that is due and goes on to renewing. The refusal is scripted afterwards,
  // so this request is still answered normally.
  Obtain(*a);
  proxy_->ScriptIdentity(fakes::Answer::Json(R"({"error":"try later"})", 503));
  ASSERT_TRUE(Eventually([&] { return Count(capture.Text(), "failed to refresh certificate") >= 2; }));
  EXPECT_NE(capture.Text().find("failed to refresh certificate\t{\"error\": \"error requesting new certificate from "
                                "device proxy 503 "),
            std::string::npos)
      << capture.Text();
  cancel();
  ASSERT_TRUE(Eventually([&] { return capture.Text().find("certificate refresh loop stopping") != std::string::npos; }));
  a.reset();
  // Counted after the handler is gone. The 200 ms that follow exceed the longest back-off of 80
  // ms, so a task still alive would have sent another request by then.
  const size_t after = Patches();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Patches(), after);
}

// A busy device proxy's Retry-After is the least wait between two renewal
// attempts, however short the renewal's own back-off.
TEST_F(AuthTest, ABusyDeviceProxysRetryAfterPacesTheRenewal) {
  proxy_->SetCertDays(10);  // due at once
  AuthOptions o = Fast();
  o.backoff_max = 30s;  // a back-off of 20, 40, 80 ms ...: far below the Retry-After
  auto a = Make(o);
  Obtain(*a);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> asked;
  cloud_.Mount(
      "PATCH", "/v3/proxy/v2/device/identities/{guid}",
      [&](http::ResponseWriter& w, http::Request&) {
        {
          // The handler runs on the server's side while the test polls asked, so both take mu. The
          // inner block releases it before the answer is written.
          std::lock_guard lk(mu);
          asked.push_back(std::chrono::steady_clock::now());
        }
        fakes::Answer busy = fakes::Answer::Json(R"({"error":"busy"})", 503);
        busy.header.Set("Retry-After", "1");
        fakes::WriteAnswer(w, busy);
      },
      true);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  a->MangerCertificate(ctx);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(mu);
        // Three requests give two gaps to measure. At a second or more each they need over two
        // seconds, hence the 10-second limit.
        return asked.size() >= 3;
      },
      10s));
  cancel();
  // Needed here and not left to the end of the scope: a is declared before mu and asked and would
  // be destroyed after them, while a renewal still running could reach the mounted handler, which
  // uses both by reference.
  a.reset();
  std::lock_guard lk(mu);
  for (size_t i = 1; i < asked.size(); ++i) {
    // 50 ms below the one second asked for, because the times are taken on arrival at the handler
    // and not when the wait begins and ends.
    EXPECT_GE(asked[i] - asked[i - 1], 950ms) << "attempt " << i + 1;
  }
}

// The newline makes the address unparsable. The key handler is null, so the error has to come
// before anything needs a key; the check is on the prefix, which the rejected address follows.
TEST(NewAuth, BadDeviceProxyAddress) {
  auto a = NewAuth(nullptr, "/x", "https://proxy\n.example", {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().What().rfind("could not parse device proxy as URL. got: ", 0), 0u) << a.error().What();
}

}  // namespace
}  // namespace vexo::auth
