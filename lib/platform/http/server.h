// The HTTP/1.1 server: one listener (plain or TLS) whose connections live on the
// I/O runtime (asynchronous accept, read and write; no thread per connection),
// keep-alive, and a graceful Shutdown. Handlers may block: they run on the
// server's bounded handler pool and write through a ResponseWriter that sends the
// status line at the first Write or WriteHeader; an answer written whole before the
// handler returns goes out with a Content-Length, a longer one in chunks.
//
// The defaults are safe against a hostile LAN: every phase of a connection has a
// deadline, a full connection table closes the connection that has been idle or
// slow the longest instead of refusing new ones, and request bodies (read whole
// before the handler runs) share one memory budget: a request that does not fit
// waits briefly, then is answered 503 without its body being read.
//
// Each request's context ends when the client goes away, when the handler returns,
// when Close is called or when a Shutdown's own context ends first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::runtime {
class Runtime;
}

namespace vexo::http {

// Returned by Serve once Shutdown or Close has been called ("http: Server closed").
const errors::Error& ErrServerClosed();

struct ServerOptions {
  // "host:port", "[::1]:port" or ":port" (all interfaces); port 0 picks a free one.
  std::string addr;
  Handler handler;
  // TLS listener when both are set (PEM files; the certificate file may hold a chain).
  std::string cert_file;
  std::string key_file;
  // Client certificates (mutual TLS): verified against this CA file (PEM) when set;
  // required from every client when require_client_cert, else optional.
  std::string client_ca_file;
  bool require_client_cert = false;
  // Where the connections live; the process's runtime when empty.
  std::shared_ptr<runtime::Runtime> runtime;
  // Deadlines; zero means none. The head of a request must have arrived within
  // read_header_timeout of its first byte (also the limit on a TLS handshake), the
  // whole request within read_timeout of its first byte.
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds read_timeout{60000};
  // Limit on each write of an answer.
  std::chrono::milliseconds write_timeout{30000};
  // How long a connection may wait for its first or next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Connections held at once (0: no limit), never more than the process's
  // descriptor limit allows (less a reserve for everything else). When a new one
  // would exceed it, the connection that has been idle, reading or writing the
  // longest is closed; only when every connection has a request in its handler is
  // the new one refused.
  size_t max_connections = 4096;
  // Threads that run handlers, started as needed; further requests wait for one.
  // A handler thread idle for handler_idle_timeout ends.
  size_t handler_threads = 16;
  std::chrono::milliseconds handler_idle_timeout{10000};
  // Largest request body accepted (413 beyond it); 0 means no limit.
  uint64_t max_body_bytes = 16 << 20;
  // Memory for the bodies of all requests being read or handled at once (0: no
  // budget). A request whose body does not fit waits up to body_budget_wait for
  // others to finish, then is answered 503 and its connection closed.
  uint64_t body_budget_bytes = 32 << 20;
  std::chrono::milliseconds body_budget_wait{1000};
  uint32_t max_header_bytes = 1 << 20;
  // Parent of every request's context.
  Context base_context;
  // Where the server's own complaints go (handler exceptions, TLS handshake
  // failures); logging::StdLog when empty.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();  // Close()s and waits for running handlers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener ("listen tcp 127.0.0.1:80: bind: address already in use").
  errors::Result<void> Listen();
  // Starts accepting in the background (Listen first when not done yet).
  errors::Result<void> Start();
  // Start, then block until Shutdown or Close; returns ErrServerClosed then.
  errors::Result<void> Serve();
  // The bound address, "127.0.0.1:43121" ("" before Listen).
  std::string Addr() const;
  // Stops accepting (connections already waiting to be accepted are taken in
  // first), answers every request that has arrived, closes each connection once it
  // has nothing more to answer and closes idle ones on which nothing has arrived;
  // when ctx ends first, cancels and closes the rest and returns ctx's error.
  errors::Result<void> Shutdown(const Context& ctx);
  // Stops at once: cancels every request context and closes every connection.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexo::http
