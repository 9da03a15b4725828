// The camera, the cloud and the cloud's tunnel endpoint playing a whole
// onboarding for the agent on loopback. The camera is the camera doubles put
// together, each the one owner of its routes: its users and SSH users
// (CameraUsers: Digest passwords change when the agent sets them), its SD card
// (CameraDisks), its applications (CameraApps), its configuration (CameraSettings:
// API list, parameters, stream profiles, recordings, action rules, analytics),
// plus its basic device information; it lists every API the agent looks for,
// the Object Analytics application and a running recording of each channel's rule.
// Optionally the local video manager (its health route) and a package server
// for the download check play the rest of a healthy camera. The
// cloud registers the device, claims it after a few polls, hands out its
// addresses, signs the device certificate with its test CA, issues access tokens,
// keeps the users' passwords and the passphrase, and answers the DMS (the
// registry part is the RegistryDouble, which checks every registry token); the tunnel
// endpoint accepts the agent's WebSocket tunnels (any path under "/api/v3/").
//
// Everything secret the doubles hand out or receive is remembered (Secrets()), so
// a test can check that none of it reaches the agent's output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/errors/error.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_disks.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_settings.h"
#include "tests/fakes/camera_users.h"
#include "tests/fakes/cloud_dms.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_health_status.h"
#include "tests/fakes/cloud_registry.h"
#include "tests/fakes/package_server.h"
#include "tests/fakes/tunnel/tunnel_double.h"
#include "tests/fakes/video_manager_double.h"

namespace vexo::fakes {

class OnboardingDoubles {
 public:
  struct Options {
    std::string camera_addr = "127.0.0.1:0";
    std::string cloud_addr = "127.0.0.1:0";
    // The name the cloud gives for the tunnel hosts; the tunnel listens on a free
    // loopback port. A name, not an address: the WebSocket client checks the
    // certificate by host name.
    std::string tunnel_host = "localhost";
    std::string pki_dir;                         // fresh temporary directory when empty
    // The camera root account's password before the agent first rotates it (the
    // agent's DEVICE_DEFAULT_PASSWORD).
    std::string initial_password = "initial-root-pass";
    // The device id the registry hands out.
    std::string device_id = "3f7c9a52-5b1e-4c3a-9d2e-7a1b0c4d5e6f";
    // Claim checks answered 202 before the claim answer.
    int claim_after_polls = 2;
    // The registry's answer to a registration: 200 with the id, or this status
    // (409 conflict, 500, ...) with an error body.
    int register_status = 200;
    // The cloud's answer to the SD-card passphrase backup: 200, or this status
    // with an error body (the passphrase is refused and not kept).
    int passphrase_status = 200;
    // The SD card starts encrypted, ext4 and "OK"; otherwise it is set up by the
    // agent (encryption, format, mount) and turns ready then.
    bool sd_ready = true;
    // A key the registry takes as registered already (the PEM of the device's
    // certificate or public key), for a device that registered with an earlier run.
    std::string registered_key_pem;
    // Where the doubles keep what they learnt (camera users and passwords, SSH
    // users, the passwords the cloud keeps, the registered key) between runs:
    // read at Start, written at Stop. None when empty.
    std::string state_file;
    // Firmware version in the basic device information.
    std::string firmware = "11.11.70";
    // One cloud route ("GET /v1/device/config", a cloud_paths template) answered
    // 200 with a JSON object of this many bytes instead (one long string), to see
    // what an oversized answer costs the agent; none when empty. Each answer is
    // noted on standard error.
    std::string oversize_route;
    size_t oversize_bytes = 100u << 20;
    // The applications the camera lists (installed and running).
    std::vector<CameraApps::Listed> apps = {
        {"objectanalytics", "AXIS Object Analytics", "Axis Communications", "1.5.2", "Running"}};
    // Where the local video manager listens ("127.0.0.1:8010", the agent's fixed
    // probe address); none when empty.
    std::string video_manager_addr;
    // A package file of this many bytes served over plain HTTP at PackageURL()
    // from package_addr; none when 0.
    uint64_t package_bytes = 0;
    std::string package_addr = "127.0.0.1:0";
    // The lifetime of the access tokens ("expires_in"); the gateway's health
    // route refuses a token (401) once it is older than that, by the double's
    // own steady clock.
    int64_t token_lifetime_seconds = 3600;
  };

  OnboardingDoubles();
  explicit OnboardingDoubles(Options opts);
  ~OnboardingDoubles();

  errors::Result<void> Start();
  void Stop();

  CameraDouble& Camera() { return *camera_; }
  CameraUsers& Users() { return *users_; }
  CameraDisks& Disks() { return *disks_; }
  CameraApps& Apps() { return *apps_; }
  CameraSettings& Settings() { return *settings_; }
  // The package file's address ("" without one).
  std::string PackageURL() const;
  CloudDouble& Cloud() { return *cloud_; }
  // The DMS routes: the device post, the capabilities and the channel map.
  DMSDouble& DMS() { return *dms_; }
  tunnel::TunnelDouble& Tunnel() { return *tunnel_; }

  std::string CameraURL() const { return camera_->URL(); }
  // "127.0.0.1:<port>": the host of the registry, device proxy and API gateway.
  std::string CloudHost() const { return cloud_->Addr(); }
  std::string TunnelHost() const;
  std::string CAFile() const { return cloud_->CAFile(); }

  // Counters of what the agent did.
  int Registrations() const;
  int ClaimPolls() const { return registry_->ClaimChecks(); }
  RegistryDouble& Registry() { return *registry_; }
  HealthStatusRoute& HealthStatus() { return *health_status_; }  // the gateway's health reports
  // The cloud's end of every tunnel connection accepted so far, in order.
  std::vector<std::shared_ptr<tunnel::Peer>> TunnelPeers() const;
  int CertificatesIssued() const { return certificates_.load(); }
  int TokensIssued() const { return tokens_.load(); }
  int DMSPosts() const { return static_cast<int>(dms_->Devices().size()); }
  // When each token request and each DMS device post arrived, whatever the answer.
  std::vector<std::chrono::steady_clock::time_point> TokenRequestTimes() const;
  std::vector<std::chrono::steady_clock::time_point> DMSPostTimes() const;
  // A busy or failing cloud: the token endpoint or the DMS device post answers
  // a instead (a 429 or 503 with its headers, say); the usual answer when nullopt.
  void ScriptToken(std::optional<Answer> a);
  void ScriptDMSPost(std::optional<Answer> a);
  // The passphrase of each SD-card passphrase backup that reached the cloud
  // with a valid token, in order, whatever the answer; and the cloud's answer
  // to it from now on (the usual one when nullopt).
  std::vector<std::string> PassphraseBackups() const;
  void ScriptPassphrase(std::optional<Answer> a);
  // A passphrase route that hangs: while held, each backup is recorded (above)
  // and its answer held back until released, the client goes or the doubles
  // stop (at most a minute).
  void HoldPassphrase(bool hold);
  // A gateway that revoked every token issued so far: its health route answers
  // them 401, while tokens issued later are taken. With every, it refuses every
  // token, later ones too, until called again with false.
  void RevokeTokens(bool every = false);
  // Tunnel connections accepted, by path ("/api/v3/vexo/<id>", ...).
  std::vector<std::string> TunnelTargets() { return tunnel_->Targets(); }
  // The current password of a camera user ("" when unknown).
  std::string CameraPassword(const std::string& user) const;

  // Every secret handed out or received so far (passwords, tokens, passphrases).
  std::vector<std::string> Secrets() const;
  // A readable account of what the doubles recorded (one line per request kind).
  std::string Summary() const;

 private:
  void ScriptCamera();
  void ScriptCloud();
  void MountOversize();
  void AddSecret(const std::string& s);
  void LoadState();
  void SaveState();
  errors::Result<void> StartLocalServices();

  Options opts_;
  std::unique_ptr<CameraDouble> camera_;
  std::unique_ptr<CameraUsers> users_;
  std::unique_ptr<CameraDisks> disks_;
  std::unique_ptr<CameraApps> apps_;
  std::unique_ptr<CameraSettings> settings_;
  std::unique_ptr<VideoManagerDouble> video_manager_;
  std::unique_ptr<PackageServer> packages_;
  // Before the cloud: its routes serve until the cloud has stopped.
  std::unique_ptr<DMSDouble> dms_;
  std::unique_ptr<CloudDouble> cloud_;
  std::unique_ptr<tunnel::TunnelDouble> tunnel_;
  std::unique_ptr<RegistryDouble> registry_;
  std::shared_ptr<HealthStatusRoute> health_status_;
  std::thread tunnel_reader_;
  std::atomic<bool> stopping_{false};
  std::vector<std::shared_ptr<tunnel::Peer>> peers_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> cloud_passwords_;  // user -> password the cloud keeps
  std::vector<std::string> secrets_;
  std::string registered_key_;  // from the state file

  std::atomic<int> certificates_{0};
  std::atomic<int> tokens_{0};
  std::vector<std::chrono::steady_clock::time_point> token_times_;  // under mu_
  std::optional<Answer> token_answer_, passphrase_answer_;          // under mu_
  std::vector<std::string> passphrase_backups_;                     // under mu_
  bool passphrase_held_ = false;                                    // under mu_
  std::condition_variable passphrase_released_;                     // with mu_
  std::vector<std::string> tokens_issued_;                                    // under mu_
  std::vector<std::chrono::steady_clock::time_point> issued_at_;              // under mu_
  size_t revoked_ = 0;  // tokens_issued_[0, revoked_) are refused (under mu_)
  bool refuse_all_ = false;                                                   // under mu_
};

}  // namespace vexo::fakes
