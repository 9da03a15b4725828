// Threads: Start runs on the caller's thread; each lookup's getaddrinfo runs on a
// detached thread of its own; the end of a context runs its callback on the thread
// that ends it. Lookup::mu guards `done` and `finished`; Slots::mu guards the count
// of lookups running and the queue of those waiting for a slot. Start and Release
// take a lookup's lock inside the slots' lock, to see whether a waiting lookup
// still wants its answer; never the other way round: Lookup::mu is held only to
// read or set `finished`, and `done` runs with neither lock held.
#include "lib/platform/lookup/lookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/platform/files/files.h"

namespace vexo::lookup {

namespace {

errors::Error Failure(const std::string& host, const std::string& why) {
  return errors::Error::New("lookup " + host + ": " + why);
}

class Lookup final : public Pending, public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(std::string host, std::string port, std::function<void(Result)> done, Blocking resolve)
      : host_(std::move(host)), port_(std::move(port)), resolve_(std::move(resolve)), done_(std::move(done)) {}

  // Hands r to the caller unless it has had its answer already; true when this did.
  bool Finish(Result r) {
    std::function<void(Result)> done;
    {
      std::lock_guard lk(mu_);
      if (finished_) return false;
      finished_ = true;
      done = std::move(done_);
    }
    done(std::move(r));
    return true;
  }
  bool Finished() {
    std::lock_guard lk(mu_);
    return finished_;
  }
  void Abandon() override { Finish(errors::Fail(Failure(host_, "operation was canceled"))); }

  void Watch(const Context& ctx) {
    std::weak_ptr<Lookup> weak = weak_from_this();
    reg_ = ctx.OnCancel([weak, ctx] {
      auto self = weak.lock();
      if (!self) return;
      const errors::Error end = ctx.Err() ? ctx.Err() : context::Canceled();
      self->Finish(errors::Fail(errors::Error::Wrap("lookup " + self->host_ + ": " + end.What(), end)));
    });
  }

  // On the lookup's own thread.
  void Run() {
    // Abandoned or ended while it waited for its slot: nothing to ask.
    if (!Finished()) {
      Result r = resolve_ ? resolve_(host_, port_) : SystemResolve(host_, port_);
      Finish(std::move(r));
    }
    // The caller's context no longer needs to know about this lookup.
    reg_.Reset();
  }

  const std::string& Host() const { return host_; }

 private:
  const std::string host_, port_;
  const Blocking resolve_;
  std::mutex mu_;
  std::function<void(Result)> done_;
  bool finished_ = false;
  context::Registration reg_;
};

struct Slots {
  std::mutex mu;
  int used = 0;
  std::deque<std::shared_ptr<Lookup>> waiting;
};
Slots& TheSlots() {
  static auto* s = new Slots();  // lookup threads may outlive main
  return *s;
}

void Launch(std::shared_ptr<Lookup> l);

// A slot came free: the next waiting lookup that still wants an answer takes it.
void Release() {
  Slots& s = TheSlots();
  std::shared_ptr<Lookup> next;
  {
    std::lock_guard lk(s.mu);
    while (!s.waiting.empty()) {
      auto l = std::move(s.waiting.front());
      s.waiting.pop_front();
      if (!l->Finished()) {
        next = std::move(l);
        break;
      }
    }
    if (!next) --s.used;
  }
  if (next) Launch(std::move(next));
}

// Runs l on a thread of its own, in a slot already counted.
void Launch(std::shared_ptr<Lookup> l) {
  try {
    std::thread([l] {
      l->Run();
      Release();
    }).detach();
  } catch (const std::system_error& e) {
    l->Finish(errors::Fail(Failure(l->Host(), e.what())));
    Release();
  }
}

}  // namespace

std::string Text(const Address& a) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&a.storage);
    if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf) != nullptr) return buf;
  } else if (a.storage.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf) == nullptr) return "";
    std::string out = buf;
    if (sa->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      out += '%';
      out += if_indextoname(sa->sin6_scope_id, ifname) != nullptr ? ifname : std::to_string(sa->sin6_scope_id);
    }
    return out;
  }
  return "";
}

std::optional<Address> FromText(const std::string& ip, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  a = Address{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

Result SystemResolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (rc == EAI_SYSTEM) why = files::ErrnoText(errno);
    return errors::Fail(Failure(host, why));
  }
  Addresses out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

std::shared_ptr<Pending> Start(const Context& ctx, const std::string& host, const std::string& port,
                               std::function<void(Result)> done, Blocking resolve) {
  auto l = std::make_shared<Lookup>(host, port, std::move(done), std::move(resolve));
  // A name with a NUL byte would be looked up cut short: it names no host.
  if (host.empty() || host.find('\0') != std::string::npos) {
    l->Finish(errors::Fail(Failure(host, "no such host")));
    return l;
  }
  if (ctx.Done()) {
    const errors::Error end = ctx.Err();
    l->Finish(errors::Fail(errors::Error::Wrap("lookup " + host + ": " + end.What(), end)));
    return l;
  }
  // A literal address needs no name server.
  char* end = nullptr;
  const unsigned long num = std::strtoul(port.c_str(), &end, 10);
  const bool numericPort = port.empty() || (end != nullptr && *end == '\0' && num <= 65535);
  if (numericPort) {
    if (auto a = FromText(host, static_cast<uint16_t>(num))) {
      l->Finish(Addresses{*a});
      return l;
    }
  }
  l->Watch(ctx);
  Slots& s = TheSlots();
  {
    std::lock_guard lk(s.mu);
    if (s.used >= kMaxInFlight) {
      // Those the callers gave up on leave the queue as it goes.
      std::erase_if(s.waiting, [](const std::shared_ptr<Lookup>& w) { return w->Finished(); });
      s.waiting.push_back(l);
      return l;
    }
    ++s.used;
  }
  Launch(l);
  return l;
}

SlotUse InUse() {
  Slots& s = TheSlots();
  std::lock_guard lk(s.mu);
  return {s.used, s.waiting.size()};
}

Result Resolve(const Context& ctx, const std::string& host, const std::string& port, Blocking resolve) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result> result;
  };
  auto w = std::make_shared<Wait>();
  auto pending = Start(
      ctx, host, port,
      [w](Result r) {
        std::lock_guard lk(w->mu);
        w->result = std::move(r);
        w->cv.notify_all();
      },
      std::move(resolve));
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->result.has_value(); });
  return std::move(*w->result);
}

}  // namespace vexo::lookup
