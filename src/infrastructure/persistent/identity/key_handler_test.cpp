#include "src/infrastructure/persistent/identity/key_handler.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/files/files.h"
#include "src/infrastructure/persistent/identity/hardware.h"
#include "tests/support/temp_dir.h"

namespace vexo::persistent_identity {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using support::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Base64URLDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

bool VerifyRS256(EVP_PKEY* pub, const std::string& input, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {0};
  if (X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf) < 0) return "<none>";
  return buf;
}

const auto kFixedNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

std::shared_ptr<KeyHandler> Handler(const std::string& dir, std::string domain = "devices.example") {
  return std::make_shared<KeyHandler>(KeyHandler::Options{dir, "pk.pem", std::move(domain), [] { return kFixedNow; }});
}

// One key shared by the tests that only need some key (RSA generation is slow
// under sanitizers).
const std::string& SharedKeyPem() {
  static const std::string pem = [] {
    auto key = GenerateRSAKey(2048);
    auto der = MarshalPKCS1PrivateKey(*key);
    return EncodePEM("RSA PRIVATE KEY", *der);
  }();
  return pem;
}

std::shared_ptr<KeyHandler> LoadedHandler(const TempDir& dir, std::string domain = "devices.example") {
  EXPECT_TRUE(files::MkdirAll(dir.path() + "/registration", 0777));
  EXPECT_TRUE(files::WriteFileAtomic(dir.path() + "/registration/pk.pem", SharedKeyPem(), 0640));
  auto h = Handler(dir.path() + "/registration", std::move(domain));
  EXPECT_TRUE(h->Load());
  return h;
}

TEST(KeyHandler, FirstLoadCreatesThePKCS1KeyWithExactModesAndOthersLoadIt) {
  ::umask(077);  // the agent runs with 0; the modes must not depend on the mask
  TempDir tmp;
  const std::string dir = tmp.path() + "/flash/registration";
  auto h = Handler(dir);
  ASSERT_TRUE(h->Load());
  ::umask(022);

  const std::string path = dir + "/pk.pem";
  EXPECT_EQ(ModeOf(path), 0640u);
  auto text = files::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(*text, ::testing::EndsWith("-----END RSA PRIVATE KEY-----\n"));

  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  EVP_PKEY* parsed = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(parsed), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(parsed), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(parsed, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EVP_PKEY_free(parsed);

  auto pem = h->PrivatePem();
  ASSERT_TRUE(pem);
  EXPECT_EQ(*pem, *text);
  auto other = Handler(dir);
  ASSERT_TRUE(other->Load());
  EXPECT_EQ(*other->PublicPem(), *h->PublicPem());
  EXPECT_THAT(*h->PublicPem(), StartsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
  // Loading again neither re-reads nor rewrites the file.
  ASSERT_TRUE(files::WriteFileAtomic(path, "replaced", 0640));
  EXPECT_TRUE(h->Load());
  EXPECT_EQ(*h->PrivatePem(), *text);
}

TEST(KeyHandler, ExistingKeyFileThatIsNotAKeyIsNeverReplaced) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/registration";
  ASSERT_TRUE(files::MkdirAll(dir, 0777));
  const std::string path = dir + "/pk.pem";
  const std::string& good = SharedKeyPem();

  // PKCS #8 of the same key: a PEM block, but not the PKCS #1 form.
  BIO* in = BIO_new_mem_buf(good.data(), static_cast<int>(good.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  const std::string pkcs8(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);

  struct Case {
    std::string name;
    std::string content;
    bool loads;  // a PEM block is there, only its key does not parse
  };
  const std::vector<Case> cases = {
      {"garbage", "this is not a key\n", false},
      {"empty", "", false},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"pkcs8", pkcs8, true},
      {"junk block", "-----BEGIN RSA PRIVATE KEY-----\nAAAAAAAA\n-----END RSA PRIVATE KEY-----\n", true},
      {"trailing bytes", EncodePEM("RSA PRIVATE KEY", DecodePEM(good)->bytes + "xx"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::WriteFileAtomic(path, c.content, 0640));
    auto h = Handler(dir);
    auto loaded = h->Load();
    if (!c.loads) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().What(), "unable to decode the private key from " + path + " ");
      EXPECT_FALSE(h->Load());  // tried again, fails again
      EXPECT_TRUE(identity::IsPrivateKeyNotLoaded(h->PrivateKey().error()));
    } else {
      ASSERT_TRUE(loaded);
      auto pk = h->PrivateKey();
      ASSERT_FALSE(pk);
      EXPECT_THAT(pk.error().What(), StartsWith("failed to parse private key: "));
      EXPECT_THAT(h->GenerateJWT("1").error().What(), StartsWith("failed to parse private key: "));
      EXPECT_THAT(h->CreateCSR({}).error().What(), StartsWith("error getting private org key: failed to parse private key: "));
      EXPECT_THAT(h->Base64PublicCert().error().What(),
                  StartsWith("failed to create public key certificate: failed to parse private key: "));
      EXPECT_THAT(h->PublicPem().error().What(), StartsWith("failed to parse private key: "));
    }
    auto after = files::ReadFile(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.content);
    EXPECT_FALSE(files::Exists(path + ".fail"));
  }
}

TEST(KeyHandler, ErrorsBeforeLoadAndOfUnusablePaths) {
  auto empty = CreateKeyHandler("", "pk.pem", "example.com");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "localRegistrationPath() and privateKeyFile(pk.pem) cannot be empty");
  EXPECT_EQ(CreateKeyHandler("/x", "", "example.com").error().What(),
            "localRegistrationPath(/x) and privateKeyFile() cannot be empty");

  TempDir tmp;
  auto h = Handler(tmp.path());
  auto cert = h->Base64PublicCert();
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().What(), "failed to create public key certificate: private key has not been loaded from disk");
  EXPECT_TRUE(identity::IsPrivateKeyNotLoaded(cert.error()));
  EXPECT_TRUE(identity::IsPrivateKeyNotLoaded(h->PrivatePem().error()));
  EXPECT_TRUE(identity::IsPrivateKeyNotLoaded(h->PublicKey().error()));
  EXPECT_FALSE(files::Exists(tmp.path() + "/pk.pem"));  // nothing but Load touches the disk

  // The registration "directory" is a file: stat fails with something other than
  // a missing file, which is reported and creates nothing.
  ASSERT_TRUE(files::WriteFileAtomic(tmp.path() + "/registration", "x", 0666));
  auto blocked = Handler(tmp.path() + "/registration")->Load();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().What(), "could not read stats for file(" + tmp.path() + "/registration/pk.pem) error: stat " +
                                        tmp.path() + "/registration/pk.pem: not a directory");
}

TEST(KeyHandler, RegistryTokenIsRS256WithTheFiveClaimsAndVerifies) {
  TempDir tmp;
  auto h = LoadedHandler(tmp);
  for (const std::string subject : {"", "dev-42"}) {
    SCOPED_TRACE(subject);
    auto token = h->GenerateJWT(subject);
    ASSERT_TRUE(token) << token.error().What();
    const auto dot1 = token->find('.');
    const auto dot2 = token->rfind('.');
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(token->find('='), std::string::npos);
    EXPECT_EQ(Base64URLDecode(token->substr(0, dot1)), R"({"alg":"RS256","typ":"JWT"})");
    auto claims = nlohmann::json::parse(Base64URLDecode(token->substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(claims, nlohmann::json::parse(R"({"aud":"global_registry","iss":"edge","sub":")" + subject +
                                            R"(","iat":1700000000,"exp":1700000600})"));
    auto pub = h->PublicKey();
    ASSERT_TRUE(pub);
    EXPECT_TRUE(VerifyRS256(pub->get(), token->substr(0, dot2), Base64URLDecode(token->substr(dot2 + 1))));
    EXPECT_FALSE(VerifyRS256(pub->get(), token->substr(0, dot2) + "x", Base64URLDecode(token->substr(dot2 + 1))));
    EXPECT_EQ(*h->GenerateJWT(subject), *token);  // same second, same claims
  }
  // Each call signs afresh with the current time.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(kFixedNow);
  KeyHandler moving({tmp.path() + "/registration", "pk.pem", "", [now] { return *now; }});
  auto first = moving.GenerateJWT("x");
  *now += std::chrono::seconds(1);
  EXPECT_NE(*moving.GenerateJWT("x"), *first);
}

TEST(KeyHandler, RegistrationCertificateIsSelfSignedForSevenDays) {
  TempDir tmp;
  auto h = LoadedHandler(tmp);
  auto pem = h->Base64PublicCert();
  ASSERT_TRUE(pem) << pem.error().What();
  EXPECT_THAT(*pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert), NID_organizationName), "Velmora Gateway");
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert), NID_commonName), "<none>");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  auto pub = h->PublicKey();
  EXPECT_EQ(X509_verify(cert, pub->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), pub->get()), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 7);
  EXPECT_EQ(secs, 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 1700000000), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_GE(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), 0);

  // A new certificate (new serial) every call.
  auto again = h->Base64PublicCert();
  bio = BIO_new_mem_buf(again->data(), static_cast<int>(again->size()));
  X509* cert2 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(cert2)), 0);
  X509_free(cert2);
  X509_free(cert);
}

TEST(KeyHandler, CertificateRequestNamesTheClaimedDevice) {
  TempDir tmp;
  auto h = LoadedHandler(tmp, "devices.example");
  struct Case {
    std::string guid, org, name;
  };
  for (const auto& c : std::vector<Case>{{"42", "7", "42.7.devices.example"},
                                         // A text that would add names in a configuration string stays one name.
                                         {"a,DNS:evil.test", "7", "a,DNS:evil.test.7.devices.example"}}) {
    SCOPED_TRACE(c.guid);
    claims::Claims record;
    record.ID = c.guid;
    record.OrgID = c.org;
    auto pem = h->CreateCSR(record);
    ASSERT_TRUE(pem) << pem.error().What();
    EXPECT_THAT(*pem, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, h->PublicKey()->get()), 1);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    EXPECT_EQ(NameEntry(subject, NID_commonName), c.name);
    EXPECT_EQ(NameEntry(subject, NID_organizationName), c.org);
    EXPECT_EQ(X509_NAME_entry_count(subject), 2);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)), c.name);
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
  }
}

TEST(KeyHandler, CreatedHandlerEndsTheDeviceNameInTheGivenDomain) {
  TempDir tmp;
  auto made = CreateKeyHandler(tmp.path() + "/registration", "pk.pem", "made.example");
  ASSERT_TRUE(made) << made.error().What();
  ASSERT_TRUE((*made)->Load());
  claims::Claims record;
  record.ID = "42";
  record.OrgID = "7";
  auto pem = (*made)->CreateCSR(record);
  ASSERT_TRUE(pem) << pem.error().What();
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(NameEntry(X509_REQ_get_subject_name(req), NID_commonName), "42.7.made.example");
  X509_REQ_free(req);
}

// The request's common name (its ASN.1 type and text) and its DNS names.
struct RequestNames {
  int cn_type = -1;
  std::string cn;
  std::vector<std::string> dns;
};

RequestNames NamesOf(const std::string& pem) {
  RequestNames out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (req == nullptr) return out;
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    out.cn_type = ASN1_STRING_type(s);
    out.cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    int type = 0;
    auto* v = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
    if (type == GEN_DNS) out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
  }
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  return out;
}

// The device name is asked for whatever its length: a UUID device id and a UUID
// organisation id under a domain of any length give a name far over the 64
// bytes that OpenSSL's string table would allow a common name.
TEST(KeyHandler, CertificateRequestCarriesTheWholeDeviceNameWhateverItsLength) {
  TempDir tmp;
  struct Case {
    size_t id, org;
    std::string domain;
  };
  const std::string thirty = "devices.region-one.example.net";  // 30 bytes
  ASSERT_EQ(thirty.size(), 30u);
  for (const Case& c : {Case{40, 7, "devices.example"}, Case{41, 7, "devices.example"}, Case{36, 36, thirty},
                        Case{64, 64, thirty}}) {
    auto h = LoadedHandler(tmp, c.domain);
    claims::Claims record;
    record.ID = std::string(c.id, 'd');
    record.OrgID = std::string(c.org, 'o');
    const std::string want = record.ID + "." + record.OrgID + "." + c.domain;
    SCOPED_TRACE("device name of " + std::to_string(want.size()) + " bytes");
    auto pem = h->CreateCSR(record);
    ASSERT_TRUE(pem) << pem.error().What();
    const RequestNames got = NamesOf(*pem);
    EXPECT_EQ(got.cn, want);
    EXPECT_EQ(got.cn_type, V_ASN1_UTF8STRING);
    EXPECT_EQ(got.dns, std::vector<std::string>{want});
  }
}

TEST(KeyHandler, ConcurrentFirstUsesParseOnce) {
  TempDir tmp;
  ASSERT_TRUE(files::MkdirAll(tmp.path() + "/registration", 0777));
  ASSERT_TRUE(files::WriteFileAtomic(tmp.path() + "/registration/pk.pem", SharedKeyPem(), 0640));
  auto h = Handler(tmp.path() + "/registration");
  std::vector<std::string> tokens(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < tokens.size(); ++i) {
      threads.emplace_back([&, i] {
        auto t = h->GenerateJWT("d");
        tokens[i] = t ? *t : "";
      });
    }
  }
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_FALSE(tokens[0].empty());
  EXPECT_EQ(h->PrivateKey()->get(), h->PrivateKey()->get());
}

TEST(KeyHandler, HandlersCreatingTheKeyAtOnceEndUpWithTheSameKey) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/registration";
  std::vector<std::shared_ptr<KeyHandler>> handlers;
  for (int i = 0; i < 4; ++i) handlers.push_back(Handler(dir));
  {
    std::vector<std::jthread> threads;
    for (auto& h : handlers) threads.emplace_back([h] { EXPECT_TRUE(h->Load()); });
  }
  const std::string on_disk = *files::ReadFile(dir + "/pk.pem");
  for (auto& h : handlers) EXPECT_EQ(*h->PrivatePem(), on_disk);
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(Gather, TakesTheFirstEthernetInterfaceWithAnAddress) {
  const std::vector<uint8_t> mac = {0xAC, 0xCC, 0x8E, 0x01, 0x02, 0x0f};
  struct Case {
    std::string name;
    std::vector<NetInterface> interfaces;
    std::string want;  // "" means the error
  };
  const std::vector<Case> cases = {
      {"eth1 after empty eth0", {{"lo", {}}, {"eth0", {}}, {"eth1", mac}}, "ac:cc:8e:01:02:0f"},
      {"first of two", {{"enp1", mac}, {"eth0", {1, 2, 3, 4, 5, 6}}}, "ac:cc:8e:01:02:0f"},
      {"no ethernet", {{"lo", {}}, {"wlan0", mac}}, ""},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = Gather([&] { return errors::Result<std::vector<NetInterface>>(c.interfaces); });
    if (c.want.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().What(), "failed to get hardware address: unable to detect valid network interface");
    } else {
      ASSERT_TRUE(id) << id.error().What();
      EXPECT_EQ(id->HardwareAddress, c.want);
      EXPECT_EQ(id->HardwareID, "");
    }
  }
  auto failing = Gather([] { return errors::Result<std::vector<NetInterface>>(errors::Fail(errors::Error::New("boom"))); });
  EXPECT_EQ(failing.error().What(), "failed to get hardware address: failed to list all network interfaces boom");
  // The system's own list reads without error; the loopback has no address.
  auto system = SystemInterfaces();
  ASSERT_TRUE(system) << system.error().What();
  for (const auto& ifc : *system) {
    if (ifc.name == "lo") {
      EXPECT_TRUE(ifc.hardware_addr.empty());
    }
  }
}

TEST(Crypto, Base64URLWithoutPadding) {
  EXPECT_EQ(Base64URL(""), "");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
  EXPECT_EQ(Base64URL("\xfb\xff\xfe"), "-__-");
}

}  // namespace
}  // namespace vexo::persistent_identity
