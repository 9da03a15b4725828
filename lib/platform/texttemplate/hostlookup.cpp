// Name lookups for "getHostByName", bounded in time.
//
// The lookup itself goes through lib/platform/lookup, which never holds the
// caller past its wait. On top of that a template has its own small share: at
// most kMaxLookupsInFlight of its lookups run at once (those that outlived their
// wait count until they end), so a template that calls the function in a loop
// against a resolver that hangs is refused at once instead of taking the
// process's lookup slots.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

namespace {

constexpr int kMaxLookupsInFlight = 4;
std::atomic<int> g_in_flight{0};

}  // namespace

errors::Result<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit) {
  return LookupFirstHost(name, limit, lookup::SystemResolve);
}

errors::Result<std::string> LookupFirstHost(std::string_view name, std::chrono::milliseconds limit,
                                            lookup::Blocking resolve) {
  // A name with a NUL byte would be looked up cut short: it names no host.
  const std::string host(name.substr(0, name.find('\0')));
  auto failed = [&host](std::string_view why) {
    return errors::Fail(errors::Error::New("lookup " + host + ": " + std::string(why)));
  };
  if (name.empty() || host.size() != name.size()) return failed("no such host");
  if (g_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    g_in_flight.fetch_sub(1);
    return failed("too many lookups in flight");
  }
  // The share is given back when the lookup lets go of its resolver (it has
  // run, or the lookup never needed it), not when the wait ends.
  struct Share {
    ~Share() { g_in_flight.fetch_sub(1); }
  };
  lookup::Blocking counted = [share = std::make_shared<Share>(), resolve = std::move(resolve)](
                                 const std::string& host, const std::string& port) { return resolve(host, port); };
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), limit);
  auto found = lookup::Resolve(ctx, host, "", std::move(counted));
  cancel();
  if (!found) return errors::Fail(found.error());
  if (found->empty()) return failed("no such host");
  std::string first = lookup::Text(found->front());
  if (first.empty()) return failed("no IPv4 or IPv6 address");
  return first;
}

}  // namespace vexo::texttemplate::internal
