// The HTTP/1.1 server: one listener (plain or TLS), one thread per connection up to
// a bound, keep-alive, and a graceful Shutdown. Handlers run on the connection's
// thread and write through a ResponseWriter that sends the status line at the first
// Write or WriteHeader; an answer written whole before the handler returns goes out
// with a Content-Length, a longer one in chunks.
//
// Each request's context ends when the client goes away, when Close is called or
// when a Shutdown's own context ends before the request has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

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
  // Limit on reading one request (header and body) once its first byte arrived;
  // zero means none. Also bounds the TLS handshake.
  std::chrono::milliseconds read_timeout{0};
  // Limit on each write of an answer; zero means none.
  std::chrono::milliseconds write_timeout{0};
  // How long a kept-alive connection may wait for its next request; zero means
  // read_timeout, or no limit when that is zero too.
  std::chrono::milliseconds idle_timeout{0};
  // Connections served at once; further clients wait in the listen queue.
  size_t max_connections = 32;
  // Largest request body accepted (413 beyond it); 0 means no limit. Bodies are read
  // whole before the handler runs, so the default keeps one request from taking
  // the device's memory.
  uint64_t max_body_bytes = 16 << 20;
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
  ~Server();  // Close()s and waits for the connection threads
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
  // Stops accepting, closes idle connections, waits for the requests in progress
  // to finish; when ctx ends first, cancels and closes the rest and returns ctx's error.
  errors::Result<void> Shutdown(const Context& ctx);
  // Stops at once: cancels every request context and closes every connection.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexo::http
