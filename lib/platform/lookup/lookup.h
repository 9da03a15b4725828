// Name lookups that never hold their caller past its Context.
//
// The system resolver (getaddrinfo) cannot be interrupted: against a name server
// that does not answer it blocks for as long as resolv.conf's time-outs and
// attempts say, minutes with some networks' settings. So each call of the
// resolver runs on a detached thread of its own, and its caller stops waiting
// when its Context ends (cancellation or deadline) or when it abandons the
// lookup; an answer that comes later is dropped. Nothing joins those threads, so
// neither a stop nor the end of the process waits for a name server.
//
// At most kMaxInFlight calls run at once in the process; a lookup beyond that
// waits for a slot, as long as its Context allows, so a caller that asks again
// and again against a silent name server cannot pile up threads. Lookups of the
// same host and port through the system resolver share one call of it: a caller
// that asks while that name is being looked up (or waits for its slot) gets the
// answer of the call under way, so callers side by side (three diagnostics of
// the same six names, a tunnel's redials) hold one slot per name among them.
//
// Every part of the agent that turns a name into addresses goes through here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::lookup {

inline constexpr int kMaxInFlight = 16;

// One address a name resolves to, with the port asked for (0 without one).
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The address as text, without the port ("192.0.2.1", "2001:db8::1", an IPv6
// address with a zone as "fe80::1%eth0"); empty for a family other than IPv4/IPv6.
std::string Text(const Address& a);
// A literal IPv4 or IPv6 address (no zone) with a port; nothing when it is not one.
std::optional<Address> FromText(const std::string& ip, uint16_t port = 0);

using Addresses = std::vector<Address>;
using Result = errors::Result<Addresses>;

// A blocking resolver of (host, port); the port may be empty.
using Blocking = std::function<Result(const std::string& host, const std::string& port)>;

// getaddrinfo for stream sockets, every address in the resolver's order. Fails
// with "lookup <host>: no such host" or the resolver's own reason.
Result SystemResolve(const std::string& host, const std::string& port);

// A lookup on its way. Abandon ends the wait at once (the caller's callback gets
// "lookup <host>: operation was canceled"); a lookup that has already finished
// is left as it is.
class Pending {
 public:
  virtual ~Pending() = default;
  virtual void Abandon() = 0;
};

// Starts a lookup of host (with port, which may be empty) through resolve (the
// system's when empty). done runs exactly once: with the addresses, the
// resolver's error, "lookup <host>: <the context's end>" (its cause the
// context's error) once ctx ends, or the abandon error. It runs on the lookup's
// thread, on the thread that ends ctx or abandons, or on this thread before
// Start returns: keep it short (post to an event loop). A literal address is
// answered at once, without a thread.
std::shared_ptr<Pending> Start(const Context& ctx, const std::string& host, const std::string& port,
                               std::function<void(Result)> done, Blocking resolve = {});

// The calls of resolvers holding a slot, and those waiting for one (among them
// any whose callers gave up, until the queue moves on): for tests.
struct SlotUse {
  int running = 0;
  std::size_t waiting = 0;
};
SlotUse InUse();

// The resolver in place of SystemResolve for the lookups given none (the shared
// ones), SystemResolve again when empty: for tests that play the system's name
// server.
void SetSystemResolver(Blocking resolve);

// The same, blocking the calling thread until the answer, the end of ctx or the
// resolver's error.
Result Resolve(const Context& ctx, const std::string& host, const std::string& port, Blocking resolve = {});

}  // namespace vexo::lookup
