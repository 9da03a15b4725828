// Name lookups for "getHostByName" with the system resolver, bounded in time.
//
// getaddrinfo cannot be interrupted, so each lookup runs on a thread of its own
// and the caller waits for it at most the given time. A lookup that outlives the
// wait finishes on its own and drops its answer; the state it writes is shared
// with the waiter (mutex `mu` guards `done` and `result`). At most
// kMaxLookupsInFlight lookups run at once, so a template that calls the function
// in a loop against a resolver that hangs cannot pile up threads.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

namespace {

constexpr int kMaxLookupsInFlight = 4;
std::atomic<int> g_in_flight{0};

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> result;
};

// The text of the first address getaddrinfo gives (an IPv6
// address with a zone carries "%zone").
std::optional<std::string> FirstAddress(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* ai = res; ai != nullptr && !out; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf) != nullptr) out = buf;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf) != nullptr) {
        out = buf;
        char ifname[IF_NAMESIZE] = {};
        if (sa->sin6_scope_id != 0) {
          *out += '%';
          *out += if_indextoname(sa->sin6_scope_id, ifname) != nullptr ? ifname : std::to_string(sa->sin6_scope_id);
        }
      }
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::optional<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit) {
  return LookupFirstHost(name, limit, FirstAddress);
}

std::optional<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit,
                                           std::function<std::optional<std::string>(const std::string&)> resolve) {
  // A name with a NUL byte would be looked up cut short: it names no host.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (g_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    g_in_flight.fetch_sub(1);
    return std::nullopt;
  }
  auto st = std::make_shared<Lookup>();
  try {
    std::thread([st, host = std::string(name), resolve = std::move(resolve)] {
      auto r = resolve(host);
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->result = std::move(r);
        st->done = true;
      }
      st->cv.notify_all();
      g_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_in_flight.fetch_sub(1);
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->cv.wait_for(lock, limit, [&] { return st->done; })) return std::nullopt;
  return st->result;
}

}  // namespace vexo::texttemplate::internal
