#include "src/infrastructure/diagnostics/diagnostics.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/client.h"
#include "lib/platform/http/http.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/taskgroup/taskgroup.h"
#include "src/infrastructure/identitymanager/test_password.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/interface/options/options.h"
#include "src/storage/storage.h"
#include "lib/platform/strings/strings.h"

namespace vexo::infrastructure_diagnostics {

namespace {

// Host checks running at once in one call. The lists come from configuration
// and saved files, so their length is not ours to choose; a thread per entry
// would let a long list take the process's memory.
constexpr size_t kMaxChecksAtOnce = 8;

// Runs fn once per item, at most kMaxChecksAtOnce at a time, and returns when
// every call has returned. The caller's thread is one of the workers, the others
// are tasks of a task group (on the task groups' pool, so a check that waits on
// the camera holds no worker of the process's pool); each worker takes the next
// item until none is left. A task that no worker of the group's pool takes runs
// on the caller once it has drained the list, and finds nothing left. The
// workers go on when ctx ends, so every item still gets its call (which then
// fails at once with the context's end).
template <class Fn>
void ForEachBounded(const Context& ctx, const std::vector<std::string>& items, Fn fn) {
  if (items.empty()) return;
  std::atomic<size_t> next{0};
  auto drain = [&](const Context& c) {
    for (size_t i = next.fetch_add(1); i < items.size(); i = next.fetch_add(1)) fn(c, items[i]);
  };
  taskgroup::TaskGroup group(ctx);
  const size_t helpers = std::min(items.size(), kMaxChecksAtOnce) - 1;
  for (size_t i = 0; i < helpers; ++i) {
    group.Go([&drain](const Context& c) -> errors::Result<void> {
      drain(c);
      return errors::Ok();
    });
  }
  drain(group.Ctx());
  (void)group.Wait();
}

// The host of a setting that may carry a port ("registry.example:8443",
// "[fd00::1]:8443"): names are resolved and hosts pinged, ports play no part. A
// bare IPv6 address, or anything that does not read as host and port, stays as
// it is.
std::string HostPart(const std::string& entry) {
  if (entry.empty() || entry.find_first_of("/?#@") != std::string::npos) return entry;
  const bool bracketed = entry.front() == '[';
  if (!bracketed && entry.find(':') != entry.rfind(':')) return entry;  // IPv6 without a port
  if (entry.find(':') == std::string::npos) return entry;
  auto u = http::URL::Parse("https://" + entry);
  if (!u || u->Hostname().empty()) return entry;
  return u->Hostname();
}

void AddOnce(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& entry) {
  std::string host = HostPart(entry);
  if (seen.insert(host).second) list.push_back(std::move(host));
}

void AddRegistryAndCloud(const Options& o, std::vector<std::string>& list, std::set<std::string>& seen) {
  AddOnce(list, seen, o.registrationHost);
  if (!o.readCloudUrls) return;
  auto urls = o.readCloudUrls();
  if (!urls) return;
  for (const std::string* h :
       {&urls->ApiGatewayHost, &urls->DeviceProxyHost, &urls->RhpHost, &urls->RdaHost, &urls->RHPDiagnosticsHost}) {
    AddOnce(list, seen, *h);
  }
}

std::string SecretsDir(const Options& o) {
  return files::CleanPath(o.flashLocation + "/" + std::string(storage::SecretsFolder));
}

errors::Error Walk(const std::string& path, std::vector<std::string>& names) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return files::PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return {};
  const std::string base = path.substr(path.find_last_of('/') + 1);
  if (base != "secrets") names.push_back(base);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return files::PathError("open", path, errno);
  std::vector<std::string> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(std::move(n));
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return files::PathError("readdirent", path, readErr);
  std::sort(entries.begin(), entries.end());
  for (const std::string& n : entries) {
    if (errors::Error err = Walk(path + "/" + n, names)) return err;
  }
  return {};
}

}  // namespace

Options Options::FromConfig(const config::Config& cfg) {
  Options o;
  o.pingServers = cfg.PingServers.List;
  o.registrationHost = cfg.DeviceRegistrationHost;
  o.readCloudUrls = [] { return utils::ReadCloudUrls(); };
  o.flashLocation = cfg.FlashLocation;
  o.camera = {cfg.DeviceURL, cfg.VapixBaseURLDynamicUser, cfg.EnableHTTPSSupport};
  o.downloadURL = cfg.DiagnosticsDownloadURL;
  o.reserve = {cfg.FlashReserveMultiplier, cfg.MemoryReserveMultiplier};
  return o;
}

std::vector<std::string> dnsHosts(const Options& o) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  AddRegistryAndCloud(o, list, seen);
  return list;
}

std::vector<std::string> pingHosts(const Options& o) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const std::string& h : o.pingServers) AddOnce(list, seen, h);
  AddRegistryAndCloud(o, list, seen);
  return list;
}

Results VelmoraDNSTest(const Context& ctx, const Options& o) {
  // At most six names (the registry and the five cloud hosts): all looked up at
  // once. The answers come through the lookups' callbacks (on a lookup's thread,
  // on the thread that ends ctx, or on this one inside Start); each runs once,
  // and this call returns only after the last of them.
  const std::vector<std::string> hosts = dnsHosts(o);
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    Results out;
    size_t ended = 0;
  };
  auto st = std::make_shared<Answers>();
  for (const std::string& host : hosts) {
    (void)lookup::Start(
        ctx, host, "",
        [st, host](lookup::Result r) {
          std::string result;
          if (!r) {
            result = r.error().What();
          } else {
            result = r->empty() ? "No IPs Found" : "OK";
          }
          std::lock_guard lk(st->mu);
          st->out[host] = std::move(result);
          ++st->ended;
          st->cv.notify_all();
        },
        o.resolve);
  }
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->ended == hosts.size(); });
  return std::move(st->out);
}

errors::Result<std::string> pingEndpoint(const Context& parent, devicerequester::Requester& req,
                                         const std::string& host) {
  auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(10));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  std::string body;
  devicerequester::Reply reply = req.Request(ctx, vapix::kPingTest.Method, req.URL({std::string(vapix::kPingTest.Path)}),
                                             std::nullopt,
                                             devicerequester::Target::Raw(&body).OnlyStatus(200),
                                             {interface_options::Query("ip", host)});
  if (reply.Unbuilt) return errors::Fail(Errorf("failed to create request: %w", reply.Cause()));
  if (devicerequester::UnexpectedStatus(reply)) return errors::Fail(Errorf("invalid status code: %d", reply.Status));
  if (reply.Err) return errors::Fail(Errorf("failed to perform request: %w", reply.Cause()));
  return std::string(strings::TrimSpace(body));
}

Results pingEndpoints(const Context& ctx, devicerequester::Requester& req, const std::vector<std::string>& hosts) {
  std::mutex mu;
  Results out;
  ForEachBounded(ctx, hosts, [&](const Context& c, const std::string& host) {
    auto answer = pingEndpoint(c, req, host);
    std::string result = answer ? std::move(*answer) : answer.error().What();
    std::lock_guard lk(mu);
    out[host] = std::move(result);
  });
  return out;
}

std::string pingStatusFromResponses(const Results& results) {
  size_t unavailable = 0;
  for (const auto& [host, answer] : results) {
    if (answer.find("got response") == std::string::npos) ++unavailable;
  }
  if (unavailable == 0) return "OK";
  return Sprintf("%d/%d Unavailable", unavailable, results.size());
}


PingResult VapixPingTest(const Context& ctx, devicerequester::Requester& req, const Options& o) {
  PingResult r;
  r.results = pingEndpoints(ctx, req, pingHosts(o));
  r.summary = pingStatusFromResponses(r.results);
  return r;
}


errors::Result<void> ACAPDownloadTest(const Context& ctx, const Options& o) {
  if (o.downloadURL.empty()) {
    return errors::Fail(
        Errorf("failed to parse ACAP URL: %w", errors::Error::New("DIAGNOSTICS_DOWNLOAD_URL is not set")));
  }
  auto u = http::URL::Parse(o.downloadURL);
  if (!u) return errors::Fail(Errorf("failed to parse ACAP URL: %w", u.error()));
  http::ClientOptions co;
  co.timeout = o.downloadTimeout;
  // A server that sends headers or a body without end must not hold the check
  // or fill memory: the check only needs the answer's head.
  co.transport_options.max_header_bytes = o.downloadMaxHeaderBytes;
  co.transport_options.max_body_bytes = o.downloadMaxBodyBytes;
  co.transport_options.max_idle_per_host = 0;
  http::Client client(std::move(co));
  return utils::VerifyFileForDownload(ctx, client, u->String(), true, o.reserve, o.space);
}

errors::Result<std::vector<std::string>> scanDirectory(const std::string& root) {
  std::vector<std::string> names;
  if (errors::Error err = Walk(files::CleanPath(root), names)) {
    return errors::Fail(Errorf("failed to scan directory: %w", Errorf("failed to read directory: %w", err)));
  }
  return names;
}


SecretsResult ValidateDeviceSecrets(const Context& ctx, const Options& o) {
  SecretsResult out;
  const std::string dir = SecretsDir(o);
  auto names = scanDirectory(dir);
  if (!names) {
    out.err = Errorf("failed to walk secrets directory: %w", names.error());
    return out;
  }
  std::vector<errors::Error> failures;
  for (const std::string& name : *names) {
    auto text = files::ReadFile(dir + "/" + name + "/password.txt");
    if (!text) {
      out.results[name] = "Error";
      failures.push_back(Errorf("failed to read stored password for [%s]: %w", name, text.error()));
      continue;
    }
    std::string password = std::move(*text);
    if (!password.empty() && password.back() == '\n') password.pop_back();
    errors::Result<void> tested = o.testPassword ? o.testPassword(ctx, name, password)
                                                 : identitymanager::TestPassword(ctx, o.camera, name, password, false);
    if (!tested) {
      out.results[name] = "Invalid";
      failures.push_back(tested.error());
      continue;
    }
    out.results[name] = "OK";
  }
  out.err = errors::Error::Join(std::move(failures));
  return out;
}

}  // namespace vexo::infrastructure_diagnostics
