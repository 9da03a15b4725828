// Any bytes as each of the cloud's JSON answers that the agent keeps: the
// registry's answer as the registration file holds it, the claim, the cloud
// addresses file, the token provider's answer (through the provider, over a
// transport that answers with the input) and the channel maps of the service
// configuration and of the channels file. Each gives a value or an error; nothing
// may crash, and a token that is taken must fit in a request header.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/http/client.h"
#include "src/infrastructure/dms/channels.h"
#include "src/infrastructure/persistent/auth/provider.h"
#include "src/infrastructure/persistent/registration/registration.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/interface/claims/claims.h"
#include "src/logger/logger.h"

namespace {

using namespace vexo;

// Answers every request with 200 and the current input.
class Answer : public http::RoundTripper {
 public:
  errors::Result<http::Response> RoundTrip(http::Request&) override {
    http::Response r;
    r.status_code = 200;
    r.status = "200 OK";
    r.header.Set("Content-Type", "application/json");
    r.body = body;
    r.content_length = static_cast<int64_t>(body.size());
    return r;
  }
  std::string body;
};

struct World {
  std::string dir;
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();

  World() {
    char tmpl[] = "/tmp/cloud-answers-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/device.cert") << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    if (auto quiet = logger::New(logger::Config{}, [](std::string_view) {})) (void)logger::ReplaceGlobal(*quiet);
  }
  ~World() { std::filesystem::remove_all(dir); }

  void Write(const std::string& name, std::string_view text) const {
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
};

World& TheWorld() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  w.Write(registration::kRegistrationFile, text);
  (void)registration::Registration(nullptr, w.dir).ID();

  (void)claims::Parse(text);

  w.Write("cloud_urls.json", text);
  (void)utils::ReadCloudUrls(w.dir + "/cloud_urls.json");

  // A new provider each time: one that took a token with a lifetime would not ask again.
  w.answer->body = std::string(text);
  auth::ProviderOptions po;
  http::ClientOptions co;
  co.transport = w.answer;
  po.client = std::make_shared<http::Client>(co);
  auto provider = auth::NewProvider("https://proxy.example.com", w.dir + "/device.cert", "dev-1", po);
  if (provider) {
    auto token = (*provider)->GenerateJWT(context::Context::Background());
    if (token && (token->empty() || token->find_first_of("\r\n") != std::string::npos)) __builtin_trap();
  }

  if (auto j = network::DecodeJSON(text)) {
    (void)dms::ChannelMapFromJSON(*j);
    (void)dms::K3KChannelsFromJSON(*j);
  }
  return 0;
}
