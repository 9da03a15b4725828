/*
 * Downloads an app's package, loads it through the shared package manager, and later starts the
 * app when its reported state calls for it. Load and RestartCheck are separate steps: the start in
 * RestartCheck is skipped until the manifest entry says the app is installed. For native apps two
 * maps mirror two folders under the storage path, one of environment texts and one of hashes. They
 * are filled at construction and updated after a successful write, so a failed write is tried
 * again by a later check. The environment is written before the start, and the hash after it.
 */
#include "src/application/orchestration/actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/camlib/digest/digest.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/logger/logger.h"
#include "src/metrics/metrics.h"
#include "lib/platform/strings/strings.h"

namespace vexo::orchestration {

namespace fs = std::filesystem;
using manifest::InstallationAction;

namespace {

// Makes sure dir exists (mode 0777 when created). statMsg and mkdirMsg take the
// path and the cause.
errors::Result<void> ensureDir(const std::string& dir, std::string_view statMsg, std::string_view mkdirMsg) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return errors::Ok();
  // errno is copied at once, since later calls may overwrite it. ENOENT alone leads to creating
  // the folder; another cause, such as a denied permission, is returned as an error.
  int e = errno;
  if (e != ENOENT) return errors::Fail(Errorf(statMsg, dir, files::PathError("stat", dir, e)));
  if (auto r = files::MkdirAll(dir, 0777); !r) return errors::Fail(Errorf(mkdirMsg, dir, r.error()));
  return errors::Ok();
}

// Reads every regular file of dir whose name ends in suffix into a map keyed by
// the name without it. The folder is created when missing.
errors::Result<std::map<std::string, std::string>> readFolder(const std::string& dir, const std::string& suffix,
                                                              std::string_view statMsg, std::string_view mkdirMsg,
                                                              std::string_view listMsg, std::string_view readMsg) {
  std::map<std::string, std::string> out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return errors::Fail(Errorf(statMsg, dir, files::PathError("stat", dir, e)));
    if (auto r = files::MkdirAll(dir, 0777); !r) return errors::Fail(Errorf(mkdirMsg, dir, r.error()));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errors::Fail(Errorf(listMsg, errors::Error::New(ec.message())));
  for (const auto& entry : it) {
    std::error_code fec;
    // With the error_code overload an entry that can't be examined yields false, so it is skipped
    // instead of failing the whole read.
    if (!entry.is_regular_file(fec)) continue;
    std::string name = entry.path().filename().string();
    // The length test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix. With ".env", "vision.env" (10 characters) is compared from position
    // 6 and stored under "vision".
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    auto content = files::ReadFile(entry.path().string());
    // One unreadable file fails the whole read, and the entries gathered so far are dropped with
    // the local map.
    if (!content) return errors::Fail(Errorf(readMsg, name, content.error()));
    out[name.substr(0, name.size() - suffix.size())] = *content;
  }
  return out;
}

}  // namespace

std::string EnvironmentText(const manifest::App& app) {
  std::vector<std::string> entries = app.Environment;
  entries.push_back("K3K_VERSION=" + app.Version);
  // Sorting makes the text independent of the manifest's order, so reordered entries neither
  // rewrite the file nor change the hash. Entries {"B=2", "A=1"} with version "1.0" give
  // "A=1\nB=2\nK3K_VERSION=1.0\n". Duplicates are kept, and an app without entries still gets its
  // version line.
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& e : entries) text += e + "\n";
  return text;
}

std::unique_ptr<Action> newStandardAppAction(std::shared_ptr<Packages> pm) {
  return std::make_unique<standardAppAction>(std::move(pm));
}

std::unique_ptr<nativeAppAction> newNativeAppAction(std::string storagePath, std::shared_ptr<Packages> pm) {
  return std::make_unique<nativeAppAction>(std::move(storagePath), std::move(pm));
}

// Passes the result of the download on to LoadLocally; a failed download ends here with its error
// unchanged. Nothing is started, which is left to RestartCheck.
errors::Result<void> standardAppAction::Load(const Context& ctx, manifest::App app) {
  auto package = packageManager_->DownloadFile(ctx, app);
  if (!package) return errors::Fail(package.error());
  return packageManager_->LoadLocally(ctx, *package);
}

errors::Result<void> standardAppAction::RestartCheck(const Context& ctx, manifest::App app) {
  // The status is compared without regard to case, so "Running" and "running" both count. Any
  // other status of an installed app, an empty one included, leads to a start.
  if (!app.IsInstalled || strings::ToLower(app.Status) == "running") return errors::Ok();
  std::string reason = app.InstallationAction == InstallationAction::Update ? "update" : "died";
  // The attempt is counted before the call, and then either a failure or a restart under the same
  // name and reason, so the three counts can be compared.
  metrics::Global().RecordACAPRestartAttempt(app.Name, reason);
  if (auto r = packageManager_->Start(ctx, app.Name); !r) {
    metrics::Global().RecordACAPRestartFailure(app.Name, reason);
    return errors::Fail(Errorf("[standardAppAction.restartCheck] Failed to restart ACAP[%v] error: %w", app.Name,
                               r.error()));
  }
  metrics::Global().RecordACAPRestart(app.Name, reason);
  return errors::Ok();
}

// Neither read failure stops construction. A map left empty makes later checks take the cautious
// path: without a cached text the environment file is written again, and without a hash the app
// counts as changed and is started even if it is running.
nativeAppAction::nativeAppAction(std::string storagePath, std::shared_ptr<Packages> pm)
    : packageManager_(std::move(pm)), storagePath_(std::move(storagePath)) {
  if (auto r = initCurrentEnvs(); !r) {
    logger::Warn("failed to read current envs, will write on next change", {logger::Err(r.error())});
  }
  if (auto r = initLastHash(); !r) {
    logger::Warn("failed to read last hashes, will restart native apps", {logger::Err(r.error())});
  }
}

errors::Result<void> nativeAppAction::initCurrentEnvs() {
  auto m = readFolder(storagePath_ + "/env", ".env", "[nativeAppAction.initCurrentEnvs] Failed to stat %v: %w",
                      "[nativeAppAction.initCurrentEnvs] Failed to create directory %v: %w",
                      "[nativeAppAction.initCurrentEnvs] Error reading env directory: %w",
                      "[nativeAppAction.initCurrentEnvs] Error reading %s: %w");
  if (!m) return errors::Fail(m.error());
  // The map is replaced only after a complete read. Its keys are app names, because persistAppEnvs
  // names each file after its app.
  currentEnvVars_ = std::move(*m);
  return errors::Ok();
}

errors::Result<void> nativeAppAction::initLastHash() {
  auto m = readFolder(storagePath_ + "/lasthash", ".hash", "[nativeAppAction.initLastHash] Failed to stat %v: %w",
                      "[nativeAppAction.initLastHash] InitLastHash failed to create directory %v: %w",
                      "[nativeAppAction.initLastHash] Error reading hash directory: %w",
                      "[nativeAppAction.initLastHash] Error reading %s: %w");
  if (!m) return errors::Fail(m.error());
  lastStartedHash_ = std::move(*m);
  return errors::Ok();
}

errors::Result<void> nativeAppAction::Load(const Context& ctx, manifest::App app) {
  auto package = packageManager_->DownloadFile(ctx, app);
  if (!package) return errors::Fail(package.error());
  logger::Debug("preloading native acap", {logger::String("name", app.Name)});
  // The stop comes after the download, so a failed download leaves the old version running. A
  // failed stop is only logged, and the load goes ahead regardless.
  if (app.InstallationAction == InstallationAction::Update) {
    logger::Debug("version update detected, stopping acap before load");
    if (auto r = packageManager_->Stop(ctx, app.Name); !r) {
      logger::Warn("failed to stop acap before update", {logger::String("name", app.Name), logger::Err(r.error())});
    }
  }
  return packageManager_->LoadLocally(ctx, *package);
}

errors::Result<void> nativeAppAction::RestartCheck(const Context& ctx, manifest::App app) {
  // The environment is stored first so that the file is in place when the app starts; if that
  // fails, no start is tried. It is also written for an app that is not installed yet, which
  // restart then leaves alone.
  auto envs = persistAppEnvs(app);
  if (!envs) {
    return errors::Fail(
        Errorf("[nativeAppAction.RestartCheck] Error persisting app envs %v: %w", app.Name, envs.error()));
  }
  if (auto r = restart(ctx, app, *envs); !r) {
    return errors::Fail(Errorf("[nativeAppAction.RestartCheck] Error restarting %v: %w", app.Name, r.error()));
  }
  return errors::Ok();
}

// The file is written whole (temporary file, flush, rename), so a crash never
// leaves an app a half-written environment.
errors::Result<std::string> nativeAppAction::persistAppEnvs(const manifest::App& app) {
  std::string dir = storagePath_ + "/env";
  if (auto r = ensureDir(dir, "[nativeAppAction.persistAppEnvs] Error describing directory %v: %w",
                         "[nativeAppAction.persistAppEnvs] PersistAppEnvs failed to create directory %v: %w");
      !r) {
    return errors::Fail(r.error());
  }
  std::string text = EnvironmentText(app);
  // Compares with the text in memory, not with the file, and skips the flash write when they
  // match. The text is returned either way, since restart needs it for the hash.
  if (auto it = currentEnvVars_.find(app.Name); it != currentEnvVars_.end() && it->second == text) return text;
  std::string path = dir + "/" + app.Name + ".env";
  logger::Debug("writing app environment variables", {logger::String("path", path)});
  if (auto r = files::WriteFileAtomic(path, text, 0666); !r) {
    return errors::Fail(Errorf("[nativeAppAction.persistAppEnvs] Error writing file %v: %w", path, r.error()));
  }
  // Updated only once the file is written; after a failure the old entry stays, so the next check
  // writes again.
  currentEnvVars_[app.Name] = text;
  return text;
}

errors::Result<void> nativeAppAction::restart(const Context& ctx, const manifest::App& app, const std::string& envs) {
  if (!app.IsInstalled) return errors::Ok();
  std::string hash = digest::MD5Hex(envs);
  auto it = lastStartedHash_.find(app.Name);
  // An app with no stored hash counts as changed, so its first check after installation starts it
  // even if it already runs. The hash covers the version line too, so going from "1.0" to "1.1" is
  // a change with the same entries.
  bool changed = it == lastStartedHash_.end() || it->second != hash;
  if (strings::ToLower(app.Status) == "running" && !changed) return errors::Ok();

  logger::Info("restarting native app", {logger::String("name", app.Name),
                                         logger::String("reason", changed ? "env or version changed" : "app stopped")});
  // Update takes precedence: a new version also changes the hash but is counted as "update". An
  // app with no stored hash and another action is counted as "config_change", and "died" remains
  // for a stopped app whose hash still matches.
  std::string reason = app.InstallationAction == InstallationAction::Update ? "update"
                       : changed                                            ? "config_change"
                                                                            : "died";
  metrics::Global().RecordACAPRestartAttempt(app.Name, reason);
  if (auto r = packageManager_->Start(ctx, app.Name); !r) {
    metrics::Global().RecordACAPRestartFailure(app.Name, reason);
    return errors::Fail(
        Errorf("[nativeAppAction.restart] Failed to restart ACAP[%v] error: %w", app.Name, r.error()));
  }
  metrics::Global().RecordACAPRestart(app.Name, reason);
  // The hash is saved only after a successful start. If the start fails, the old hash stays and
  // the next check tries again, even if the app reports running by then.
  if (changed) {
    logger::Info("updating hash for app", {logger::String("name", app.Name)});
    if (auto r = saveLastStartedHash(app.Name, hash); !r) {
      return errors::Fail(
          Errorf("[nativeAppAction.restart] Failed to save last hash ACAP[%v] error: %w", app.Name, r.error()));
    }
  }
  return errors::Ok();
}

errors::Result<void> nativeAppAction::saveLastStartedHash(const std::string& name, const std::string& hash) {
  std::string dir = storagePath_ + "/lasthash";
  if (auto r = ensureDir(dir, "[nativeAppAction.saveLastStartedHash] Error describing directory %v: %w",
                         "[nativeAppAction.saveLastStartedHash] Failed to create directory %v: %w");
      !r) {
    return r;
  }
  std::string path = dir + "/" + name + ".hash";
  logger::Debug("saving last started hash", {logger::String("path", path)});
  if (auto r = files::WriteFileAtomic(path, hash, 0666); !r) {
    return errors::Fail(Errorf("[nativeAppAction.saveLastStartedHash] Error saving lasthash %s: %w", path, r.error()));
  }
  // Memory follows the file: if the write fails, the old hash stays here, the app still counts as
  // changed, and the next check starts it once more.
  lastStartedHash_[name] = hash;
  return errors::Ok();
}

}  // namespace vexo::orchestration
