#include "src/infrastructure/packagehost/packagehost.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/platform/http/server.h"
#include "src/logger/logger.h"
#include "tests/fakes/test_pki.h"
#include "tests/support/gate.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace vexo::packagehost {
namespace {

using namespace std::chrono_literals;

// An https package host and a plain one on loopback, answering as the test says;
// the plain one counts what it was asked.
class PackageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = fakes::TestPKI::Create(tmp_.path() + "/pki");
    ASSERT_TRUE(pki);
    pki_ = *pki;
    setenv("SSL_CERT_FILE", pki_->CAFile().c_str(), 1);
    http::ServerOptions tls;
    tls.cert_file = pki_->ServerCertFile();
    tls.key_file = pki_->ServerKeyFile();
    secure_ = support::StartHttpServer(
        [this](http::ResponseWriter& w, http::Request& r) {
          std::function<void(http::ResponseWriter&, http::Request&)> serve;
          {
            std::lock_guard lk(mu_);
            serve = serve_;
          }
          serve(w, r);
        },
        tls);
    plain_ = support::StartHttpServer([this](http::ResponseWriter& w, http::Request&) {
      ++plainAsked_;
      (void)w.Write("plain");
    });
    ASSERT_TRUE(secure_ && plain_);
  }
  void TearDown() override {
    release_.Open();
    if (secure_) secure_->Close();
    if (plain_) plain_->Close();
    unsetenv("SSL_CERT_FILE");
  }

  std::string Secure(const std::string& path) const { return "https://" + secure_->Addr() + path; }
  std::string Plain(const std::string& path) const { return "http://" + plain_->Addr() + path; }

  static Options Opts() {
    Options o;
    o.ConnectTimeout = 10s;
    o.ResponseHeaderTimeout = 10s;
    o.StallTimeout = 10s;
    return o;
  }
  // Room enough for anything the tests send.
  static Bounds Roomy() { return Bounds{std::nullopt, flash::FlashInfo{uint64_t{1} << 30, uint64_t{1} << 30, "ext4"}, 0}; }

  // Fetches url into got.
  errors::Result<void> Fetch(Client& c, const std::string& url, const Bounds& b, std::string& got) {
    return c.Fetch(Context::Background(), url, b, [&got](std::string_view chunk) -> errors::Result<void> {
      got.append(chunk);
      return errors::Ok();
    });
  }

  // How the https host answers from now on (an answer under way keeps its own).
  void Serve(std::function<void(http::ResponseWriter&, http::Request&)> serve) {
    std::lock_guard lk(mu_);
    serve_ = std::move(serve);
  }

  support::TempDir tmp_;
  std::shared_ptr<fakes::TestPKI> pki_;
  std::mutex mu_;
  std::function<void(http::ResponseWriter&, http::Request&)> serve_ = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(404);
  };
  std::unique_ptr<http::Server> secure_, plain_;
  std::atomic<int> plainAsked_{0};
  support::Gate release_;  // lets a held answer go on
  std::atomic<int> outwaited_{0};  // held answers the host gave up on before the client did
};

// Addresses are https and name a host, or plain http too where insecure
// addresses are allowed.
TEST_F(PackageHostTest, TheAddressRule) {
  struct Case {
    const char* address;
    bool insecure;
    const char* error;  // the start of the refusal; nullptr when allowed
  } cases[] = {
      {"https://packages.example/app.eap", false, nullptr},
      {"http://packages.example/app.eap", true, nullptr},
      {"https://packages.example/app.eap", true, nullptr},
      {"http://packages.example/app.eap", false,
       "refusing PullAddress 'http://packages.example/app.eap': packages are only downloaded over https"},
      {"ftp://packages.example/app.eap", true, "refusing PullAddress 'ftp://packages.example/app.eap'"},
      {"https:///app.eap", false, "refusing PullAddress 'https:///app.eap'"},
      {"https://packages.example:port/app.eap", false,
       "failed to parse PullAddress 'https://packages.example:port/app.eap': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Options o = Opts();
    o.AllowInsecure = c.insecure;
    Client client(o);
    auto r = client.CheckAddress(c.address);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What().rfind(c.error, 0), 0u) << r.error().What();
    }
  }
  // The download itself keeps to it: nothing goes out to a plain address.
  Client strict(Opts());
  std::string got;
  auto r = Fetch(strict, Plain("/app.eap"), Roomy(), got);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("refusing PullAddress 'http://"), std::string::npos) << r.error().What();
  EXPECT_EQ(r.error().What().rfind("failed to perform request: ", 0), 0u) << r.error().What();
  EXPECT_EQ(plainAsked_.load(), 0);
}

// Redirects are followed, ten at most, and every hop keeps to the address rule.
TEST_F(PackageHostTest, RedirectsAreFollowedTenAtMostEachHopByTheRule) {
  Serve([this](http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.url.path;
    if (path.rfind("/hop/", 0) == 0) {
      const int n = std::stoi(path.substr(5));
      if (n == 0) {
        (void)w.Write("the package");
        return;
      }
      w.Headers().Set("Location", "/hop/" + std::to_string(n - 1));
      w.WriteHeader(302);
      return;
    }
    if (path == "/to-plain") {
      w.Headers().Set("Location", Plain("/app.eap"));
      w.WriteHeader(302);
      return;
    }
    w.WriteHeader(404);
  });
  Client client(Opts());
  std::string got;
  auto ten = Fetch(client, Secure("/hop/10"), Roomy(), got);
  EXPECT_TRUE(ten) << ten.error().What();
  EXPECT_EQ(got, "the package");

  got.clear();
  auto eleven = Fetch(client, Secure("/hop/11"), Roomy(), got);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().What().rfind("failed to perform request: ", 0), 0u) << eleven.error().What();
  EXPECT_NE(eleven.error().What().find("stopped after 10 redirects"), std::string::npos) << eleven.error().What();
  EXPECT_EQ(got, "");

  auto down = Fetch(client, Secure("/to-plain"), Roomy(), got);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().What().find("refusing PullAddress '" + Plain("/app.eap") + "'"), std::string::npos)
      << down.error().What();
  EXPECT_EQ(plainAsked_.load(), 0);
  EXPECT_EQ(got, "");
}

// The package's length: the one announced (by HEAD, or else by the answer) is
// exact, and without one the card's room above its reserve is the limit. An
// answer that is no package is not read.
TEST_F(PackageHostTest, TheBodyIsHeldToItsLength) {
  constexpr size_t kBig = 40000;  // past the server's buffer: sent without a length
  struct Case {
    const char* name;
    std::string body;
    bool withLength;  // the answer announces its length
    int status;
    Bounds bounds;
    const char* error;  // the start of the error; nullptr for success
  };
  const auto card = [](uint64_t free, uint64_t reserve) {
    return Bounds{std::nullopt, flash::FlashInfo{free, free, "ext4"}, reserve};
  };
  const auto head = [](uint64_t length) {
    return Bounds{length, flash::FlashInfo{uint64_t{1} << 30, uint64_t{1} << 30, "ext4"}, 0};
  };
  const Case cases[] = {
      {"as announced", "hello", true, 200, head(5), nullptr},
      {"no length anywhere, room enough", std::string(kBig, 'p'), false, 200, card(kBig, 0), nullptr},
      {"the answer and HEAD disagree", "hello", true, 200, head(6),
       "failed to copy file data to disk: the answer announces 5 bytes, HEAD announced 6"},
      {"longer than HEAD said", std::string(kBig, 'p'), false, 200, head(kBig - 1),
       "failed to copy file data to disk: the package is longer than the 39999 bytes announced"},
      {"shorter than HEAD said", std::string(kBig, 'p'), false, 200, head(kBig + 1),
       "failed to copy file data to disk: the package ended after 40000 of the 40001 bytes announced"},
      {"announced, too big for the card", "hello", true, 200, card(10, 6),
       "failed to copy file data to disk: a package of "},
      {"unannounced, too big for the card", std::string(kBig, 'p'), false, 200, card(kBig + 100, 101),
       "failed to copy file data to disk: the package does not fit on the card: "},
      {"no length and no card figures", std::string(kBig, 'p'), false, 200,
       Bounds{std::nullopt, errors::Fail(errors::Error::New("no card")), 0},
       "failed to copy file data to disk: the answer announces no length and the card's free space is unknown: no "
       "card"},
      {"no package", "not found here", true, 404, head(14), "bad status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve([&c](http::ResponseWriter& w, http::Request&) {
      if (c.withLength) w.Headers().Set("Content-Length", std::to_string(c.body.size()));
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    Client client(Opts());
    std::string got;
    auto r = Fetch(client, Secure("/app.eap"), c.bounds, got);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().What();
      EXPECT_EQ(got, c.body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What().rfind(c.error, 0), 0u) << r.error().What();
    // Nothing past a bound reaches the sink.
    EXPECT_LE(got.size(), c.bounds.headLength.value_or(c.body.size())) << r.error().What();
    if (c.status != 200 || c.withLength) {
      EXPECT_EQ(got, "");
    }
  }
}

// A body that stops coming ends the download after the stall time-out; a host
// that takes the request and never answers ends it after the header time-out.
TEST_F(PackageHostTest, AStalledBodyAndAnAnswerThatNeverComes) {
  const std::string first(40000, 'p');
  Serve([this, &first](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/stall") {
      w.Headers().Set("Content-Length", std::to_string(first.size() * 2));
      (void)w.Write(first);
    }
    if (!release_.Wait(30s)) ++outwaited_;
  });
  // Long enough that a busy machine's own pauses are no stall.
  Options o = Opts();
  o.StallTimeout = 1s;
  o.ResponseHeaderTimeout = 1s;
  Client client(o);
  {
    logger::Capture cap;
    std::string got;
    auto r = Fetch(client, Secure("/stall"), Roomy(), got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What().rfind("failed to copy file data to disk: no data received for 1s: ", 0), 0u)
        << r.error().What();
    EXPECT_EQ(got, first);
    EXPECT_NE(cap.Text().find("download timeout, no data received"), std::string::npos) << cap.Text();
    EXPECT_EQ(outwaited_.load(), 0) << "the download ended only when the host gave up";
  }
  const int outwaitedBefore = outwaited_.load();
  std::string got;
  auto r = Fetch(client, Secure("/silent"), Roomy(), got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("failed to perform request: ", 0), 0u) << r.error().What();
  EXPECT_EQ(got, "");
  EXPECT_EQ(outwaited_.load(), outwaitedBefore) << "the request ended only when the host gave up";
  release_.Open();
}

}  // namespace
}  // namespace vexo::packagehost
