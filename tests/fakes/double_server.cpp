#include "tests/fakes/double_server.h"

#include <chrono>

namespace vexo::fakes {

http::ServerOptions DoubleServer::UploadOptions(std::string addr, http::Handler handler) {
  http::ServerOptions so;
  so.addr = std::move(addr);
  so.handler = std::move(handler);
  so.read_timeout = std::chrono::seconds(30);
  // Idle connections are kept longer than any period of the agent (60 s by
  // default): closed at the very moment the next periodic request is sent on
  // them, that request (a POST, not sent again) would fail with "unexpected EOF".
  so.idle_timeout = std::chrono::minutes(5);
  so.max_body_bytes = 1ull << 30;
  so.body_budget_bytes = 0;
  return so;
}

errors::Result<void> DoubleServer::Start(http::ServerOptions so) {
  Stop();
  server_ = std::make_unique<http::Server>(std::move(so));
  return server_->Start();
}

void DoubleServer::Stop() {
  if (server_) {
    server_->Close();
    server_.reset();
  }
}

std::string DoubleServer::Addr() const { return server_ ? server_->Addr() : ""; }

}  // namespace vexo::fakes
