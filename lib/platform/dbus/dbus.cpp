#include "lib/platform/dbus/dbus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "lib/platform/format/format.h"

namespace vexo::dbus {

namespace {

std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

uint64_t NowMonotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// What the reply callback leaves for the waiting caller.
struct Outcome {
  bool done = false;
  errors::Error err;
  std::string text;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto* out = static_cast<Outcome*>(userdata);
  out->done = true;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
    std::string msg = e && e->message ? e->message : "";
    out->err = errors::Error::New(msg.empty() ? name : name + ": " + msg);
    return 0;
  }
  const char* s = nullptr;
  int r = sd_bus_message_read(m, "s", &s);
  if (r < 0) {
    out->err = errors::Error::New("failed to read reply: " + ErrnoText(r));
    return 0;
  }
  out->text = s ? s : "";
  return 0;
}

// An eventfd that becomes readable when the context ends.
class CancelFd {
 public:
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
    reg_.Reset();
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  context::Registration reg_;
};

}  // namespace

Connection::~Connection() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

errors::Result<std::shared_ptr<Connection>> Connection::OpenSystem() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return errors::Fail(errors::Error::New("failed to open system bus: " + ErrnoText(r)));
  return std::shared_ptr<Connection>(new Connection(bus));
}

errors::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    return errors::Fail(errors::Error::New("failed to open bus: " + ErrnoText(r)));
  }
  return std::shared_ptr<Connection>(new Connection(bus));
}

errors::Result<std::string> Connection::CallForString(const Context& ctx, const Method& method,
                                                      const std::vector<std::string>& args) {
  if (ctx.Done()) return errors::Fail(ctx.Err());
  std::lock_guard lock(mu_);

  const std::string service(method.service), object(method.object), iface(method.interface),
      name(method.name);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, service.c_str(), object.c_str(), iface.c_str(), name.c_str());
  for (size_t i = 0; r >= 0 && i < args.size(); ++i) r = sd_bus_message_append_basic(m, 's', args[i].c_str());
  if (r < 0) {
    sd_bus_message_unref(m);
    return errors::Fail(errors::Error::New("failed to build method call: " + ErrnoText(r)));
  }

  // The bus's own time-out follows the context's deadline (sd-bus's default of
  // 25 s without one); the context itself is watched below.
  uint64_t timeout_usec = 0;
  if (auto rem = ctx.Remaining()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*rem).count();
    timeout_usec = static_cast<uint64_t>(std::max<int64_t>(us, 1)) + 1000000u;
  }

  Outcome out;
  sd_bus_slot* slot = nullptr;
  r = sd_bus_call_async(bus_, &slot, m, OnReply, &out, timeout_usec);
  sd_bus_message_unref(m);
  if (r < 0) return errors::Fail(errors::Error::New("failed to send method call: " + ErrnoText(r)));

  CancelFd cancel(ctx);
  errors::Error failure;
  while (!out.done) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      failure = errors::Error::New("failed to process bus: " + ErrnoText(r));
      break;
    }
    if (r > 0) continue;  // more to process before waiting
    if (ctx.Done()) {
      failure = ctx.Err();
      break;
    }
    int fd = sd_bus_get_fd(bus_);
    int events = sd_bus_get_events(bus_);
    if (fd < 0 || events < 0) {
      failure = errors::Error::New("failed to wait on bus: " + ErrnoText(fd < 0 ? fd : events));
      break;
    }
    int wait_ms = -1;
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
      uint64_t now = NowMonotonicUsec();
      wait_ms = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
    }
    if (auto rem = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1;
      int ctx_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
      wait_ms = wait_ms < 0 ? ctx_ms : std::min(wait_ms, ctx_ms);
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {cancel.fd(), POLLIN, 0}};
    int n = poll(fds, cancel.fd() >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) {
      failure = errors::Error::New("failed to wait on bus: " + ErrnoText(errno));
      break;
    }
  }
  // Dropping the slot forgets a call still pending, so its late reply is ignored.
  sd_bus_slot_unref(slot);
  if (failure) return errors::Fail(failure);
  if (out.err) return errors::Fail(out.err);
  return out.text;
}

}  // namespace vexo::dbus
