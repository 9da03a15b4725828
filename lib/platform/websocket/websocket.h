// A WebSocket connection (client side, and the accepting side for loopback test
// endpoints) over plain TCP or TLS. Its I/O runs on the I/O runtime; the blocking
// calls wait through the runtime's bridge, so one thread may read while another
// writes or closes, and the asynchronous calls let a caller that must not block
// (a tunnel link) read and write without a thread of its own. Beast stays behind
// this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/runtime/runtime.h"

namespace vexo::websocket {

using Clock = std::chrono::steady_clock;

enum class MessageType { Text = 1, Binary = 2 };

// Close codes a reader may need to tell apart.
inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;

// Payload of a read error that ended the connection with a close (received from
// the peer, or 1006 when the peer vanished without one). Look it up with As<>.
struct CloseError {
  int code = 0;
  std::string text;
};
// Payload of a read or write error caused by a passed deadline.
struct TimeoutError {};

// A strand of the runtime (Asio's), for a user that runs its own work on the
// connection's strand: see websocket_asio.h.
struct Strand;

struct DialOptions {
  // Bounds name resolution, the TCP connect, the TLS handshake and the upgrade;
  // with a lookup_timeout, the TCP connect, the TLS handshake and the upgrade,
  // counted from the lookup's answer.
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  // When positive, the name lookup has a wait of its own (and the dial's
  // context), so a name server that answers late but within it costs no dial.
  Clock::duration lookup_timeout{};
  size_t read_buffer_size = 8192;   // initial read buffer
  size_t write_buffer_size = 8192;  // larger messages go out in frames of this size
  // PEM file of trusted CAs; empty uses the default trust store (which honours
  // SSL_CERT_FILE and SSL_CERT_DIR).
  std::string ca_file;
  // Extra header lines of the upgrade request ("Authorization", ...).
  http::Header headers;
  // The I/O runtime the connection lives on; the process's default when empty.
  std::shared_ptr<runtime::Runtime> runtime;
  // The strand (of `runtime`) the connection's I/O and callbacks run on; one of
  // its own when empty. A user that works on the same strand starts reads and
  // writes there at once and gets their callbacks there, without a hand-over.
  std::shared_ptr<Strand> strand;
  // The name lookup (the system resolver when empty); tests answer names here.
  lookup::Blocking resolve;
};

// The server's answer to the upgrade request; filled also when the server
// refused it (status_code is 0 when no answer arrived at all).
struct HandshakeResponse {
  int status_code = 0;
  std::string status;  // "401 Unauthorized"
  http::Header header;
  std::string body;
};

// The upgrade request as the accepting side sees it.
struct HandshakeRequest {
  std::string target;  // "/api/v3/x?y"
  http::Header header;
  std::string remote_addr;
};

struct Message {
  MessageType type = MessageType::Binary;
  std::string data;
};

class Conn {
 public:
  class Impl;
  explicit Conn(std::shared_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection to a "ws://" or "wss://" address. `resp`, when given, gets
  // the upgrade answer, also when the dial fails with one.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url, const DialOptions& opt,
                                            HandshakeResponse* resp = nullptr);

  // Reads one whole message. Ping, pong and close frames that arrive meanwhile go
  // to the handlers below (pings are answered with a pong automatically). Ends
  // early when ctx ends (the connection is closed then) or Close is called.
  Result<Message> ReadMessage(const Context& ctx = Context::Background());
  // Writes one message; one writer at a time (calls are serialised).
  Result<void> WriteMessage(MessageType type, std::string_view data, const Context& ctx = Context::Background());
  // The asynchronous forms: each starts the operation and returns at once; cb runs
  // on the connection's strand (it must not block) when the operation has ended,
  // never inside the call that started it. One read
  // at a time; writes go out in the order they were started, each under the write
  // deadline current when it reaches the wire.
  void ReadMessageAsync(std::function<void(Result<Message>)> cb);
  void WriteMessageAsync(MessageType type, std::string data, std::function<void(Result<void>)> cb);
  // Several messages of one type, in order, queued together so that they leave
  // together where they fit; cb (may be empty) is the last one's, as
  // WriteMessageAsync's (a failed write fails those behind it).
  void WriteMessagesAsync(MessageType type, std::vector<std::string> data, std::function<void(Result<void>)> cb);
  // data cut into messages of at most `chunk` bytes, each led by the bytes of
  // `lead`, in order, as WriteMessagesAsync's. Called on the connection's strand,
  // the frames are built before it returns, so data may be reused at once (no
  // copy but the framing's); from elsewhere data is copied first.
  void WriteChunksAsync(MessageType type, std::string lead, std::string_view data, size_t chunk,
                        std::function<void(Result<void>)> cb);
  // A ping in the same ordered queue as WriteMessageAsync (cb may be empty).
  void WritePingAsync(std::string data, std::function<void(Result<void>)> cb);
  Result<void> WritePing(std::string_view data);
  // Sends a close frame (code 0 sends one without a status) and waits, bounded by
  // the write deadline, for the peer's answering close frame.
  Result<void> WriteClose(int code, std::string_view reason);

  // Largest message accepted by ReadMessage; a bigger one ends the connection.
  void SetReadLimit(uint64_t bytes);
  // Absolute deadlines for reads and writes (Clock::time_point{} for none). A read
  // or write still running when its deadline passes fails and closes the connection.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  // Called on a runtime thread when a ping or pong arrives; keep them short and call
  // no blocking method from them (the asynchronous ones are fine).
  void SetPingHandler(std::function<void(std::string_view)> fn);
  void SetPongHandler(std::function<void(std::string_view)> fn);
  // Called on a runtime thread when a read has taken every byte received so far
  // and waits for more from the network. A reader that holds back work while
  // further messages are already at hand (to do it for several at once) does that
  // work now, so that nothing waits on the network for it. Same rules as above.
  void SetReadWaitHandler(std::function<void()> fn);

  // Closes the network connection at once (no close frame); blocked reads and
  // writes return. Safe from any thread, more than once.
  void Close();

  // Bytes the read buffer holds on to between messages. It grows for a large
  // message and goes back to the dial's read_buffer_size (at least 64 KiB) after it.
  size_t ReadBufferCapacity() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// TLS settings of an accepting endpoint.
struct ServerTLS {
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM key
};

// Accepts WebSocket connections on a loopback port (used by test endpoints).
class Listener {
 public:
  class Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();

  // port 0 picks a free one.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port,
                                                  std::optional<ServerTLS> tls = std::nullopt);
  uint16_t Port() const;

  // Decides on an upgrade request: 0 (or 101) accepts, any other status refuses
  // with that status and an empty body.
  using Decide = std::function<int(const HandshakeRequest&)>;
  // Waits for the next connection attempt. A refused attempt returns the error
  // "refused" with the request in `req` when given. `answer`, when given, holds
  // extra header lines of the accepting answer; it is read after decide has run,
  // so decide may fill it.
  Result<std::unique_ptr<Conn>> Accept(const Context& ctx, const Decide& decide, HandshakeRequest* req = nullptr,
                                       const http::Header* answer = nullptr);
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::websocket
