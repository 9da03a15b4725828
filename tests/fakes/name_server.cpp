// Threads: one thread serves both sockets and every TCP connection with poll;
// the test's thread only switches the mode and reads the queries (mu_).
#include "tests/fakes/name_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "lib/platform/files/files.h"

namespace vexo::fakes {

namespace {

using Clock = std::chrono::steady_clock;

errors::Error Sys(const std::string& what) { return errors::Error::New(what + ": " + files::ErrnoText(errno)); }

// Reads a big-endian number: bytes 0x01 0x2c give 300. The caller must make sure that at + 1 is
// inside s.
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}

}  // namespace

// A reply held back (late mode), and a TCP connection with what it sent so far.
struct NameServer::Held {
  // Set only when a reply is held back; one sent at once leaves it unused.
  Clock::time_point due;
  int fd = -1;  // the TCP connection, or -1 for UDP
  sockaddr_in peer{};
  std::string bytes;
};

NameServer::NameServer(Options o) : o_(std::move(o)) {}

NameServer::~NameServer() { Stop(); }

errors::Result<void> NameServer::Start() {
  // Both sockets must get the same address, since a resolver has one address for UDP and TCP. On
  // failure they may be left open, so the caller runs closeBoth.
  auto bindBoth = [this](const std::string& ip) -> errors::Error {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return errors::Error::New("bad address " + ip);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (udp_ < 0 || tcp_ < 0) return Sys("socket");
    const int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sys("bind udp " + ip + ":53");
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sys("bind tcp " + ip + ":53");
    if (::listen(tcp_, 16) != 0) return Sys("listen");
    addr_ = ip;
    return {};
  };
  auto closeBoth = [this] {
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
    udp_ = tcp_ = -1;
  };
  errors::Error err;
  if (!o_.addr.empty()) {
    err = bindBoth(o_.addr);
  } else {
    // An address whose port 53 is taken fails to bind and the next is tried. If all fail, the
    // error of the last one is reported.
    for (int i = 1; i <= 250; ++i) {
      err = bindBoth("127.0.77." + std::to_string(i));
      if (!err) break;
      closeBoth();
    }
  }
  if (err) {
    closeBoth();
    return errors::Fail(err);
  }
  // The pipe exists before the thread starts, because it is what lets Stop end a poll that has no
  // timeout.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    closeBoth();
    return errors::Fail(Sys("pipe"));
  }
  thread_ = std::thread([this] { Loop(); });
  return errors::Ok();
}

void NameServer::Stop() {
  // Makes a second Stop, or one without a successful Start, do nothing.
  if (!thread_.joinable()) return;
  const char b = 1;
  (void)::write(wake_[1], &b, 1);
  // The descriptors are closed only after the join, as Loop uses them until it returns.
  thread_.join();
  for (int* fd : {&udp_, &tcp_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void NameServer::SetMode(Mode m, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  // Affects queries handled from now on. Replies already held keep their due time and are still
  // sent, even after a switch to Silent.
  mode_ = m;
  delay_ = delay;
}

std::vector<NameServer::Query> NameServer::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

size_t NameServer::QueriesSince(Clock::time_point t) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(queries_.begin(), queries_.end(), [t](const Query& q) { return q.at >= t; }));
}

// Checks the message, records the query and builds the reply. Loop calls it before the mode is
// looked at, so queries left unanswered in Silent mode are recorded too; unreadable ones are not.
std::string NameServer::Answer(const std::string& q, bool tcp) {
  // Header (12 bytes), one question: labels, type, class.
  if (q.size() < 12 || Get16(q, 4) != 1) return "";
  size_t at = 12;
  std::string name;
  // Each label is a length byte and its text. For "abc.de" at runs 12, 16, 19, where the zero byte
  // ends the name; the question then ends at 24. Lengths above 63 are refused, which also rules
  // out compression pointers.
  while (at < q.size() && q[at] != 0) {
    const size_t n = static_cast<uint8_t>(q[at]);
    if (n > 63 || at + 1 + n > q.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < n; ++i) name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + 1 + i])));
    at += 1 + n;
  }
  // The zero byte, type and class take 5 bytes. A name without its zero byte leaves at at the end
  // of the message and fails here too.
  if (at + 5 > q.size()) return "";
  const size_t questionEnd = at + 5;
  const uint16_t type = Get16(q, at + 1);
  {
    std::lock_guard lk(mu_);
    queries_.push_back({name, type, tcp, Clock::now()});
  }
  // Read without the lock because o_ does not change after construction.
  auto it = o_.answers.find(name);
  in_addr ip{};
  const bool answered = it != o_.answers.end() && type == 1 && inet_pton(AF_INET, it->second.c_str(), &ip) == 1;
  std::string r = q.substr(0, 2);                                      // id
  // A known name gives 0x8180, even for a type without data; an unknown one gives 0x8183.
  Put16(r, static_cast<uint16_t>(0x8180 | (it == o_.answers.end() ? 3 : 0)));  // answer, recursion; NXDOMAIN
  // Four counts follow: questions, answers, authority and additional records.
  Put16(r, 1);
  Put16(r, answered ? 1 : 0);
  Put16(r, 0);
  Put16(r, 0);
  // The question is copied from the query, so the client gets its own spelling back; records after
  // it are left out.
  r += q.substr(12, questionEnd - 12);
  if (answered) {
    // A compression pointer to offset 12, valid because the question directly follows the 12-byte
    // header.
    Put16(r, 0xC00C);  // the question's name
    Put16(r, 1);
    Put16(r, 1);
    // The TTL is 32 bits wide, written as two halves.
    Put16(r, 0);
    Put16(r, 5);  // TTL 5 s
    Put16(r, 4);
    r.append(reinterpret_cast<const char*>(&ip), 4);
  }
  return r;
}

// Runs on the server's thread, which alone owns the connections and the held replies, so they need
// no lock.
void NameServer::Loop() {
  struct Conn {
    int fd;
    std::string in;
  };
  std::vector<Conn> conns;
  std::vector<Held> held;
  auto send = [&](const Held& h) {
    if (h.fd < 0) {
      (void)::sendto(udp_, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&h.peer),
                     sizeof h.peer);
      return;
    }
    std::string framed;
    // Over TCP each message is preceded by its length in two bytes.
    Put16(framed, static_cast<uint16_t>(h.bytes.size()));
    framed += h.bytes;
    (void)::send(h.fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  };
  // Answers now, later or never, as the mode says.
  auto reply = [&](Held h) {
    Mode mode;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(mu_);
      mode = mode_;
      delay = delay_;
    }
    if (h.bytes.empty() || mode == Mode::Silent) return;
    if (mode == Mode::Answer) return send(h);
    h.due = Clock::now() + delay;
    held.push_back(std::move(h));
  };
  for (;;) {
    // Rebuilt on every pass: three fixed entries, then the connections in order, so conns[i] is at
    // fds[i + 3].
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    int timeout = -1;
    if (!held.empty()) {
      auto next = std::min_element(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.due < b.due; });
      // The cast drops fractions, so 1 ms is added to avoid waking just before the reply is due:
      // 4.6 ms left waits 5. An overdue reply gives 0, since a negative timeout would wait without
      // end.
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next->due - Clock::now()).count() + 1));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    const auto now = Clock::now();
    for (auto it = held.begin(); it != held.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      send(*it);
      it = held.erase(it);
    }
    if (fds[1].revents & POLLIN) {
      char buf[1500];
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n > 0) reply({{}, -1, peer, Answer(std::string(buf, static_cast<size_t>(n)), false)});
    }
    if (fds[2].revents & POLLIN) {
      const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      // Not in fds yet, so it is first polled on the next pass; the loop below stops at
      // fds.size().
      if (fd >= 0) conns.push_back({fd, {}});
    }
    for (size_t i = 3; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = conns[i - 3];
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // Replies still held for it go nowhere.
        std::erase_if(held, [fd = c.fd](const Held& h) { return h.fd == fd; });
        ::close(c.fd);
        // Only marked here: erasing now would shift conns against fds. The marked ones are removed
        // after the loop.
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      // TCP may split a query or join several, so complete messages are taken from the buffer and
      // the rest waits. A prefix of 24 needs 26 bytes.
      while (c.in.size() >= 2 && c.in.size() >= 2u + Get16(c.in, 0)) {
        const size_t len = Get16(c.in, 0);
        reply({{}, c.fd, {}, Answer(c.in.substr(2, len), true)});
        c.in.erase(0, 2 + len);
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) ::close(c.fd);
}

}  // namespace vexo::fakes
