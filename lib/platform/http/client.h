// The HTTP client: a Transport that sends requests on kept-alive connections (plain
// or TLS) of the I/O runtime, and a Client that adds a whole-exchange time-out and Go-style error texts
// ("Get \"http://x/\": context canceled") on top of any RoundTripper.
//
// Every request honours req.ctx: when it is cancelled or its deadline passes, the
// connection is closed and the request ends with the context's error (testable with
// Error::Is(context::Canceled()) / Is(context::DeadlineExceeded())).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/runtime/runtime.h"

namespace vexo::http {

// The loopback rule of the camera transport: "localhost" exactly (lower case), or an
// IPv4/IPv6 address in text form inside 127.0.0.0/8 or equal to ::1. Brackets around
// an IPv6 address are accepted. Anything else ("LOCALHOST", "localhost.") is not.
bool IsLoopbackHost(std::string_view host);

struct TLSOptions {
  // Extra trusted CA certificates (PEM file), added to OpenSSL's default trust
  // store (which itself honours SSL_CERT_FILE / SSL_CERT_DIR).
  std::string ca_file;
  // Client certificate and key (PEM files) for mutual TLS; both or neither.
  std::string cert_file;
  std::string key_file;
  // Turns all certificate checks off (tests and explicitly insecure set-ups only).
  bool insecure_skip_verify = false;
  // Turns certificate checks off only for loopback hosts (see IsLoopbackHost);
  // every other host keeps full verification. Minimum TLS 1.2 either way.
  bool loopback_insecure = false;
  // Name to verify and send as SNI instead of the URL's host (rarely needed).
  std::string server_name;
};

struct TransportOptions {
  TLSOptions tls;
  // Time allowed for name resolution, TCP connect and TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Streamed downloads (Request::body_sink): fail when no body byte arrives for
  // this long. Zero turns the watchdog off.
  std::chrono::milliseconds stall_timeout{0};
  // Time from sending the request (the connection made) to the answer's full
  // header; past it the request fails with "net/http: timeout awaiting response
  // headers". An answer collected in memory (no body_sink, or a redirect) must
  // arrive whole within it. Zero means no limit of its own.
  std::chrono::milliseconds response_header_timeout{0};
  // Largest response body collected in memory (Response::body); 0 means no limit.
  // Streamed downloads have no limit.
  uint64_t max_body_bytes = 0;
  // Largest response header block.
  uint32_t max_header_bytes = 1 << 20;
  // The I/O runtime the connections live on; the process's default when empty.
  std::shared_ptr<runtime::Runtime> runtime;
  // Idle keep-alive connections kept per scheme, host and port, and in all; zero
  // turns reuse off (every request then has a connection of its own).
  int max_idle_per_host = 2;
  int max_idle = 16;
  // An idle connection is closed after this long unused; zero keeps it until the
  // peer closes it or the transport goes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  // The name lookup (the system resolver when empty); tests answer names here.
  lookup::Blocking resolve;
};

// Sends requests on connections kept alive between requests to the same scheme,
// host and port (bounded, with an idle time-out); a request whose reused
// connection turns out closed by the peer before it saw the request goes again on
// a new connection. A connection fit for another request is back in the pool
// before RoundTrip returns (the answer's body read whole, or streamed to its
// sink, by then), so the caller's next request can have it. Safe for concurrent
// requests (each has a connection to itself). Errors are the bare transport errors ("dial tcp
// 127.0.0.1:1: connect: connection refused", the context's error, ...); Client
// adds the method and URL.
class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  errors::Result<Response> RoundTrip(Request& req) override;

  // Builds the TLS settings when not done yet; fails when they cannot be built
  // (unreadable CA or client certificate file). RoundTrip of an https URL fails
  // with the same error.
  errors::Result<void> Init() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The camera transport: verification off for loopback hosts only.
std::shared_ptr<Transport> LoopbackAwareTransport(TransportOptions opts = {});

// The payload of a transport error whose request's context ended while the
// answer's body was being read, its header having arrived (look it up with
// Error::As); the error still is the context's.
struct WhileReadingBody {};

struct ClientOptions {
  // Limit on the whole exchange, body included; zero means none.
  std::chrono::nanoseconds timeout{0};
  // The RoundTripper to send through (a Digest transport wrapping a Transport, ...).
  // When absent the client makes a Transport from `transport_options`.
  std::shared_ptr<RoundTripper> transport{};
  TransportOptions transport_options{};
  // Redirects followed (301/302 turn POST into GET, 303 anything but
  // HEAD into GET, 307/308 keep method and body; credentials are not sent to
  // another host); 0 returns every redirect answer as it is.
  int max_redirects = 10;
  // Largest answer body collected in memory for a request of this client that
  // sets none itself (0: no limit of the client's); over it the call fails
  // with "http: response body too large". Streamed downloads are not bounded.
  uint64_t max_body_bytes = 0;
};

class Client {
 public:
  Client();
  explicit Client(ClientOptions opts);

  // Sends req and returns the answer, whatever its status, following redirects.
  // Failures read "<Method> \"<url>\": <cause>", with the
  // cause kept reachable.
  errors::Result<Response> Do(Request& req);

 private:
  std::chrono::nanoseconds timeout_{0};
  int max_redirects_ = 10;
  uint64_t max_body_bytes_ = 0;
  std::shared_ptr<RoundTripper> transport_;
};

// http.NewRequestWithContext: parses the URL ("parse ...: ..." on failure) and fills
// method, body and context.
errors::Result<Request> NewRequest(const Context& ctx, std::string method, std::string_view url,
                                   std::string body = {});

}  // namespace vexo::http
