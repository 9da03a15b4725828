// A name server on loopback, over UDP and TCP, for a process whose resolver is
// pointed at it (resolv.conf takes no port, so it listens on port 53 of a
// loopback address of its own, which needs root). It answers A queries for the
// names it is given (other types of those names: no data; other names: no such
// name), at once, late, or never, and records every query. A test switches its
// mode while the agent runs: a name server that answers, then goes silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::fakes {

class NameServer {
 public:
  struct Options {
    // The loopback address to listen on (port 53); the first free one of
    // 127.0.77.1 ... 127.0.77.250 when empty.
    std::string addr;
    // Names (without the trailing dot, any case) and the IPv4 address each resolves to.
    std::map<std::string, std::string> answers;
  };
  enum class Mode {
    Answer,  // at once
    Late,    // after the delay given to SetMode
    Silent,  // never (TCP connections are held open)
  };
  struct Query {
    std::string name;
    uint16_t type = 0;  // 1 A, 28 AAAA, ...
    bool tcp = false;
    std::chrono::steady_clock::time_point at;
  };

  explicit NameServer(Options o);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Binds UDP and TCP port 53 and starts answering.
  errors::Result<void> Start();
  void Stop();
  // The address it listens on (without the port).
  std::string Addr() const { return addr_; }

  void SetMode(Mode m, std::chrono::milliseconds delay = {});
  std::vector<Query> Queries() const;
  // Queries that arrived at or after t.
  size_t QueriesSince(std::chrono::steady_clock::time_point t) const;

 private:
  struct Held;
  void Loop();
  // The answer to one query message ("" when it cannot be read); records it.
  std::string Answer(const std::string& query, bool tcp);

  Options o_;
  std::string addr_;
  int udp_ = -1, tcp_ = -1, wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::Answer;                  // mu_
  std::chrono::milliseconds delay_{};         // mu_
  std::vector<Query> queries_;                // mu_
};

}  // namespace vexo::fakes
