// The app checker: each check lists the camera's applications, decides for every
// app whether to leave, update, install or remove it, holds back other changes
// while the agent's own update is pending, carries the decisions out one app at a
// time and then checks whether each app has to be started.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/logging/repeat.h"
#include "src/application/orchestration/actions.h"
#include "src/infrastructure/manifest/app.h"
#include "src/jobmonitor/job_monitor.h"

namespace vexo::orchestration {

inline constexpr const char* kSelfPackageName = "vexo_edge_poc";
// Consecutive checks that apply a pending own update alone.
inline constexpr int kMaxIsolatedSelfUpdates = 3;

// A job's data text for a while: notes the job's text, sets text, and sets the
// noted text back when it goes, on every way out (a failure, a throw). Nothing
// without a job.
class JobNote {
 public:
  JobNote(std::shared_ptr<jobmonitor::Job> job, const std::string& text);
  ~JobNote();
  JobNote(const JobNote&) = delete;
  JobNote& operator=(const JobNote&) = delete;

 private:
  std::shared_ptr<jobmonitor::Job> job_;
  std::string noted_;
};

// Split on "."; "*" matches any one part; any other difference is an update.
manifest::InstallationAction determineActionFromVersion(const std::string& wanted, const std::string& installed);

class AppChecker {
 public:
  AppChecker(std::shared_ptr<Packages> pm, std::unique_ptr<Action> standard, std::unique_ptr<Action> native);

  // One check, every step of it under ctx (the pass's).
  errors::Result<void> Check(const Context& ctx, const std::vector<manifest::App>& wanted,
                             std::shared_ptr<jobmonitor::Job> job);

  int SelfUpdateAttempts() const { return selfUpdateAttempts_; }

  // The decided entries and whether any installs or updates (exposed for tests).
  static std::vector<manifest::App> determineInstallationActions(const std::vector<manifest::App>& listed,
                                                                  const std::vector<manifest::App>& wanted,
                                                                  bool& needsInstall);

 private:
  std::vector<manifest::App> isolateSelfUpdate(std::vector<manifest::App> entries, bool& needsInstall);
  errors::Result<void> applyOrchestrationActions(const Context& ctx, std::vector<manifest::App>& entries);
  errors::Result<void> installationCheck(const Context& ctx, manifest::App& app);
  errors::Result<void> restartCheck(const Context& ctx, const manifest::App& app);

  std::shared_ptr<Packages> packageManager_;
  std::unique_ptr<Action> standardAppAction_;
  std::unique_ptr<Action> nativeAppAction_;
  int selfUpdateAttempts_ = 0;
  // The per-app failure lines of a check.
  logging::RepeatLimiter failureLines_;
};

// The checker with the standard action and the native action storing under
// <flashLocation>/orchestration.
std::unique_ptr<AppChecker> newAppChecker(std::shared_ptr<Packages> pm, const std::string& flashLocation);

bool shouldRestartApp(const manifest::App& app);

}  // namespace vexo::orchestration
