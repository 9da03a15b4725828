// Threads: Start runs on the caller's thread; each flight (one call of a
// resolver) runs on a detached thread of its own; the end of a context runs its
// callback on the thread that ends it. Lookup::mu guards `done` and `finished`;
// Slots::mu guards the count of flights running, the queue of those waiting for a
// slot, the table of shared flights and every flight's callers. Start, Release
// and a flight's end take a lookup's lock inside the slots' lock, to see whether
// a caller still wants its answer; never the other way round: Lookup::mu is held
// only to read or set `finished`, and `done` runs with neither lock held.
#include "lib/platform/lookup/lookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/platform/files/files.h"

namespace vexo::lookup {

namespace {

errors::Error Failure(const std::string& host, const std::string& why) {
  return errors::Error::New("lookup " + host + ": " + why);
}

class Lookup final : public Pending, public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(std::string host, std::function<void(Result)> done) : host_(std::move(host)), done_(std::move(done)) {}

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

  // Once it has had its answer: the caller's context no longer needs to know
  // about this lookup.
  void Forget() { reg_.Reset(); }

  const std::string& Host() const { return host_; }

 private:
  const std::string host_;
  std::mutex mu_;
  std::function<void(Result)> done_;
  bool finished_ = false;
  context::Registration reg_;
};

// One call of a resolver for (host, port). The lookups through the system
// resolver share it while it waits for its slot or runs: a caller that asks for
// a name already being looked up joins the call under way, so callers that ask
// again and again, or side by side, for a name the name server does not answer
// hold one slot and one thread among them.
struct Flight {
  Flight(std::string h, std::string p, Blocking r, bool s)
      : host(std::move(h)), port(std::move(p)), resolve(std::move(r)), shared(s) {}
  const std::string host, port;
  const Blocking resolve;  // the system's when empty
  const bool shared;       // in the table of shared flights until it has its answer
  std::vector<std::shared_ptr<Lookup>> callers;
};

struct Slots {
  std::mutex mu;
  int used = 0;
  std::deque<std::shared_ptr<Flight>> waiting;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Flight>> shared;
  Blocking system;  // SetSystemResolver's; SystemResolve when empty
};
Slots& TheSlots() {
  static auto* s = new Slots();  // lookup threads may outlive main
  return *s;
}

// Under Slots::mu: a caller still wants the flight's answer.
bool Wanted(const Flight& f) {
  return std::any_of(f.callers.begin(), f.callers.end(), [](const auto& c) { return !c->Finished(); });
}

// Under Slots::mu: no caller joins the flight from now on.
void Unshare(Slots& s, const Flight& f) {
  if (!f.shared) return;
  auto it = s.shared.find({f.host, f.port});
  if (it != s.shared.end() && it->second.get() == &f) s.shared.erase(it);
}

// Hands r to every caller of f that still waits, and to no caller that joins
// later.
void Answer(Flight& f, const Result& r) {
  Slots& s = TheSlots();
  std::vector<std::shared_ptr<Lookup>> callers;
  {
    std::lock_guard lk(s.mu);
    Unshare(s, f);
    callers.swap(f.callers);
  }
  for (const auto& c : callers) {
    c->Finish(r);
    c->Forget();
  }
}

void Launch(std::shared_ptr<Flight> f);

// A slot came free: the next waiting flight that a caller still wants takes it.
void Release() {
  Slots& s = TheSlots();
  std::shared_ptr<Flight> next;
  {
    std::lock_guard lk(s.mu);
    while (!s.waiting.empty()) {
      auto f = std::move(s.waiting.front());
      s.waiting.pop_front();
      if (Wanted(*f)) {
        next = std::move(f);
        break;
      }
      Unshare(s, *f);
    }
    if (!next) --s.used;
  }
  if (next) Launch(std::move(next));
}

// On the flight's own thread, in its slot.
void Run(Flight& f) {
  Slots& s = TheSlots();
  bool wanted = false;
  Blocking resolve = f.resolve;
  {
    std::lock_guard lk(s.mu);
    wanted = Wanted(f);
    // Abandoned or ended while it waited for its slot: nothing to ask, and no
    // caller joins it from now on.
    if (!wanted) Unshare(s, f);
    if (!resolve) resolve = s.system;
  }
  if (!wanted) {
    Answer(f, errors::Fail(Failure(f.host, "operation was canceled")));  // reaches nobody
    return;
  }
  Answer(f, resolve ? resolve(f.host, f.port) : SystemResolve(f.host, f.port));
}

// Runs f on a thread of its own, in a slot already counted.
void Launch(std::shared_ptr<Flight> f) {
  try {
    std::thread([f] {
      Run(*f);
      Release();
    }).detach();
  } catch (const std::system_error& e) {
    Answer(*f, errors::Fail(Failure(f->host, e.what())));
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
  auto l = std::make_shared<Lookup>(host, std::move(done));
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
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lk(s.mu);
    const bool shared = !resolve;
    if (shared) {
      if (auto it = s.shared.find({host, port}); it != s.shared.end()) {
        // The same name is being looked up: this caller waits for that answer.
        std::erase_if(it->second->callers, [](const std::shared_ptr<Lookup>& c) { return c->Finished(); });
        it->second->callers.push_back(l);
        return l;
      }
    }
    f = std::make_shared<Flight>(host, port, std::move(resolve), shared);
    f->callers.push_back(l);
    if (shared) s.shared.emplace(std::make_pair(host, port), f);
    if (s.used >= kMaxInFlight) {
      // Those the callers gave up on leave the queue as it goes.
      std::erase_if(s.waiting, [&s](const std::shared_ptr<Flight>& w) {
        if (Wanted(*w)) return false;
        Unshare(s, *w);
        return true;
      });
      s.waiting.push_back(std::move(f));
      return l;
    }
    ++s.used;
  }
  Launch(std::move(f));
  return l;
}

void SetSystemResolver(Blocking resolve) {
  Slots& s = TheSlots();
  std::lock_guard lk(s.mu);
  s.system = std::move(resolve);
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
