/*
 * Joins separate camera, cloud, tunnel and registry doubles into one running set-up. Start builds
 * the doubles, reads the state file and installs the scripted routes before it opens the
 * listeners; the registry comes last because it hands out the cloud's and the tunnel's addresses.
 * The route handlers and the test's accessors meet in the fields guarded by mu_: passwords,
 * tokens, passphrases, request times and peers. Stop releases held answers, writes the state file,
 * joins the tunnel reader and then stops the servers.
 */
#include "tests/fakes/onboarding/onboarding_doubles.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakes/camera_streams.h"
#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

using nlohmann::json;

void Reply(http::ResponseWriter& w, int status, const std::string& type, const std::string& body) {
  WriteAnswer(w, Answer{status, type, body, {}});
}

void ReplyJSON(http::ResponseWriter& w, int status, const json& j) { Reply(w, status, "application/json", j.dump()); }

// Every API id the agent looks for on a camera.
const std::vector<std::string> kCameraAPIs = {
    "analytics-metadata-config", "api-discovery", "basic-device-info", "disk-management", "disk-properties",
    "event-streaming-over-websocket", "feature-flag", "fwmgr", "network-settings", "ntp", "param-cgi",
    "recording", "shuttergain-cgi", "ssh", "stream-profiles", "streamstatus", "user-management", "zipstream"};

// The recording rules the agent makes for the camera's two image sources.
const std::vector<std::string> kRecordingRules = {"VELMORA-RECORD-always", "VELMORA-RECORD-always-2"};

constexpr const char* kPackagePath = "/pkg/diagnostics-check.eap";

// Derives the whole card state from two facts, which is why the state file needs to keep only
// those two. An encrypted card that is still vfat gives "unmounted" with encryptionenabled "true"
// and diskencrypted "false"; only both together give "OK".
DiskState CardState(bool encrypted, bool formatted) {
  DiskState d;
  d.status = encrypted && formatted ? "OK" : "unmounted";
  d.filesystem = formatted ? "ext4" : "vfat";
  d.encryptionenabled = encrypted ? "true" : "false";
  d.diskencrypted = encrypted && formatted ? "true" : "false";
  d.cleanupmaxage = "30";
  return d;
}

}  // namespace

OnboardingDoubles::OnboardingDoubles() : OnboardingDoubles(Options{}) {}
OnboardingDoubles::OnboardingDoubles(Options opts) : opts_(std::move(opts)) {}

OnboardingDoubles::~OnboardingDoubles() { Stop(); }

// Needs the running tunnel, since the port is read from it; with tunnel_host "localhost" the
// result has the form "localhost:<port>".
std::string OnboardingDoubles::TunnelHost() const {
  return opts_.tunnel_host + ":" + std::to_string(tunnel_->Port());
}

// Locks mu_, which is not recursive, so callers must not hold it; the handlers below call this
// outside their locked blocks. Empty strings are dropped, as a search for one would match any
// output, and a repeated secret is kept once, in its first position.
void OnboardingDoubles::AddSecret(const std::string& s) {
  if (s.empty()) return;
  std::lock_guard lk(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(s);
}

std::vector<std::string> OnboardingDoubles::Secrets() const {
  std::lock_guard lk(mu_);
  return secrets_;
}

std::string OnboardingDoubles::CameraPassword(const std::string& user) const {
  return users_->Password(user).value_or("");
}

// Empty when package_bytes is 0 and also before Start, because the package server is created only
// in StartLocalServices.
std::string OnboardingDoubles::PackageURL() const { return packages_ ? packages_->URL(kPackagePath) : ""; }

// On an error this returns at once and leaves whatever is already running to Stop, which the
// destructor calls too. Stop checks each server pointer, so it copes with a start that got only
// part of the way.
errors::Result<void> OnboardingDoubles::Start() {
  CameraDouble::Options co;
  co.addr = opts_.camera_addr;
  camera_ = std::make_unique<CameraDouble>(co);
  CloudDouble::Options clo;
  clo.addr = opts_.cloud_addr;
  clo.pki_dir = opts_.pki_dir;
  // The certificate names the tunnel host too (the tunnel endpoint shares it).
  if (std::find(clo.hosts.begin(), clo.hosts.end(), opts_.tunnel_host) == clo.hosts.end()) {
    clo.hosts.push_back(opts_.tunnel_host);
  }
  cloud_ = std::make_unique<CloudDouble>(clo);
  users_ = std::make_unique<CameraUsers>(*camera_);
  disks_ = std::make_unique<CameraDisks>(*camera_, CardState(opts_.sd_ready, opts_.sd_ready));
  apps_ = std::make_unique<CameraApps>(*camera_);
  settings_ = std::make_unique<CameraSettings>(*camera_);

  users_->AddAccount("root", opts_.initial_password);
  // The initial password is remembered by hand because the password hook below is not set yet.
  AddSecret(opts_.initial_password);
  users_->OnPassword([this](const std::string& p) { AddSecret(p); });
  disks_->OnEncrypt([this](const std::string& p) { AddSecret(p); });
  // Needs users_ and disks_ to exist, as it writes the saved accounts and card into them. The
  // registered key it reads is applied further down, once there is a registry.
  LoadState();
  ScriptCamera();
  ScriptCloud();
  MountOversize();
  if (auto r = camera_->Start(); !r) return r;
  if (auto r = StartLocalServices(); !r) return r;
  if (auto r = cloud_->Start(); !r) return r;

  tunnel::Options to;
  to.tls = true;
  // The tunnel presents the cloud's own server certificate, so a client that trusts the cloud's CA
  // can check both endpoints with it.
  to.cert_file = cloud_->PKI()->ServerCertFile();
  to.key_file = cloud_->PKI()->ServerKeyFile();
  to.path = "/api/v3/";
  to.path_prefix = true;
  auto t = tunnel::TunnelDouble::Start(to);
  if (!t) return errors::Fail(t.error());
  tunnel_ = std::move(*t);

  // The registry: registration, claim and addresses, every token checked.
  RegistryDouble::Options ro;
  ro.device_id = opts_.device_id;
  ro.claims = {{"mac_address", "B8:A4:4F:00:00:00"},
               {"cluster", "loopback-1"},
               {"org_id", "org-loopback"},
               {"location_id", "loc-1"},
               {"name", "camera on loopback"},
               {"created_at", "2026-01-02T03:04:05.123Z"},
               {"last_updated", "2026-01-02T03:04:05.123Z"}};
  // Both hosts carry real ports here, so the cloud and the tunnel must be listening already: with
  // port 0 in the address, the port is known only after binding.
  ro.cloud_urls = {{"gateway_api", CloudHost()},
                   {"device_proxy", CloudHost()},
                   {"rhp", TunnelHost()},
                   {"rda", TunnelHost()},
                   {"rhp_diagnostics", TunnelHost()},
                   {"portal_link", "https://portal.invalid/devices"}};
  registry_ = std::make_unique<RegistryDouble>(*cloud_, ro);
  registry_->ClaimAfter(opts_.claim_after_polls);
  if (opts_.register_status != 200) registry_->ScriptRegister(std::vector<int>(1000, opts_.register_status));
  // A key given in the options wins over the one from the state file; with neither, the registry
  // starts without a registered key.
  const std::string known = !opts_.registered_key_pem.empty() ? opts_.registered_key_pem : registered_key_;
  if (!known.empty()) {
    if (auto r = registry_->SetRegisteredKey(known); !r) return r;
  }
  // Answer the agent's pings on every tunnel so it stays connected.
  tunnel_reader_ = std::thread([this] {
    while (!stopping_.load()) {
      // The short wait bounds how long Stop blocks in join: the loop looks at stopping_ again
      // after at most about 200 ms without a connection.
      auto p = tunnel_->WaitConnection(std::chrono::milliseconds(200));
      if (!p) continue;
      (*p)->StartReader();
      std::lock_guard lk(mu_);
      peers_.push_back(*p);
    }
  });
  return errors::Ok();
}

// Returns a copy of the list, so the shared pointers a caller holds keep their peers alive after
// Stop has cleared peers_.
std::vector<std::shared_ptr<tunnel::Peer>> OnboardingDoubles::TunnelPeers() const {
  std::lock_guard lk(mu_);
  return peers_;
}

void OnboardingDoubles::LoadState() {
  if (opts_.state_file.empty()) return;
  std::ifstream in(opts_.state_file);
  if (!in) return;
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object, so a broken file is treated like a missing one.
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  if (j.contains("camera_users") && j["camera_users"].is_object()) {
    for (const auto& [name, u] : j["camera_users"].items()) {
      std::vector<std::string> groups;
      if (u.contains("groups") && u["groups"].is_array()) {
        for (const auto& g : u["groups"]) groups.push_back(g.get<std::string>());
      }
      users_->AddAccount(name, u.value("password", ""), std::move(groups));
    }
  }
  if (j.contains("ssh_users") && j["ssh_users"].is_array()) {
    // SSH users come back with an empty password because SaveState keeps only their names.
    for (const auto& u : j["ssh_users"]) users_->AddSSHUser(u.get<std::string>(), "");
  }
  {
    std::lock_guard lk(mu_);
    if (j.contains("cloud_passwords") && j["cloud_passwords"].is_object()) {
      for (const auto& [name, p] : j["cloud_passwords"].items()) cloud_passwords_[name] = p.get<std::string>();
    }
    registered_key_ = j.value("registered_key", "");
  }
  const DiskState card = disks_->State();
  // A missing key falls back to the card as Start made it from sd_ready. With sd_ready false and a
  // file that holds only "sd_encrypted": true, the card becomes encrypted but vfat, and so
  // "unmounted".
  disks_->SetState(CardState(j.value("sd_encrypted", card.encryptionenabled == "true"),
                             j.value("sd_formatted", card.filesystem == "ext4")));
}

void OnboardingDoubles::SaveState() {
  // Without a registry the start did not get far enough to have anything new to keep, so an
  // existing state file stays as it was.
  if (opts_.state_file.empty() || !registry_) return;
  json j;
  for (const auto& name : users_->AccountNames()) {
    auto a = users_->Get(name);
    j["camera_users"][name] = {{"password", a->password}, {"groups", a->groups}};
  }
  j["ssh_users"] = users_->SSHUserNames();
  const DiskState card = disks_->State();
  j["sd_encrypted"] = card.encryptionenabled == "true";
  j["sd_formatted"] = card.filesystem == "ext4";
  const std::string cert = registry_->RegisteredCertificate();
  std::lock_guard lk(mu_);
  j["cloud_passwords"] = cloud_passwords_;
  // When the registry holds no certificate, the key loaded at Start is written back, so a run
  // without a registration does not lose an earlier one.
  j["registered_key"] = cert.empty() ? registered_key_ : cert;
  std::ofstream(opts_.state_file) << j.dump(2) << "\n";
}

// Starts the two optional helpers. Each pointer stays null when its option is off, and Stop and
// PackageURL rely on that.
errors::Result<void> OnboardingDoubles::StartLocalServices() {
  if (!opts_.video_manager_addr.empty()) {
    video_manager_ = std::make_unique<VideoManagerDouble>();
    if (auto r = video_manager_->Start(opts_.video_manager_addr); !r) {
      // The address is put into the error because this listener may use a fixed port, where a
      // failed bind is hard to place without it.
      return errors::Fail(errors::Error::New("video manager on " + opts_.video_manager_addr + ": " + r.error().What()));
    }
  }
  if (opts_.package_bytes > 0) {
    PackageServer::Options po;
    po.addr = opts_.package_addr;
    packages_ = std::make_unique<PackageServer>(po);
    PackageServer::Package file;
    file.size = opts_.package_bytes;
    packages_->Add(kPackagePath, file);
    if (auto r = packages_->Start(); !r) return r;
  }
  return errors::Ok();
}

void OnboardingDoubles::Stop() {
  // Only the first call does the work, so an explicit Stop followed by the destructor is fine. The
  // flag is never cleared, so a stopped object cannot be started again: its tunnel reader would
  // end at once.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    // Wakes held passphrase handlers before the cloud is stopped, so they see stopping_ and finish
    // instead of waiting out their minute.
    passphrase_released_.notify_all();
  }
  SaveState();
  // The reader must be gone before peers_ is cleared and the tunnel stops, or it could still add a
  // peer or wait on a stopped tunnel.
  if (tunnel_reader_.joinable()) tunnel_reader_.join();
  {
    std::lock_guard lk(mu_);
    peers_.clear();
  }
  if (tunnel_) tunnel_->Stop();
  if (cloud_) cloud_->Stop();
  if (camera_) camera_->Stop();
  if (video_manager_) video_manager_->Stop();
  if (packages_) packages_->Stop();
}

// Routes with a fixed reply get a ready Answer, while the device information is built per request
// from opts_. The stateful routes belong to the doubles made in Start, which are only given their
// starting data here.
void OnboardingDoubles::ScriptCamera() {
  CameraDouble& c = *camera_;
  c.On("POST", "axis-cgi/basicdeviceinfo.cgi", [this](http::ResponseWriter& w, http::Request&) {
    ReplyJSON(w, 200,
              {{"apiVersion", "1.3"},
               {"data",
                {{"propertyList",
                  {{"Architecture", "aarch64"},
                   {"ProdNbr", "P3265-LVE"},
                   {"HardwareID", "9A1"},
                   {"ProdFullName", "Network Camera"},
                   {"Version", opts_.firmware},
                   {"ProdType", "Dome Camera"},
                   {"Brand", "Camera"},
                   {"SerialNumber", "B8A44F000000"},
                   {"ProdShortName", "P3265-LVE"},
                   {"BuildDate", "Jan 01 2025 00:00"}}}}}});
  });
  c.On("GET", "axis-cgi/applications/config.cgi", Answer::Text("OK"));
  c.On("POST", "axis-cgi/featureflag.cgi",
       Answer::Json(R"({"apiVersion":"1.0","method":"set","data":{"result":"Success"}})"));
  c.On("POST", "axis-cgi/ssh.cgi",
       Answer::Json(R"({"apiVersion":"1.0","context":"enableSSH","method":"setSshConfiguration","data":{}})"));
  // Jobs on the card finish at their first poll.
  for (const char* op : {CameraDisks::kMount, CameraDisks::kUnmount, CameraDisks::kFormat}) {
    disks_->Script(op, JobScript{0});
  }
  apps_->SetApps(opts_.apps);
  settings_->config.SetAPIIDs(kCameraAPIs);
  // Each rule records its own image source: the first rule channel 1, the next 2.
  for (size_t i = 0; i < kRecordingRules.size(); ++i) {
    CameraStreams::Recording r;
    r.source = std::to_string(i + 1);
    settings_->config.streams.SetRecording(kRecordingRules[i], r);
  }
  // Object Analytics sees both image sources.
  json oa = settings_->analytics.Configuration();
  oa["devices"] = json::array({{{"id", 1}, {"type", "camera"}, {"isActive", false}, {"rotation", 0}},
                               {{"id", 2}, {"type", "camera"}, {"isActive", false}, {"rotation", 0}}});
  settings_->analytics.SetConfiguration(oa);
}

void OnboardingDoubles::ScriptCloud() {
  CloudDouble& c = *cloud_;
  health_status_ = HealthStatusRoute::Install(c);
  // Builds the handler for both methods on the secrets route. POST (generate true) makes a new
  // password each time and replaces the kept one; GET returns the kept one, or 404 when the user
  // has none. Passwords loaded from the state file are served by GET as well.
  auto secrets = [this](bool generate) {
    return [this, generate](http::ResponseWriter& w, http::Request& req) {
      if (auto t = registry_->VerifyToken(req, req.PathValue("device_id")); !t) {
        ReplyJSON(w, 401, {{"error", t.error().What()}});
        return;
      }
      const std::string user = req.url.Query().Get("user");
      std::string pwd;
      {
        // Lookup and replacement share one lock, so a GET that runs beside a POST sees either the
        // old or the new password, never a half-made change.
        std::lock_guard lk(mu_);
        auto it = cloud_passwords_.find(user);
        if (generate || it == cloud_passwords_.end()) {
          if (!generate) {
            ReplyJSON(w, 404, {{"error", "no secrets for user"}});
            return;
          }
          pwd = "Pw-" + RandomHex(12) + "!";
          cloud_passwords_[user] = pwd;
        } else {
          pwd = it->second;
        }
      }
      AddSecret(pwd);
      ReplyJSON(w, 200, {{"user", user}, {"system_password", pwd}});
    };
  };
  c.On("POST", cloud_paths::kSecrets, secrets(true));
  c.On("GET", cloud_paths::kSecrets, secrets(false));
  c.On("POST", cloud_paths::kPassphrase, [this](http::ResponseWriter& w, http::Request& req) {
    if (auto t = registry_->VerifyToken(req, req.PathValue("device_id")); !t) {
      ReplyJSON(w, 401, {{"error", t.error().What()}});
      return;
    }
    json j = json::parse(req.body, nullptr, false);
    const std::string passphrase = j.is_object() ? j.value("encryption_passphrase", "") : "";
    AddSecret(passphrase);
    std::optional<Answer> scripted;
    {
      std::unique_lock lk(mu_);
      // Recorded before the hold, so a test can see that the backup arrived while its answer is
      // still held back. A body that is not a JSON object is recorded as an empty passphrase.
      passphrase_backups_.push_back(passphrase);
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (passphrase_held_ && !stopping_ && !req.ctx.Done() && std::chrono::steady_clock::now() < until) {
        // The wait is cut into 20 ms slices because a client that leaves, or the deadline passing,
        // does not signal the condition variable. mu_ is free during each slice, so other handlers
        // and accessors go on.
        passphrase_released_.wait_for(lk, std::chrono::milliseconds(20));
      }
      // Read after the hold, so an answer scripted while the request is held still applies to it.
      // A scripted answer also goes before passphrase_status.
      scripted = passphrase_answer_;
    }
    if (scripted) {
      WriteAnswer(w, *scripted);
      return;
    }
    if (opts_.passphrase_status != 200) {
      ReplyJSON(w, opts_.passphrase_status, {{"error", "passphrase not stored"}});
      return;
    }
    ReplyJSON(w, 200, json::object());
  });
  auto certificate = [this](http::ResponseWriter& w, http::Request& req) {
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("csr") || !j["csr"].is_string()) {
      ReplyJSON(w, 400, {{"error", "csr missing"}});
      return;
    }
    auto cert = cloud_->PKI()->SignCSR(j["csr"].get<std::string>(), 365);
    if (!cert) {
      ReplyJSON(w, 400, {{"error", cert.error().What()}});
      return;
    }
    // Counts signed certificates only; a missing or unusable CSR has already returned 400.
    certificates_++;
    ReplyJSON(w, 200,
              {{"device_id", 4242},
               {"certificate", *cert},
               {"ca", cloud_->PKI()->CAPem()},
               {"ca_chain", json::array({cloud_->PKI()->CAPem()})}});
  };
  c.On("PUT", cloud_paths::kIdentity, certificate);
  c.On("PATCH", cloud_paths::kIdentity, certificate);
  c.On("POST", cloud_paths::kAccessToken, [this](http::ResponseWriter& w, http::Request&) {
    std::optional<Answer> scripted;
    {
      std::lock_guard lk(mu_);
      // Noted before the scripted answer is looked at, so refused requests are in the times too,
      // while tokens_ counts only tokens really issued.
      token_times_.push_back(std::chrono::steady_clock::now());
      scripted = token_answer_;
    }
    if (scripted) {
      WriteAnswer(w, *scripted);
      return;
    }
    tokens_++;
    const std::string token = "tok-" + RandomHex(16);
    AddSecret(token);
    {
      std::lock_guard lk(mu_);
      // Token and issue time are appended under one lock so that the same index fits both lists,
      // which the health check depends on. Both are stored before the reply, so the token is known
      // by the time the client can use it.
      tokens_issued_.push_back(token);
      issued_at_.push_back(std::chrono::steady_clock::now());
    }
    ReplyJSON(w, 200, {{"access_token", token}, {"expires_in", opts_.token_lifetime_seconds}});
  });
  health_status_->Authorize([this](const std::string& authorization) {
    std::lock_guard lk(mu_);
    if (refuse_all_) return false;
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < tokens_issued_.size(); ++i) {
      if (authorization != "Bearer " + tokens_issued_[i]) continue;
      // Revocation goes by position: after three tokens and a RevokeTokens call, revoked_ is 3, so
      // indexes 0 to 2 are refused and the fourth token, index 3, is judged by its age alone. An
      // age equal to the lifetime still passes.
      if (i < revoked_) return false;
      return now - issued_at_[i] <= std::chrono::seconds(opts_.token_lifetime_seconds);
    }
    return true;
  });
  // The DMS, with one channel per image source of the camera.
  DMSDouble::Options dmso;
  // The adjacent literals join into one JSON object keyed by channel. The on-device ids count from
  // 0 ("I0", "I1"), while the recording sources in ScriptCamera count from 1.
  dmso.channels = R"({"8d4b2c1e-0f3a-4b5c-9d6e-1a2b3c4d5e6f":{"on_device_id":"I0",)"
                  R"("metadata_channel_id":"5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"},)"
                  R"("2c7e9a41-6b3d-4f5e-8a1c-9d0e1f2a3b4c":{"on_device_id":"I1",)"
                  R"("metadata_channel_id":"7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d"}})";
  dms_ = std::make_unique<DMSDouble>(c, dmso);
}

void OnboardingDoubles::MountOversize() {
  if (opts_.oversize_route.empty()) return;
  // "GET /v1/device/config" splits at its first space into method and path; without a space the
  // whole text is the method and the path is empty.
  const size_t sp = opts_.oversize_route.find(' ');
  const std::string method = opts_.oversize_route.substr(0, sp);
  const std::string path = sp == std::string::npos ? "" : opts_.oversize_route.substr(sp + 1);
  const std::string head = R"({"pad":")", tail = R"("})";
  const size_t frame = head.size() + tail.size();
  // The frame takes 10 bytes, so the default 104857600 leaves 104857590 for padding and the body
  // has exactly the size asked for. A size below 10 gives no padding and a 10-byte body.
  const size_t fill = opts_.oversize_bytes > frame ? opts_.oversize_bytes - frame : 0;
  // Shared so that copies of the handler refer to one body instead of each holding its own.
  auto body = std::make_shared<const std::string>(head + std::string(fill, 'x') + tail);
  // Before every other route (the DMS's and the registry's included).
  cloud_->Mount(
      method, path,
      [route = opts_.oversize_route, body](http::ResponseWriter& w, http::Request&) {
        std::fprintf(stderr, "oversize answer: %s\n", route.c_str());
        Reply(w, 200, "application/json", *body);
      },
      true);
}

std::vector<std::chrono::steady_clock::time_point> OnboardingDoubles::TokenRequestTimes() const {
  std::lock_guard lk(mu_);
  return token_times_;
}

std::vector<std::chrono::steady_clock::time_point> OnboardingDoubles::DMSPostTimes() const {
  return dms_->Times(DMSDouble::Route::Device);
}

void OnboardingDoubles::ScriptToken(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  token_answer_ = std::move(a);
}

std::vector<std::string> OnboardingDoubles::PassphraseBackups() const {
  std::lock_guard lk(mu_);
  return passphrase_backups_;
}

void OnboardingDoubles::ScriptPassphrase(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  passphrase_answer_ = std::move(a);
}

void OnboardingDoubles::HoldPassphrase(bool hold) {
  std::lock_guard lk(mu_);
  passphrase_held_ = hold;
  // Waiting handlers check the flag again after waking, so notifying is harmless when the hold is
  // being set rather than lifted.
  passphrase_released_.notify_all();
}

void OnboardingDoubles::ScriptDMSPost(std::optional<Answer> a) { dms_->ScriptDevice(std::move(a)); }

void OnboardingDoubles::RevokeTokens(bool every) {
  std::lock_guard lk(mu_);
  // Each call moves the mark to the tokens issued so far. Calling with false to end a total
  // refusal therefore still leaves the tokens issued up to then refused.
  revoked_ = tokens_issued_.size();
  refuse_all_ = every;
}

int OnboardingDoubles::Registrations() const {
  return static_cast<int>(cloud_->Log().Count("POST", cloud_paths::kRegister));
}

// Groups requests by double, method, path and status, so three equal ones become one line starting
// "  3 x camera". The map sorts the lines, and "cloud " has an extra space to line up with
// "camera". Tunnel connections are listed one by one. Call it only after a successful Start, as it
// reads the camera, cloud and tunnel.
std::string OnboardingDoubles::Summary() const {
  std::map<std::string, int> counts;
  auto count = [&](const std::string& who, const RecordedRequest& r) {
    counts[who + " " + r.method + " " + r.path + " -> " + std::to_string(r.status)]++;
  };
  for (const auto& r : camera_->Log().All()) count("camera", r);
  for (const auto& r : cloud_->Log().All()) count("cloud ", r);
  std::ostringstream out;
  for (const auto& [k, n] : counts) out << "  " << n << " x " << k << "\n";
  for (const auto& t : tunnel_->Targets()) out << "  tunnel connect " << t << "\n";
  return out.str();
}

}  // namespace vexo::fakes
