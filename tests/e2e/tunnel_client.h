// The cloud's side of the agent's tunnels in end-to-end runs: one request down a
// tunnel and its answer frame, and finding the main tunnel among those accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/httpwire/httpwire.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"

namespace vexo::e2e {

struct Answer {
  int64_t id = 0;
  int status = 0;
  std::string body;
  http::Header header;
};

// Sends one request frame down the tunnel (false when it is closed).
inline bool SendRequest(tunnel::Peer& peer, int64_t id, const std::string& method, const std::string& target,
                        const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request req;
  req.method = method;
  req.request_uri = target;
  req.host = "device";
  req.body = body;
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  return static_cast<bool>(peer.Send(tunnel::MakeRequestFrame(id, req)));
}

// One message read as an answer frame: its id, status and body (status 0 when
// it is none).
inline Answer ReadAnswer(const std::string& message) {
  Answer a;
  auto f = tunnel::SplitFrame(message);
  if (!f) return a;
  auto header = nlohmann::json::parse(f->header, nullptr, false);
  if (header.is_object()) a.id = header.value("id", int64_t{0});
  auto r = httpwire::ParseResponse(f->payload);
  if (!r) return a;
  a.status = r->status_code;
  a.body = r->body;
  a.header = r->header;
  return a;
}

// Sends one request frame and reads the next message as its answer (status 0
// when none came within the limit or it was no answer frame).
inline Answer Ask(tunnel::Peer& peer, int64_t id, const std::string& method, const std::string& target,
                  const std::string& body = "", const std::vector<std::pair<std::string, std::string>>& headers = {},
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  if (!SendRequest(peer, id, method, target, body, headers)) return {};
  auto m = peer.ReadMessage(limit);
  return m ? ReadAnswer(*m) : Answer{};
}

// The answer to request `id`, skipping the answers to earlier requests that
// come first (status 0 when it did not come within the limit).
inline Answer AwaitAnswer(tunnel::Peer& peer, int64_t id, std::chrono::steady_clock::duration limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    auto m = peer.ReadMessage(std::chrono::seconds(1));
    if (!m) {
      if (peer.WaitClosed(std::chrono::seconds(0))) break;
      continue;
    }
    Answer a = ReadAnswer(*m);
    if (a.id == id) return a;
  }
  return {};
}

// The main tunnel is the one whose log-file route answers.
inline std::shared_ptr<tunnel::Peer> MainTunnel(fakes::OnboardingDoubles& doubles, int64_t& id) {
  std::shared_ptr<tunnel::Peer> main;
  for (const auto& p : doubles.TunnelPeers()) {
    auto a = Ask(*p, ++id, "GET", "/api/v1/log-files");
    if (a.status == 200 && a.body.rfind("{\"files\":", 0) == 0) main = p;
  }
  return main;
}

}  // namespace vexo::e2e
