// How the app checker puts one app on the camera and keeps it started. The
// standard action only downloads, uploads and starts stopped apps. The native
// action also hands each app its environment as a file on flash and starts the
// app again whenever that environment (or its version) changes, remembering the
// hash of the environment it was last started with.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/acap/package_manager.h"
#include "src/infrastructure/manifest/app.h"

namespace vexo::orchestration {

// The camera's application manager as the orchestration uses it: the interface
// that the camera's package manager (acap::PackageManager) implements, and a
// double in tests.
using acap::Packages;

class Action {
 public:
  virtual ~Action() = default;
  virtual errors::Result<void> Load(const Context& ctx, manifest::App app) = 0;
  virtual errors::Result<void> RestartCheck(const Context& ctx, manifest::App app) = 0;
};

class standardAppAction : public Action {
 public:
  explicit standardAppAction(std::shared_ptr<Packages> pm) : packageManager_(std::move(pm)) {}
  errors::Result<void> Load(const Context& ctx, manifest::App app) override;
  errors::Result<void> RestartCheck(const Context& ctx, manifest::App app) override;

 private:
  std::shared_ptr<Packages> packageManager_;
};

class nativeAppAction : public Action {
 public:
  nativeAppAction(std::string storagePath, std::shared_ptr<Packages> pm);
  errors::Result<void> Load(const Context& ctx, manifest::App app) override;
  errors::Result<void> RestartCheck(const Context& ctx, manifest::App app) override;

 private:
  errors::Result<std::string> persistAppEnvs(const manifest::App& app);
  errors::Result<void> restart(const Context& ctx, const manifest::App& app, const std::string& envs);
  errors::Result<void> saveLastStartedHash(const std::string& name, const std::string& hash);
  errors::Result<void> initCurrentEnvs();
  errors::Result<void> initLastHash();

  std::shared_ptr<Packages> packageManager_;
  std::map<std::string, std::string> currentEnvVars_;
  std::map<std::string, std::string> lastStartedHash_;
  std::string storagePath_;
};

std::unique_ptr<Action> newStandardAppAction(std::shared_ptr<Packages> pm);
std::unique_ptr<nativeAppAction> newNativeAppAction(std::string storagePath, std::shared_ptr<Packages> pm);

// The environment text of an app: its entries and "K3K_VERSION=<version>", sorted,
// each line ended by "\n".
std::string EnvironmentText(const manifest::App& app);

}  // namespace vexo::orchestration
