#include "tests/fakes/onboarding/onboarding_doubles.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

using nlohmann::json;

http::Values Form(const std::string& body) {
  http::URL u;
  u.raw_query = body;
  return u.Query();
}

void Reply(http::ResponseWriter& w, int status, const std::string& type, const std::string& body) {
  WriteAnswer(w, Answer{status, type, body, {}});
}

void ReplyJSON(http::ResponseWriter& w, int status, const json& j) { Reply(w, status, "application/json", j.dump()); }

std::string JobXML(const std::string& action, int id) {
  return "<?xml version=\"1.0\"?><root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:noNamespaceSchemaLocation=\"http://www.axis.com/vapix/http_cgi/disks/job1.xsd\"><job action=\"" +
         action + "\" diskid=\"SD_DISK\" result=\"OK\" progress=\"100\" jobid=\"" + std::to_string(id) +
         "\"/></root>";
}

}  // namespace

OnboardingDoubles::OnboardingDoubles() : OnboardingDoubles(Options{}) {}
OnboardingDoubles::OnboardingDoubles(Options opts) : opts_(std::move(opts)) {
  sd_encrypted_ = opts_.sd_ready;
  sd_formatted_ = opts_.sd_ready;
}

OnboardingDoubles::~OnboardingDoubles() { Stop(); }

std::string OnboardingDoubles::TunnelHost() const {
  return opts_.tunnel_host + ":" + std::to_string(tunnel_->Port());
}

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
  std::lock_guard lk(mu_);
  auto it = users_.find(user);
  return it == users_.end() ? "" : it->second.password;
}

errors::Result<void> OnboardingDoubles::Start() {
  CameraDouble::Options co;
  co.addr = opts_.camera_addr;
  camera_ = std::make_unique<CameraDouble>(co);
  CloudDouble::Options clo;
  clo.addr = opts_.cloud_addr;
  clo.pki_dir = opts_.pki_dir;
  cloud_ = std::make_unique<CloudDouble>(clo);

  {
    std::lock_guard lk(mu_);
    users_["root"] = CameraUser{opts_.initial_password, {"admin", "operator", "viewer", "ptz"}};
  }
  AddSecret(opts_.initial_password);
  LoadState();
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, u] : users_) camera_->AddDigestUser(name, u.password);
  }
  ScriptCamera();
  ScriptCloud();
  MountOversize();
  if (auto r = camera_->Start(); !r) return r;
  if (auto r = cloud_->Start(); !r) return r;

  tunnel::Options to;
  to.tls = true;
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
  ro.cloud_urls = {{"gateway_api", CloudHost()},
                   {"device_proxy", CloudHost()},
                   {"rhp", TunnelHost()},
                   {"rda", TunnelHost()},
                   {"rhp_diagnostics", TunnelHost()},
                   {"portal_link", "https://portal.invalid/devices"}};
  registry_ = std::make_unique<RegistryDouble>(*cloud_, ro);
  registry_->ClaimAfter(opts_.claim_after_polls);
  if (opts_.register_status != 200) registry_->ScriptRegister(std::vector<int>(1000, opts_.register_status));
  const std::string known = !opts_.registered_key_pem.empty() ? opts_.registered_key_pem : registered_key_;
  if (!known.empty()) {
    if (auto r = registry_->SetRegisteredKey(known); !r) return r;
  }
  // Answer the agent's pings on every tunnel so it stays connected.
  tunnel_reader_ = std::thread([this] {
    while (!stopping_.load()) {
      auto p = tunnel_->WaitConnection(std::chrono::milliseconds(200));
      if (!p) continue;
      (*p)->StartReader();
      std::lock_guard lk(mu_);
      peers_.push_back(*p);
    }
  });
  return errors::Ok();
}

std::vector<std::shared_ptr<tunnel::Peer>> OnboardingDoubles::TunnelPeers() const {
  std::lock_guard lk(mu_);
  return peers_;
}

void OnboardingDoubles::LoadState() {
  if (opts_.state_file.empty()) return;
  std::ifstream in(opts_.state_file);
  if (!in) return;
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  std::lock_guard lk(mu_);
  if (j.contains("camera_users") && j["camera_users"].is_object()) {
    for (const auto& [name, u] : j["camera_users"].items()) {
      CameraUser cu;
      cu.password = u.value("password", "");
      if (u.contains("groups") && u["groups"].is_array()) {
        for (const auto& g : u["groups"]) cu.groups.insert(g.get<std::string>());
      }
      users_[name] = cu;
    }
  }
  if (j.contains("ssh_users") && j["ssh_users"].is_array()) {
    for (const auto& u : j["ssh_users"]) ssh_users_.insert(u.get<std::string>());
  }
  if (j.contains("cloud_passwords") && j["cloud_passwords"].is_object()) {
    for (const auto& [name, p] : j["cloud_passwords"].items()) cloud_passwords_[name] = p.get<std::string>();
  }
  registered_key_ = j.value("registered_key", "");
  sd_encrypted_ = j.value("sd_encrypted", sd_encrypted_);
  sd_formatted_ = j.value("sd_formatted", sd_formatted_);
}

void OnboardingDoubles::SaveState() {
  if (opts_.state_file.empty() || !registry_) return;
  json j;
  const std::string cert = registry_->RegisteredCertificate();
  std::lock_guard lk(mu_);
  for (const auto& [name, u] : users_) {
    j["camera_users"][name] = {{"password", u.password}, {"groups", u.groups}};
  }
  j["ssh_users"] = ssh_users_;
  j["cloud_passwords"] = cloud_passwords_;
  j["registered_key"] = cert.empty() ? registered_key_ : cert;
  j["sd_encrypted"] = sd_encrypted_;
  j["sd_formatted"] = sd_formatted_;
  std::ofstream(opts_.state_file) << j.dump(2) << "\n";
}

void OnboardingDoubles::Stop() {
  if (stopping_.exchange(true)) return;
  SaveState();
  if (tunnel_reader_.joinable()) tunnel_reader_.join();
  {
    std::lock_guard lk(mu_);
    peers_.clear();
  }
  if (tunnel_) tunnel_->Stop();
  if (cloud_) cloud_->Stop();
  if (camera_) camera_->Stop();
}

std::string OnboardingDoubles::UserList() const {
  // One line per group, CR LF separated: group="a,b".
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string g : {"admin", "operator", "viewer", "ptz"}) groups[g];
  for (const auto& [name, u] : users_) {
    for (const auto& g : u.groups) groups[g].push_back(name);
  }
  std::string out;
  for (const std::string g : {"admin", "operator", "viewer", "ptz"}) {
    std::string names;
    for (const auto& n : groups[g]) names += (names.empty() ? "" : ",") + n;
    out += g + "=\"" + names + "\"\r\n";
  }
  return out;
}

std::string OnboardingDoubles::DiskListXML() const {
  const bool ready = sd_encrypted_ && sd_formatted_;
  return std::string("<?xml version=\"1.0\"?><root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xsi:noNamespaceSchemaLocation=\"http://www.axis.com/vapix/http_cgi/disks/list.xsd\">"
                     "<disks numberofdisks=\"1\"><disk diskid=\"SD_DISK\" name=\"\" totalsize=\"31166976\" "
                     "freesize=\"30000000\" cleanuplevel=\"90\" cleanupmaxage=\"30\" cleanuppolicy=\"fifo\" "
                     "locked=\"no\" full=\"no\" readonly=\"no\" status=\"") +
         (ready ? "OK" : "unmounted") + "\" filesystem=\"" + (sd_formatted_ ? "ext4" : "vfat") +
         "\" group=\"S0\" requiredfilesystem=\"none\" encryptionenabled=\"" + (sd_encrypted_ ? "true" : "false") +
         "\" diskencrypted=\"" + (sd_formatted_ && sd_encrypted_ ? "true" : "false") + "\"/></disks></root>";
}

void OnboardingDoubles::ScriptCamera() {
  CameraDouble& c = *camera_;
  c.On("POST", "axis-cgi/basicdeviceinfo.cgi", [this](http::ResponseWriter& w, http::Request&) {
    ReplyJSON(w, 200,
              {{"apiVersion", "1.3"},
               {"data",
                {{"propertyList",
                  {{"ProdNbr", "P3265-LVE"},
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
  c.On("GET", "axis-cgi/param.cgi", Answer::Text("OK"));
  c.On("POST", "axis-cgi/featureflag.cgi",
       Answer::Json(R"({"apiVersion":"1.0","method":"set","data":{"result":"Success"}})"));
  c.On("POST", "axis-cgi/ssh.cgi",
       Answer::Json(R"({"apiVersion":"1.0","context":"enableSSH","method":"setSshConfiguration","data":{}})"));
  c.On("POST", "axis-cgi/pwdgrp.cgi", [this](http::ResponseWriter& w, http::Request& req) {
    http::Values f = Form(req.body);
    const std::string action = f.Get("action");
    std::unique_lock lk(mu_);
    if (action == "get") {
      Reply(w, 200, "text/plain", UserList());
      return;
    }
    const std::string user = f.Get("user");
    const std::string pwd = f.Get("pwd");
    if (action == "add") {
      if (users_.count(user)) {
        Reply(w, 200, "text/plain", "Error: account " + user + " already exists");
        return;
      }
      CameraUser u{pwd, {f.Get("grp")}};
      std::stringstream sg(f.Get("sgrp"));
      for (std::string g; std::getline(sg, g, ':');) u.groups.insert(g);
      users_[user] = u;
      lk.unlock();
      AddSecret(pwd);
      camera_->AddDigestUser(user, pwd);
      Reply(w, 200, "text/plain", "Created account " + user + ".");
      return;
    }
    if (action == "update") {
      auto it = users_.find(user);
      if (it == users_.end()) {
        Reply(w, 200, "text/plain", "Error: no such account " + user);
        return;
      }
      it->second.password = pwd;
      lk.unlock();
      AddSecret(pwd);
      // Answer first (with the old credentials still valid for this exchange).
      Reply(w, 200, "text/plain", "Modified account " + user + ".");
      camera_->AddDigestUser(user, pwd);
      return;
    }
    Reply(w, 400, "text/plain", "Error: unknown action");
  });
  // The password probe: authenticated by the double itself.
  c.On("GET", "axis-cgi/pwdgrp.cgi", Answer::Text("OK"));
  c.On("GET", "config/rest/ssh/v1/users", [this](http::ResponseWriter& w, http::Request&) {
    json list = json::array();
    std::lock_guard lk(mu_);
    for (const auto& u : ssh_users_) list.push_back({{"username", u}});
    ReplyJSON(w, 200, {{"status", "success"}, {"data", list}});
  });
  c.On("POST", "config/rest/ssh/v1/users", [this](http::ResponseWriter& w, http::Request& req) {
    json j = json::parse(req.body, nullptr, false);
    std::string user, pwd;
    if (j.is_object() && j.contains("data") && j["data"].is_object()) {
      user = j["data"].value("username", "");
      pwd = j["data"].value("password", "");
    }
    AddSecret(pwd);
    std::lock_guard lk(mu_);
    ssh_users_.insert(user);
    ReplyJSON(w, 200, {{"status", "success"}});
  });
  c.On("PUT", "config/rest/ssh/v1/users/{name}", [this](http::ResponseWriter& w, http::Request& req) {
    json j = json::parse(req.body, nullptr, false);
    if (j.is_object() && j.contains("data") && j["data"].is_object()) AddSecret(j["data"].value("password", ""));
    ReplyJSON(w, 200, {{"status", "success"}});
  });
  c.On("GET", "axis-cgi/disks/list.cgi", [this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lk(mu_);
    Reply(w, 200, "text/xml", DiskListXML());
  });
  c.On("GET", "axis-cgi/disks/properties/enablediskencryption.cgi",
       [this](http::ResponseWriter& w, http::Request& req) {
         AddSecret(req.url.Query().Get("passphrase"));
         std::lock_guard lk(mu_);
         sd_encrypted_ = true;
         Reply(w, 200, "text/xml",
               "<?xml version=\"1.0\"?><GeneralResponse SchemaVersion=\"1.0\"><Success><GeneralSuccess/>"
               "</Success></GeneralResponse>");
       });
  c.On("GET", "axis-cgi/disks/mount.cgi", [this](http::ResponseWriter& w, http::Request& req) {
    std::lock_guard lk(mu_);
    Reply(w, 200, "text/xml", JobXML(req.url.Query().Get("action"), next_job_++));
  });
  c.On("GET", "axis-cgi/disks/format.cgi", [this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lk(mu_);
    sd_formatted_ = true;
    Reply(w, 200, "text/xml", JobXML("format", next_job_++));
  });
  c.On("GET", "axis-cgi/disks/job.cgi", [](http::ResponseWriter& w, http::Request& req) {
    Reply(w, 200, "text/xml", JobXML("job", std::atoi(req.url.Query().Get("jobid").c_str())));
  });
  c.On("GET", "axis-cgi/disks/properties/setcleanupmaxage.cgi",
       Answer::Xml("<?xml version=\"1.0\"?><GeneralResponse SchemaVersion=\"1.0\"><Success><GeneralSuccess/>"
                   "</Success></GeneralResponse>"));
  c.On("GET", "axis-cgi/applications/list.cgi", Answer::Xml("<reply result=\"ok\"></reply>"));
}

void OnboardingDoubles::ScriptCloud() {
  CloudDouble& c = *cloud_;
  health_status_ = HealthStatusRoute::Install(c);
  auto secrets = [this](bool generate) {
    return [this, generate](http::ResponseWriter& w, http::Request& req) {
      if (auto t = registry_->VerifyToken(req, req.PathValue("device_id")); !t) {
        ReplyJSON(w, 401, {{"error", t.error().What()}});
        return;
      }
      const std::string user = req.url.Query().Get("user");
      std::string pwd;
      {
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
    if (j.is_object()) AddSecret(j.value("encryption_passphrase", ""));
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
    tokens_++;
    const std::string token = "tok-" + RandomHex(16);
    AddSecret(token);
    ReplyJSON(w, 200, {{"access_token", token}, {"expires_in", 3600}});
  });
  c.On("POST", cloud_paths::kDmsDevice, [this](http::ResponseWriter& w, http::Request&) {
    dms_posts_++;
    ReplyJSON(w, 201, json::object());
  });
  c.On("POST", "/v1/device/{guid}/capabilities", Answer{204, "", "", {}});
  c.On("GET", "/v1/device/{guid}/channels",
       Answer::Json(R"({"8d4b2c1e-0f3a-4b5c-9d6e-1a2b3c4d5e6f":{"on_device_id":"I0",)"
                    R"("metadata_channel_id":"5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"}})"));
}

void OnboardingDoubles::MountOversize() {
  if (opts_.oversize_route.empty()) return;
  const size_t sp = opts_.oversize_route.find(' ');
  const std::string method = opts_.oversize_route.substr(0, sp);
  const std::string path = sp == std::string::npos ? "" : opts_.oversize_route.substr(sp + 1);
  const std::string head = R"({"pad":")", tail = R"("})";
  const size_t frame = head.size() + tail.size();
  const size_t fill = opts_.oversize_bytes > frame ? opts_.oversize_bytes - frame : 0;
  auto body = std::make_shared<const std::string>(head + std::string(fill, 'x') + tail);
  // Mounted routes are tried before the registry's and the scripted ones.
  cloud_->Mount(method, path, [route = opts_.oversize_route, body](http::ResponseWriter& w, http::Request&) {
    std::fprintf(stderr, "oversize answer: %s\n", route.c_str());
    Reply(w, 200, "application/json", *body);
  });
}

int OnboardingDoubles::Registrations() const {
  return static_cast<int>(cloud_->Log().Count("POST", cloud_paths::kRegister));
}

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
