// Runs the camera and cloud doubles until SIGINT or SIGTERM, so the agent can be
// started against them by hand. Prints one line per address and the CA file:
//   camera http://127.0.0.1:8081
//   cloud https://127.0.0.1:8443
//   ca /tmp/vexo-pki-XXXXXX/ca.crt
// With --onboarding the doubles play a whole onboarding (register, claim after a
// few polls, cloud addresses, certificate, token, DMS, tunnel; see
// tests/fakes/onboarding) and a further line names the tunnel endpoint:
//   tunnel wss://127.0.0.1:8444
// and one more the camera's address with its event WebSocket (the camera's API
// and "vapix/ws-data-stream" on one port; the agent's DEVICE_URL may point there):
//   camera-events http://127.0.0.1:8082
// and, with --package-bytes, the package file the download check may fetch:
//   package http://127.0.0.1:8083/pkg/diagnostics-check.eap
// With --video-manager-addr the camera's local video manager answers there too.
// On SIGINT or SIGTERM they print what they recorded and exit 0.
// Without it, answers can be scripted with --script, a JSON list of
//   {"service": "camera"|"cloud", "method": "GET", "path": "/axis-cgi/param.cgi",
//    "status": 200, "content_type": "text/plain", "body": "..."}
// --apps answers the camera's application API (always there with --onboarding),
// --manifest FILE serves a manifest template on the cloud's manifest routes (with
// an ETag), also with --onboarding.
// With --name-server the name server double runs alone instead (port 53 of a
// loopback address, as root), answering the names of --name ("host=1.2.3.4"),
// late by --name-delay (or never with "never"), and prints its address:
//   name-server 127.0.77.1
// and, on the signal, the queries it received.
#include <signal.h>

#include <cstdio>
#include <random>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tests/fakes/camera_apps.h"
#include "tests/fakes/dbus/dbus_double.h"
#include "tests/fakes/camera_network.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_settings.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/events/camera_events.h"
#include "tests/fakes/events/registry_events.h"
#include "tests/fakes/manifest_routes.h"
#include "tests/fakes/name_server.h"
#include "tests/fakes/camera_pingtest.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"

using vexo::fakes::Answer;
using vexo::fakes::CameraDouble;
using vexo::fakes::CloudDouble;

namespace {

// Splits at the first colon, so a password may contain colons but a user name may not: "root:a:b"
// gives "root" and "a:b". An empty user or password passes. Without a colon it returns false and
// leaves both outputs as they were.
bool SplitUser(const std::string& s, std::string& user, std::string& password) {
  size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  user = s.substr(0, colon);
  password = s.substr(colon + 1);
  return true;
}

}  // namespace

namespace {

// The camera account the service-account service hands out (--dbus).
constexpr const char* kServiceAccount = "vexo-service";

// The result has two digits per byte, so 16 bytes give 32 characters. The alphabet has no colon,
// so the value can be joined to a user name with one and split again.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    // Only the low eight bits of a draw are used. They are written high half first, so 0x3f
    // becomes "3f".
    const unsigned v = rd() & 0xff;
    out += kHex[v >> 4];
    out += kHex[v & 0xf];
  }
  return out;
}

// The apps of --installed-app ("name:version"), added to `listed` as installed and running.
bool ParseInstalledApps(const std::vector<std::string>& specs, std::vector<vexo::fakes::CameraApps::Listed>& listed) {
  // Stops at the first bad entry and returns false. Entries before it stay in `listed`, which is
  // harmless to the callers here because they exit at once.
  for (const auto& a : specs) {
    auto colon = a.find(':');
    // Both sides must be non-empty, so ":1.0" and "name:" are refused. The first colon splits, so
    // "app:1:2" has the version "1:2".
    if (colon == std::string::npos || colon == 0 || colon + 1 == a.size()) {
      std::cerr << "bad --installed-app " << a << " (want name:version)\n";
      return false;
    }
    // The option carries a single name, which fills the first two fields alike.
    listed.push_back({a.substr(0, colon), a.substr(0, colon), "Velmora", a.substr(colon + 1), "Running"});
  }
  return true;
}

}  // namespace

// Runs in one of three modes, tested in this order: the name server alone, the onboarding doubles,
// then the plain doubles. With both --name-server and --onboarding the name server therefore wins.
// A rejected option value or input file gives 2 and a failed server start gives 1.
int main(int argc, char** argv) {
  CLI::App app{"Loopback doubles of the camera and the cloud"};
  // Port 0 lets the system pick a free port, so several runs can live side by side. The real
  // address is known only after the start, and it is printed then.
  std::string camera_addr = "127.0.0.1:0";
  std::string cloud_addr = "127.0.0.1:0";
  std::string pki_dir;
  std::string script;
  std::vector<std::string> digest_users;
  std::vector<std::string> basic_users;
  app.add_option("--camera-addr", camera_addr, "camera listen address (host:port)");
  app.add_option("--cloud-addr", cloud_addr, "cloud listen address (host:port)");
  app.add_option("--pki-dir", pki_dir, "directory for the test CA and server certificate");
  app.add_option("--digest-user", digest_users, "camera Digest user as user:password (repeatable)");
  app.add_option("--basic-user", basic_users, "camera Basic user as user:password (repeatable)");
  app.add_option("--script", script, "JSON file of scripted answers");
  bool onboarding = false;
  // Options that only the onboarding mode reads are parsed straight into this struct. Those shared
  // with the plain mode, such as the addresses, go into local variables first and are copied into
  // it later.
  vexo::fakes::OnboardingDoubles::Options oo;
  app.add_flag("--onboarding", onboarding, "play a whole onboarding (stateful camera and cloud, tunnel endpoint)");
  app.add_option("--claim-after", oo.claim_after_polls, "claim checks answered 202 before the claim (onboarding)");
  app.add_option("--register-status", oo.register_status,
                 "status of the registry's answer: 200, or 409, 500, ... (onboarding)");
  app.add_option("--initial-password", oo.initial_password,
                 "the camera root account's password before the first rotation (onboarding)");
  app.add_option("--device-id", oo.device_id, "the device id the registry hands out (onboarding)");
  app.add_option("--oversize-answer", oo.oversize_route,
                 "answer this cloud route (\"METHOD /path/{template}\") with an oversized JSON body (onboarding)");
  app.add_option("--oversize-bytes", oo.oversize_bytes, "size of that body (default 100 MiB)");
  std::string registered_key;
  app.add_option("--registered-key", registered_key,
                 "PEM file of a public key the registry takes as registered (a device of an earlier run)");
  bool camera_apps = false;
  app.add_flag("--apps", camera_apps, "answer the camera's application API (list, control, upload)");
  std::vector<std::string> installed_apps;
  app.add_option("--installed-app", installed_apps,
                 "with --apps: an app the camera lists as installed and running, as name:version (repeatable)");
  std::string manifest_file;
  app.add_option("--manifest", manifest_file, "serve this manifest template on the cloud's manifest routes");
  app.add_option("--state-file", oo.state_file,
                 "JSON file where the doubles keep camera users, cloud passwords and the registered key between "
                 "runs (onboarding)");
  bool dbus = false;
  app.add_flag("--dbus", dbus,
               "run a private system bus with the camera's service-account service (onboarding); the camera takes "
               "the account it hands out as a Basic user");
  app.add_option("--video-manager-addr", oo.video_manager_addr,
                 "the camera's local video manager listens here, e.g. 127.0.0.1:8010 (onboarding)");
  app.add_option("--package-bytes", oo.package_bytes,
                 "serve a package file of this size for the download check (onboarding)");
  app.add_option("--package-addr", oo.package_addr, "where the package file is served (host:port, onboarding)");
  bool sd_unprepared = false;
  app.add_flag("--sd-unprepared", sd_unprepared, "the SD card needs encryption and a format first (onboarding)");
  bool name_server = false;
  app.add_flag("--name-server", name_server, "run only the name server double (port 53 of a loopback address)");
  std::string name_addr;
  app.add_option("--name-addr", name_addr, "its address (the first free 127.0.77.x when absent)");
  std::vector<std::string> names;
  app.add_option("--name", names, "a name it answers, as host=ipv4 (repeatable)");
  std::string name_delay;
  app.add_option("--name-delay", name_delay, "answer late by this many milliseconds, or \"never\"");
  // The macro returns from main by itself on a bad command line and after --help, so the code
  // below sees only arguments that parsed. Options not given keep the defaults set above.
  CLI11_PARSE(app, argc, argv);
  // The flag names the exception: without it the card counts as ready.
  oo.sd_ready = !sd_unprepared;

  // Block the stop signals before any thread starts, then wait for them below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask. A thread started before this call would have the signals
  // unblocked, and one delivered there would end the process before anything recorded is printed.
  // Blocked signals stay pending until sigwait takes them, so one that arrives during start-up is
  // not lost.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (name_server) {
    vexo::fakes::NameServer::Options no;
    no.addr = name_addr;
    for (const auto& n : names) {
      const size_t eq = n.find('=');
      if (eq == std::string::npos) {
        std::cerr << "bad --name " << n << " (want host=ipv4)\n";
        return 2;
      }
      no.answers[n.substr(0, eq)] = n.substr(eq + 1);
    }
    vexo::fakes::NameServer ns(no);
    // Without --name-delay neither branch runs and the server keeps its default mode. A number is
    // taken as milliseconds, so "250" means a quarter of a second. The mode is set before Start,
    // so it already holds for the first query.
    if (name_delay == "never") {
      ns.SetMode(vexo::fakes::NameServer::Mode::Silent);
    } else if (!name_delay.empty()) {
      ns.SetMode(vexo::fakes::NameServer::Mode::Late, std::chrono::milliseconds(std::stoll(name_delay)));
    }
    if (auto r = ns.Start(); !r) {
      std::cerr << "name server: " << r.error().What() << "\n";
      return 1;
    }
    // std::endl also flushes. The process blocks in sigwait next, and a program reading this
    // output through a pipe would otherwise not see the address.
    std::cout << "name-server " << ns.Addr() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    ns.Stop();
    std::cout << "recorded:\n";
    for (const auto& q : ns.Queries()) std::cout << (q.tcp ? "tcp " : "udp ") << q.name << " type " << q.type << "\n";
    std::cout << std::flush;
    return 0;
  }

  if (onboarding) {
    // In this mode --installed-app is read whether or not --apps is given. The fields of `oo` must
    // be filled before the doubles are constructed from it below.
    if (!ParseInstalledApps(installed_apps, oo.apps)) return 2;
    oo.camera_addr = camera_addr;
    oo.cloud_addr = cloud_addr;
    oo.pki_dir = pki_dir;
    if (!registered_key.empty()) {
      std::ifstream in(registered_key);
      std::stringstream ss;
      // rdbuf() copies the whole file with its line breaks, which PEM text needs. Reading into a
      // string with >> would stop at the first white space.
      ss << in.rdbuf();
      oo.registered_key_pem = ss.str();
    }
    vexo::fakes::OnboardingDoubles doubles(oo);
    if (auto r = doubles.Start(); !r) {
      std::cerr << "doubles: " << r.error().What() << "\n";
      return 1;
    }
    // Stays null without --dbus, which the printing below tests. It and the helpers after it are
    // declared later than `doubles`, so they are destroyed before the camera and cloud they were
    // given.
    std::unique_ptr<vexo::fakes::DbusDouble> bus;
    if (dbus) {
      bus = std::make_unique<vexo::fakes::DbusDouble>();
      if (auto r = bus->Start(); !r) {
        std::cerr << "dbus: " << r.error().What() << "\n";
        // The doubles are already running at this point, so the error returns from here on stop
        // them first.
        doubles.Stop();
        return 1;
      }
      // A new password is made for each run. The bus reply and the camera's user list must get the
      // same one, or the agent would be handed an account that the camera does not know.
      const std::string password = RandomHex(16);
      bus->SetReply(std::string(kServiceAccount) + ":" + password);
      doubles.Camera().AddBasicUser(kServiceAccount, password);
    }
    // These helpers join a camera and a cloud that have already started, whereas the plain mode
    // builds them before its Start calls. The addresses are printed only after all of them exist,
    // so a client that waits for the output finds them in place.
    vexo::fakes::CameraNetwork network(doubles.Camera());
    vexo::fakes::RegistryEvents registry_events(doubles.Cloud());
    vexo::fakes::CameraEvents camera_events(doubles.Camera());
    // Unlike the other starts, a failure here is reported and the run goes on.
    if (auto r = camera_events.Start(); !r) std::cerr << "camera events: " << r.error().What() << "\n";
    std::unique_ptr<vexo::fakes::ManifestRoutes> manifest_routes;
    if (!manifest_file.empty()) {
      std::ifstream in(manifest_file);
      if (!in) {
        std::cerr << "cannot open " << manifest_file << "\n";
        doubles.Stop();
        return 2;
      }
      std::stringstream text;
      text << in.rdbuf();
      manifest_routes = std::make_unique<vexo::fakes::ManifestRoutes>(doubles.Cloud());
      // HTTP wants an entity tag in double quotes, hence the added quote characters. The tag is a
      // hash of the text, so equal content gets an equal tag within a run, but std::hash need not
      // give the same value in another run. The file is read once, so later edits to it are not
      // served.
      manifest_routes->SetManifest(text.str(), "\"" + std::to_string(std::hash<std::string>{}(text.str())) + "\"");
    }
    vexo::fakes::CameraPingTest pingtest(doubles.Camera());
    std::cout << "camera " << doubles.CameraURL() << "\n"
              << "cloud https://" << doubles.CloudHost() << "\n"
              << "ca " << doubles.CAFile() << "\n"
              << "tunnel wss://" << doubles.TunnelHost() << "\n";
    if (bus) std::cout << "dbus " << bus->Address() << "\n";
    std::cout << "camera-events " << camera_events.URL() << "\n";
    // An empty URL means there is no package to announce, so the line is left out.
    if (!doubles.PackageURL().empty()) std::cout << "package " << doubles.PackageURL() << "\n";
    // The lines above end in "\n", which need not flush. Without this a reader on a pipe could
    // wait for addresses while the process sits in sigwait.
    std::cout << std::flush;
    int sig = 0;
    sigwait(&set, &sig);
    std::cout << "recorded:\n"
              << doubles.Summary() << "registrations " << doubles.Registrations() << ", claim checks "
              << doubles.ClaimPolls() << ", certificates " << doubles.CertificatesIssued() << ", tokens "
              << doubles.TokensIssued() << ", DMS posts " << doubles.DMSPosts();
    std::cout << ", app uploads " << doubles.Apps().Uploads().size();
    std::cout << std::endl;
    doubles.Stop();
    return 0;
  }

  // From here on is the plain mode. Nothing is started until the two Start calls near the end, so
  // the error returns before them have nothing to stop, and the users and scripted answers are in
  // place before the first request.
  CameraDouble::Options co;
  co.addr = camera_addr;
  CameraDouble camera(co);
  vexo::fakes::CameraSettings settings(camera);  // scripted answers below take precedence
  for (const auto& u : digest_users) {
    std::string user, pw;
    if (!SplitUser(u, user, pw)) {
      std::cerr << "bad --digest-user " << u << "\n";
      return 2;
    }
    camera.AddDigestUser(user, pw);
  }
  for (const auto& u : basic_users) {
    std::string user, pw;
    if (!SplitUser(u, user, pw)) {
      std::cerr << "bad --basic-user " << u << "\n";
      return 2;
    }
    camera.AddBasicUser(user, pw);
  }
  CloudDouble::Options clo;
  clo.addr = cloud_addr;
  clo.pki_dir = pki_dir;
  CloudDouble cloud(clo);

  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::cerr << "cannot open " << script << "\n";
      return 2;
    }
    nlohmann::json doc;
    // One handler covers text that is not JSON, an entry without "path" and a field of the wrong
    // type, such as "status": "200". Any of them ends the run with 2, even if earlier entries were
    // already registered.
    try {
      in >> doc;
      for (const auto& e : doc) {
        Answer a;
        // Fields left out get defaults: an entry of just {"path": "/x"} makes the camera answer
        // GET /x with 200, no content type and an empty body.
        a.status = e.value("status", 200);
        a.content_type = e.value("content_type", "");
        a.body = e.value("body", "");
        std::string service = e.value("service", "camera");
        std::string method = e.value("method", "GET");
        // The path is the one required field, so it is read with at(), which throws when the key
        // is absent.
        std::string path = e.at("path").get<std::string>();
        // Only the exact value "cloud" selects the cloud; other values go to the camera.
        if (service == "cloud") {
          cloud.On(method, path, a);
        } else {
          // The optional field "open" is read for the camera alone. Without it the answer is
          // registered with Authenticated access.
          camera.On(method, path, a,
                    e.value("open", false) ? CameraDouble::Access::Open : CameraDouble::Access::Authenticated);
        }
      }
    } catch (const std::exception& ex) {
      std::cerr << "bad script " << script << ": " << ex.what() << "\n";
      return 2;
    }
  }

  std::unique_ptr<vexo::fakes::CameraApps> apps;
  // In this mode --installed-app counts only together with --apps. Without the flag its values are
  // not even checked.
  if (camera_apps) {
    apps = std::make_unique<vexo::fakes::CameraApps>(camera);
    std::vector<vexo::fakes::CameraApps::Listed> listed;
    if (!ParseInstalledApps(installed_apps, listed)) return 2;
    apps->SetApps(std::move(listed));
  }
  vexo::fakes::CameraNetwork network(camera);
  vexo::fakes::RegistryEvents registry_events(cloud);
  std::unique_ptr<vexo::fakes::ManifestRoutes> manifest_routes;
  if (!manifest_file.empty()) {
    std::ifstream in(manifest_file);
    if (!in) {
      std::cerr << "cannot open " << manifest_file << "\n";
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    manifest_routes = std::make_unique<vexo::fakes::ManifestRoutes>(cloud);
    manifest_routes->SetManifest(text.str(), "\"" + std::to_string(std::hash<std::string>{}(text.str())) + "\"");
  }

  vexo::fakes::CameraPingTest pingtest(camera);
  if (auto r = camera.Start(); !r) {
    std::cerr << "camera: " << r.error().What() << "\n";
    return 1;
  }
  if (auto r = cloud.Start(); !r) {
    std::cerr << "cloud: " << r.error().What() << "\n";
    return 1;
  }
  // Printed only after both starts, since a port chosen by the system is not known earlier.
  std::cout << "camera " << camera.URL() << "\n"
            << "cloud " << cloud.URL() << "\n"
            << "ca " << cloud.CAFile() << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  // Stops in the reverse order of starting. Unlike the other two modes, this one prints no record
  // of the requests.
  cloud.Stop();
  camera.Stop();
  return 0;
}
