/*
 * Makes D-Bus method calls over a Unix socket, one at a time, with string arguments and a string
 * answer. Opening connects, authenticates line by line and then calls Hello; bytes read past the
 * authentication line stay in in_ for the message loop. A call is marshalled into one buffer and
 * sent by WriteAll, and its answer gathers in in_ until MessageLength reports a whole message for
 * ParseMessage. The socket is non-blocking, so waiting happens in WaitFd, which also watches the
 * context and a time limit. mu_ covers the exchange, and broken_ stops further calls once the byte
 * stream can't be followed.
 */
#include "lib/platform/dbus/dbus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace vexo::dbus {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";
// A call without a deadline of its own gives up after this long, as the bus's
// other clients do by default.
constexpr std::chrono::seconds kDefaultCallTimeout{25};
// Opening (connect, authentication, Hello) is bounded as a whole.
constexpr std::chrono::seconds kOpenTimeout{10};
// The protocol's own bound on a message.
constexpr size_t kMaxMessage = size_t{128} << 20;

enum : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3 };
// These values go on the wire, so they can't be renumbered. ParseMessage steps over fields with
// codes not listed here.
enum : uint8_t { kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5, kDestination = 6,
                 kSignature = 8 };

std::string ErrnoText(int e) { return std::strerror(e); }

// An eventfd that becomes readable when the context ends.
class CancelFd {
 public:
  // The callback holds the descriptor's number, not this object. On a context that has already
  // ended OnCancel runs it at once, so the eventfd is readable before the first poll. If eventfd
  // fails, nothing is registered and WaitFd polls the socket alone.
  explicit CancelFd(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      int fd = fd_;
      reg_ = ctx.OnCancel([fd] {
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
      });
    }
  }
  ~CancelFd() {
    // Reset waits for a callback running on another thread, so it must come before close: the
    // write could otherwise land on a descriptor number that has been reused.
    reg_.Reset();
    if (fd_ >= 0) close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  context::Registration reg_;
};

// Waits until fd is ready for `events`; false when `until` passed first. Fails
// with the context's error once it ends.
errors::Result<bool> WaitFd(int fd, short events, const Context& ctx, const CancelFd& cancel, Clock::time_point until) {
  while (true) {
    // A wake-up by the eventfd or by the time running out just loops back to here. The context is
    // tested before the limit, so its error wins when both have passed.
    if (ctx.Done()) return errors::Fail(ctx.Err());
    const auto now = Clock::now();
    if (now >= until) return false;
    // The cast drops the fraction, hence the 1: with 0.4 ms left poll gets 1 instead of 0 and does
    // not spin.
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (auto rem = ctx.Remaining()) {
      ms = std::min<int64_t>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1);
    }
    pollfd fds[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    // A negative time would make poll wait forever, so a deadline 5 ms past (-5 + 1 = -4) becomes
    // 0. The upper bound keeps the value within int and wakes the loop at least once a minute,
    // which is how an ended context is noticed without an eventfd.
    int n = poll(fds, cancel.fd() >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(ms, 0, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::New("failed to wait on bus: " + ErrnoText(errno)));
    }
    if (fds[0].revents != 0) return true;  // ready, or hung up: the read or write tells which
  }
}

// ---- the wire format: messages are written little-endian; replies are read in
// either byte order ----

class Writer {
 public:
  // Padding is counted from the start of this buffer. The body has a Writer of its own, and its
  // offsets hold in the message because MarshalCall appends it at a multiple of 8.
  void Align(size_t n) {
    while (buf_.size() % n != 0) buf_.push_back('\0');
  }
  void Byte(uint8_t b) { buf_.push_back(static_cast<char>(b)); }
  void U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // Overwrites four bytes already written; it neither aligns nor grows the buffer.
  void SetU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    buf_.push_back('\0');
  }
  // Unlike String, the length is a single unaligned byte, so the text can have at most 255 bytes.
  void Signature(std::string_view s) {
    Byte(static_cast<uint8_t>(s.size()));
    buf_.append(s);
    buf_.push_back('\0');
  }
  // One header field: a struct of the field's code and a variant.
  void Field(uint8_t code, char type, std::string_view value) {
    Align(8);
    Byte(code);
    Signature(std::string_view(&type, 1));
    if (type == 'g') {
      Signature(value);
    } else {
      String(value);
    }
  }
  size_t Size() const { return buf_.size(); }
  std::string& Buf() { return buf_; }

 private:
  std::string buf_;
};

// The body is built first because its length goes into the 16 fixed bytes ahead of the fields.
// Each argument adds an 's' to the signature: two give "ss", and none leaves the field out. For
// Hello the fields end at offset 125, so 109 is stored as their length and the header is padded to
// 128.
std::string MarshalCall(uint32_t serial, const Method& m, const std::vector<std::string>& args) {
  Writer body;
  std::string sig;
  for (const std::string& a : args) {
    body.String(a);
    sig += 's';
  }
  Writer w;
  w.Byte('l');
  w.Byte(kMethodCall);
  w.Byte(0);  // a reply is wanted
  w.Byte(1);  // protocol version
  w.U32(static_cast<uint32_t>(body.Size()));
  w.U32(serial);
  w.U32(0);  // length of the header fields, set below
  const size_t fields = w.Size();
  w.Field(kPath, 'o', m.object);
  if (!m.interface.empty()) w.Field(kInterface, 's', m.interface);
  w.Field(kMember, 's', m.name);
  if (!m.service.empty()) w.Field(kDestination, 's', m.service);
  if (!sig.empty()) w.Field(kSignature, 'g', sig);
  // This length counts the padding between fields but not the padding after the last one, so it is
  // set before the final Align.
  w.SetU32(12, static_cast<uint32_t>(w.Size() - fields));
  w.Align(8);
  return std::move(w.Buf()) + body.Buf();
}

// A cursor over one message that fails instead of reading past the end. pos must start within data
// and stays there, which keeps d_.size() - pos_ from wrapping. Alignment counts from the start of
// data, so data must begin at the message's first byte even when the body is read. A failed read
// may already have moved the position.
class Reader {
 public:
  Reader(std::string_view data, size_t pos, bool big) : d_(data), pos_(pos), big_(big) {}
  bool Align(size_t n) {
    // Rounds up: position 20 aligned to 8 becomes 24, and 24 stays 24.
    size_t p = (pos_ + n - 1) / n * n;
    if (p > d_.size()) return false;
    pos_ = p;
    return true;
  }
  bool Skip(size_t n) {
    if (d_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool Byte(uint8_t& b) {
    if (pos_ >= d_.size()) return false;
    b = static_cast<uint8_t>(d_[pos_++]);
    return true;
  }
  bool U32(uint32_t& v) {
    if (!Align(4) || d_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      // Bytes are taken lowest first, which in big-endian order is from the end: 00 00 01 02
      // yields 02, then 01, making 258.
      const uint32_t byte = static_cast<uint8_t>(d_[pos_ + (big_ ? 3 - i : i)]);
      v |= byte << (8 * i);
    }
    pos_ += 4;
    return true;
  }
  bool String(std::string& s) {
    uint32_t n = 0;
    // The addition is done in size_t because in 32 bits a length of 0xffffffff plus the closing
    // NUL would wrap to 0 and pass the check.
    if (!U32(n) || d_.size() - pos_ < size_t{n} + 1) return false;
    s.assign(d_.substr(pos_, n));
    pos_ += size_t{n} + 1;
    return true;
  }
  bool Signature(std::string& s) {
    uint8_t n = 0;
    if (!Byte(n) || d_.size() - pos_ < size_t{n} + 1) return false;
    s.assign(d_.substr(pos_, n));
    pos_ += size_t{n} + 1;
    return true;
  }
  // A value of a single basic type, read into text when it is one.
  bool Value(char type, std::string& text, uint32_t& number) {
    // Values that are not needed are still stepped over, so that the next field is found. Arrays,
    // structs and variants have no case here and fail, which makes ParseMessage reject the
    // message.
    switch (type) {
      case 's':
      case 'o':
        return String(text);
      case 'g':
        return Signature(text);
      case 'u':
      case 'i':
      case 'b':
      case 'h':
        return U32(number);
      case 'y': {
        uint8_t b = 0;
        return Byte(b);
      }
      case 'n':
      case 'q':
        return Align(2) && Skip(2);
      case 't':
      case 'x':
      case 'd':
        return Align(8) && Skip(8);
      default:
        return false;
    }
  }
  size_t Pos() const { return pos_; }

 private:
  std::string_view d_;
  size_t pos_;
  bool big_;
};

uint32_t ReadU32(std::string_view d, size_t at, bool big) {
  uint32_t v = 0;
  Reader(d, at, big).U32(v);
  return v;
}

}  // namespace

namespace detail {

// Returns 0 while the 16 fixed bytes are incomplete; no whole message is that short, so the caller
// knows to read on. The header is padded to 8: 109 bytes of fields and no body give (16 + 109 + 7)
// / 8 * 8 = 128.
errors::Result<size_t> MessageLength(std::string_view in) {
  if (in.size() < 16) return size_t{0};
  if (in[0] != 'l' && in[0] != 'B') return errors::Fail(errors::Error::New("bus sent a malformed message"));
  const bool big = in[0] == 'B';
  const size_t body = ReadU32(in, 4, big);
  const size_t fields = ReadU32(in, 12, big);
  // Each part is bounded before they are added, so the sums below can't overflow even a 32-bit
  // size_t.
  if (body > kMaxMessage || fields > kMaxMessage) {
    return errors::Fail(errors::Error::New("bus sent an oversized message"));
  }
  const size_t header = (16 + fields + 7) / 8 * 8;
  if (header + body > kMaxMessage) return errors::Fail(errors::Error::New("bus sent an oversized message"));
  return header + body;
}

// d must be one whole message as measured by MessageLength: its first bytes are indexed unchecked,
// and the body's offset is taken to lie within it.
errors::Result<Message> ParseMessage(std::string_view d) {
  const auto malformed = [] { return errors::Fail(errors::Error::New("bus sent a malformed message")); };
  const bool big = d[0] == 'B';
  Message m;
  m.type = static_cast<uint8_t>(d[1]);
  const size_t fields_end = 16 + size_t{ReadU32(d, 12, big)};
  Reader r(d, 16, big);
  while (r.Pos() < fields_end) {
    uint8_t code = 0;
    std::string sig, text;
    uint32_t number = 0;
    if (!r.Align(8) || r.Pos() >= fields_end) break;
    if (!r.Byte(code) || !r.Signature(sig) || sig.size() != 1 || !r.Value(sig[0], text, number)) return malformed();
    if (code == kReplySerial) m.reply_serial = number;
    if (code == kErrorName) m.error_name = text;
    if (code == kSignature) m.signature = text;
  }
  Reader body(d, (fields_end + 7) / 8 * 8, big);
  // Just a leading string is read, which in an error reply is the explanation. Callers tell an
  // empty string from a missing one by the signature.
  if (!m.signature.empty() && m.signature[0] == 's' && !body.String(m.first_text)) return malformed();
  return m;
}

}  // namespace detail

namespace {

using detail::Message;
using detail::MessageLength;
using detail::ParseMessage;

// "unix:path=/run/x,guid=..." or "unix:abstract=name", ';' between alternatives;
// values may be %-escaped.
std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is, so stoi gets valid digits and can't
    // throw. "/run/a%20b" becomes "/run/a b".
    if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Connects to the first address that accepts; -1 and the reason otherwise.
int ConnectAddress(const std::string& address, std::string& why) {
  why = "no usable address in \"" + address + "\"";
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    std::string_view entry = std::string_view(address).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // After the last entry start becomes size + 1, which ends the loop; size itself is let
    // through, for an empty entry after a trailing ';'.
    start = end == std::string::npos ? address.size() + 1 : end + 1;
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    std::string path;
    bool abstract = false;
    while (!entry.empty()) {
      size_t comma = entry.find(',');
      std::string_view kv = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      if (kv.starts_with("path=")) path = Unescape(kv.substr(5));
      if (kv.starts_with("abstract=")) {
        path = Unescape(kv.substr(9));
        abstract = true;
      }
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const size_t room = sizeof sa.sun_path - (abstract ? 1 : 0);
    // A file path needs room for its NUL, and an abstract name gives up the first byte, which
    // stays zero to mark it. An entry that is empty or too long is passed over and leaves why
    // unchanged.
    if (path.empty() || path.size() >= room) continue;
    std::memcpy(sa.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    // Every counted byte belongs to an abstract name, so no NUL is included: "bus" counts 1 + 3
    // bytes after the offset, while the file path "/a" counts 2 + 1.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size() +
                                                 (abstract ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = ErrnoText(errno);
      return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      // Set after connecting, so connect itself doesn't return half-way with EINPROGRESS. From
      // here on, a send or read that can't proceed gives EAGAIN and leaves the waiting to WaitFd.
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) return fd;
    }
    // errno is read before close can change it. The loop goes on to the next address, so the last
    // failure is the one reported.
    why = ErrnoText(errno);
    close(fd);
  }
  return -1;
}

// Writes all of data; a context that ends part-way leaves the stream broken,
// which `partial` reports.
errors::Result<void> WriteAll(int fd, std::string_view data, const Context& ctx, const CancelFd& cancel,
                              Clock::time_point until, bool& partial) {
  size_t done = 0;
  partial = false;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      partial = true;
      return errors::Fail(errors::Error::New("failed to send to bus: " + ErrnoText(errno)));
    }
    auto ready = WaitFd(fd, POLLOUT, ctx, cancel, until);
    if (!ready || !*ready) {
      // With nothing sent, the stream is still between messages and can be used again. After the
      // first byte, the bus would take the next message as the rest of this one.
      partial = done > 0;
      if (!ready) return errors::Fail(ready.error());
      return errors::Fail(errors::Error::New("failed to send to bus: timed out"));
    }
  }
  return {};
}

// Authenticates as this process's user (the bus checks it on the socket).
errors::Result<void> Authenticate(int fd, std::string& rest, Clock::time_point until) {
  // The background context never ends, so until is what limits the waits below.
  const Context& ctx = Context::Background();
  CancelFd cancel(ctx);
  std::string uid = std::to_string(geteuid()), hex;
  // The user id is sent as the hex of its decimal digits: 1000 becomes "31303030".
  for (char c : uid) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    hex += two;
  }
  bool partial = false;
  // The protocol wants a zero byte first. It is added as a one-character string because a plain
  // literal would end at it.
  if (auto w = WriteAll(fd, std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n", ctx, cancel, until, partial); !w) {
    return w;
  }
  std::string line;
  while (true) {
    size_t eol = rest.find("\r\n");
    if (eol != std::string::npos) {
      line = rest.substr(0, eol);
      rest.erase(0, eol + 2);
      break;
    }
    if (rest.size() > 4096) return errors::Fail(errors::Error::New("bus sent a malformed authentication answer"));
    auto ready = WaitFd(fd, POLLIN, ctx, cancel, until);
    if (!ready) return errors::Fail(ready.error());
    if (!*ready) return errors::Fail(errors::Error::New("bus did not answer the authentication"));
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return errors::Fail(errors::Error::New("bus closed the connection"));
    if (n < 0 && errno != EINTR && errno != EAGAIN) return errors::Fail(errors::Error::New(ErrnoText(errno)));
    if (n > 0) rest.append(buf, static_cast<size_t>(n));
  }
  // No other mechanism is tried after a refusal. BEGIN switches the stream from lines to messages,
  // so it must go out before the first call.
  if (!line.starts_with("OK ")) return errors::Fail(errors::Error::New("bus refused the authentication: " + line));
  return WriteAll(fd, "BEGIN\r\n", ctx, cancel, until, partial);
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

errors::Result<std::shared_ptr<Connection>> Connection::OpenSystem() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // An empty variable counts as unset.
  auto conn = Open(env != nullptr && *env != '\0' ? env : kDefaultSystemBus);
  if (!conn) {
    std::string why = conn.error().What();
    // The prefix is 20 characters long; dropping it keeps the new message from saying twice that
    // opening failed.
    if (why.starts_with("failed to open bus: ")) why.erase(0, 20);
    return errors::Fail(errors::Error::New("failed to open system bus: " + why));
  }
  return conn;
}

errors::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address) {
  const auto until = Clock::now() + kOpenTimeout;
  std::string why;
  int fd = ConnectAddress(address, why);
  if (fd < 0) return errors::Fail(errors::Error::New("failed to open bus: " + why));
  // conn owns fd from here on, so the failing returns below close it through the destructor.
  std::shared_ptr<Connection> conn(new Connection(fd));
  if (auto auth = Authenticate(fd, conn->in_, until); !auth) {
    return errors::Fail(errors::Error::New("failed to open bus: " + auth.error().What()));
  }
  // The bus takes no other call before Hello, which names the connection.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), kOpenTimeout);
  auto hello = conn->CallForString(ctx, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"}, {});
  cancel();
  if (!hello) return errors::Fail(errors::Error::New("failed to open bus: " + hello.error().What()));
  return conn;
}

// mu_ is held from sending to the answer, so threads sharing a connection take turns. Errors that
// lose the place in the stream set broken_, which later calls return at once. An error reply, a
// reply without text or a time-out while waiting for the answer leaves the connection usable.
errors::Result<std::string> Connection::CallForString(const Context& ctx, const Method& method,
                                                      const std::vector<std::string>& args) {
  if (ctx.Done()) return errors::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (broken_) return errors::Fail(broken_);
  for (const std::string& a : args) {
    // Checked before a serial is used or anything is sent, so a bad argument costs the connection
    // nothing.
    if (a.find('\0') != std::string::npos) return errors::Fail(errors::Error::New("failed to build method call: text holds a NUL byte"));
  }
  if (++serial_ == 0) serial_ = 1;  // 0 is no serial
  const uint32_t serial = serial_;
  const std::string message = MarshalCall(serial, method, args);

  // Without a deadline of the context's, the bus's usual time-out; with one, the
  // context ends the wait.
  auto until = Clock::now() + kDefaultCallTimeout;
  // The extra second lets the context's own error come first: with 3 s left, until is 4 s away,
  // and WaitFd reports the ended context before that limit.
  if (auto rem = ctx.Remaining()) until = Clock::now() + *rem + std::chrono::seconds(1);
  CancelFd cancel(ctx);
  bool partial = false;
  if (auto sent = WriteAll(fd_, message, ctx, cancel, until, partial); !sent) {
    if (partial) broken_ = errors::Error::New("bus connection broken: a call was cut off while being sent");
    return errors::Fail(sent.error());
  }

  while (true) {
    auto len = MessageLength(in_);
    if (!len) {
      broken_ = len.error();
      return errors::Fail(broken_);
    }
    // Buffered bytes are tried before reading, since one read can bring several messages and a
    // long message can take several reads.
    if (*len > 0 && in_.size() >= *len) {
      auto m = ParseMessage(std::string_view(in_).substr(0, *len));
      // Removed before the checks below, so whichever way they go, in_ starts at the next message.
      in_.erase(0, *len);
      if (!m) {
        broken_ = m.error();
        return errors::Fail(broken_);
      }
      // Skips signals and late answers: if call 7 timed out and call 8 is waiting, the reply to 7
      // is dropped here.
      if (m->reply_serial != serial || (m->type != kMethodReturn && m->type != kError)) continue;
      if (m->type == kError) {
        const std::string name = m->error_name.empty() ? "org.freedesktop.DBus.Error.Failed" : m->error_name;
        return errors::Fail(errors::Error::New(m->first_text.empty() ? name : name + ": " + m->first_text));
      }
      if (m->signature.empty() || m->signature[0] != 's') {
        // Hello's answer is a name; a call that answers nothing is no text.
        return errors::Fail(errors::Error::New("failed to read reply: it carries no text"));
      }
      return m->first_text;
    }
    auto ready = WaitFd(fd_, POLLIN, ctx, cancel, until);
    if (!ready) return errors::Fail(ready.error());
    if (!*ready) return errors::Fail(errors::Error::New("org.freedesktop.DBus.Error.Timeout: Method call timed out"));
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n == 0) {
      broken_ = errors::Error::New("failed to process bus: the bus closed the connection");
      return errors::Fail(broken_);
    }
    if (n < 0) {
      // Readiness from poll doesn't guarantee data, so these cases go back to WaitFd, where the
      // context and the limit are checked again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      broken_ = errors::Error::New("failed to process bus: " + ErrnoText(errno));
      return errors::Fail(broken_);
    }
    in_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vexo::dbus
