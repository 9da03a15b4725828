// A raw loopback TCP client, to see exactly what a server sends: it sends what it
// is told and reads only when asked, so a test can hold a connection in any phase
// (a half-sent request, an answer never taken).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vexo::support {

class RawConn {
 public:
  // addr is "127.0.0.1:<port>". A small receive buffer makes a client that stops
  // reading hold the server's writes sooner.
  explicit RawConn(const std::string& addr, bool small_receive_buffer = false);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  // Sends all of s, or stops when the peer has gone (never with SIGPIPE).
  void Send(const std::string& s);
  // Reads until `until` appears in what was read, the peer closes, or limit
  // passes; returns everything read so far.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until `until` has been seen `times` times (or more), the peer closes,
  // or limit passes; returns how often it was seen.
  size_t ReadUntilCount(const std::string& until, size_t times, std::chrono::milliseconds limit);
  // How often `what` occurs in what was read.
  size_t Count(const std::string& what) const;
  // True when the peer closes within limit.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& Got() const { return got_; }
  int Fd() const { return fd_; }

 private:
  // Waits up to 100 ms for bytes and appends them; false once the peer closed.
  bool ReadSome();

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// Sends request over TLS (no certificate check) to addr ("127.0.0.1:<port>") and
// returns what the server sent until it closed or 5 s passed; "" when the
// handshake fails.
std::string TLSExchange(const std::string& addr, const std::string& request);

}  // namespace vexo::support
