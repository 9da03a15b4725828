/*
 * Turns the camera's app list and the manifest's wanted list into one list of entries, each
 * carrying an action, and works through it. Check drives the order: list, decide, isolate a
 * pending own update, then apply the action and the restart check entry by entry. The action
 * updates the entry in place, so the restart check after it sees whether the app is now installed.
 * The own-update count and the failure-line limiter carry over from one check to the next.
 */
#include "src/application/orchestration/app_checker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "lib/platform/format/format.h"
#include "src/logger/logger.h"
#include "lib/platform/strings/strings.h"

namespace vexo::orchestration {

using manifest::App;
using manifest::InstallationAction;

namespace {

// Empty parts are kept: "" gives one empty part and "1..2" gives three, so the part count is
// always the number of dots plus one.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Names here must be lower case, because shouldRestartApp lowers the app's name before looking it
// up.
const std::set<std::string>& restartableApps() {
  static const std::set<std::string> apps{"objectanalytics"};
  return apps;
}

}  // namespace

// Parts are compared as text, with no notion of older or newer: wanted "1.0" over installed "2.0"
// is an Update too, and so is "01.2" over "1.2". The part counts must agree first, so "1.*" does
// not cover "1.2.3".
InstallationAction determineActionFromVersion(const std::string& wanted, const std::string& installed) {
  auto w = split(wanted);
  auto i = split(installed);
  if (w.size() != i.size()) return InstallationAction::Update;
  for (size_t k = 0; k < w.size(); ++k) {
    if (w[k] == "*") continue;
    if (w[k] != i[k]) return InstallationAction::Update;
  }
  return InstallationAction::None;
}

bool shouldRestartApp(const App& app) {
  if (app.IsInternalApp()) return true;
  if (app.IsAllowedThirdPartyVendorApp()) return restartableApps().count(strings::ToLower(app.Name)) > 0;
  return false;
}

JobNote::JobNote(std::shared_ptr<jobmonitor::Job> job, const std::string& text) : job_(std::move(job)) {
  if (!job_) return;
  // The old text has to be read before the new one is set, or the destructor would put back the
  // wrong one.
  noted_ = job_->Data();
  job_->SetData(text);
}

JobNote::~JobNote() {
  if (job_) job_->SetData(noted_);
}

AppChecker::AppChecker(std::shared_ptr<Packages> pm, std::unique_ptr<Action> standard,
                       std::unique_ptr<Action> native)
    : packageManager_(std::move(pm)),
      standardAppAction_(std::move(standard)),
      nativeAppAction_(std::move(native)) {}

std::unique_ptr<AppChecker> newAppChecker(std::shared_ptr<Packages> pm, const std::string& flashLocation) {
  auto standard = newStandardAppAction(pm);
  auto native = newNativeAppAction(flashLocation + "/orchestration", pm);
  return std::make_unique<AppChecker>(pm, std::move(standard), std::move(native));
}

std::vector<App> AppChecker::determineInstallationActions(const std::vector<App>& listed,
                                                          const std::vector<App>& wanted, bool& needsInstall) {
  std::map<std::string, const App*> wantedByName;
  // The map points into wanted, which must stay unchanged while it is used. If a name occurs
  // twice, the last one wins.
  for (const auto& w : wanted) wantedByName[w.Name] = &w;
  std::set<std::string> listedNames;
  std::vector<App> entries;
  for (const auto& l : listed) {
    listedNames.insert(l.Name);
    App e;
    e.Name = l.Name;
    e.Version = l.Version;
    e.Status = l.Status;
    e.Vendor = l.Vendor;
    auto it = wantedByName.find(l.Name);
    const App* w = it == wantedByName.end() ? nullptr : it->second;
    if (w) {
      // A wanted app that cannot be downloaded stays at its installed version, but being wanted
      // also keeps it from being removed.
      e.InstallationAction = w->Downloadable() ? determineActionFromVersion(w->Version, l.Version)
                                               : InstallationAction::None;
    } else if (l.Name == kSelfPackageName || l.IsAllowedThirdPartyVendorApp()) {
      e.InstallationAction = InstallationAction::None;
    } else {
      e.InstallationAction = InstallationAction::Remove;
    }
    std::string wantedVersion = w ? w->Version : "";
    // An exact wanted version replaces the listed one, so later steps work with the target: listed
    // "1.0" and wanted "2.0" gives "2.0". With a wildcard the listed version stays: "2.*" over
    // "2.0" keeps "2.0". An app nobody wants ends with an empty version.
    if (wantedVersion.find('*') == std::string::npos) e.Version = wantedVersion;
    e.IsInstalled = true;
    entries.push_back(std::move(e));
  }
  for (const auto& w : wanted) {
    // A wanted app that is neither listed nor downloadable gets no entry at all, so this check
    // does nothing for it.
    if (listedNames.count(w.Name) || !w.Downloadable()) continue;
    App e = w;
    e.InstallationAction = InstallationAction::Install;
    e.IsInstalled = false;
    entries.push_back(std::move(e));
  }
  needsInstall = false;
  for (auto& e : entries) {
    if (e.InstallationAction == InstallationAction::Update || e.InstallationAction == InstallationAction::Install) {
      needsInstall = true;
    }
    // fillExtraInfo
    if (auto it = wantedByName.find(e.Name); it != wantedByName.end()) {
      // Listed entries were built from the camera's report alone. These manifest values are needed
      // later: RestartOnEnvChange picks the native or the standard action, and the other two feed
      // it.
      e.RestartOnEnvChange = it->second->RestartOnEnvChange;
      e.Environment = it->second->Environment;
      e.PullAddress = it->second->PullAddress;
    }
  }
  return entries;
}

std::vector<App> AppChecker::isolateSelfUpdate(std::vector<App> entries, bool& needsInstall) {
  // Only an Update of the agent counts as pending; an Install entry for it does not start
  // isolation.
  bool pending = std::any_of(entries.begin(), entries.end(), [](const App& a) {
    return a.Name == kSelfPackageName && a.InstallationAction == InstallationAction::Update;
  });
  if (!pending) {
    selfUpdateAttempts_ = 0;
    return entries;
  }
  std::vector<App> others;
  std::vector<App> self;
  std::vector<std::string> deferred;
  for (auto& e : entries) {
    if (e.Name == kSelfPackageName) {
      self.push_back(std::move(e));
    } else {
      others.push_back(std::move(e));
    }
  }
  std::vector<App> out;
  // The count is tested before it is raised. With a limit of 3, checks one to three isolate the
  // update, and the fourth finds 3 and lets the others through. It then stays at 3 until a check
  // finds no own update pending.
  if (selfUpdateAttempts_ < kMaxIsolatedSelfUpdates) {
    ++selfUpdateAttempts_;
    for (auto& e : others) {
      // Entries with nothing to install or remove stay in, so that those apps still get their
      // restart check.
      if (e.InstallationAction == InstallationAction::None) {
        out.push_back(std::move(e));
      } else {
        // Deferred entries are dropped, not queued. The next check decides them afresh from a new
        // listing.
        deferred.push_back(e.Name);
      }
    }
    logger::Info("VexO update pending; deferring peer installs until after VexO restarts",
                 {logger::Strings("deferred_installs", deferred), logger::Int("attempt", selfUpdateAttempts_)});
    needsInstall = true;
  } else {
    logger::Warn("VexO update still pending after repeated isolated attempts; updating other apps alongside it",
                 {logger::Int("attempts", selfUpdateAttempts_)});
    out = std::move(others);
  }
  // The agent's own entry goes last in both branches, so the work on the other apps comes before
  // its own package is loaded.
  for (auto& s : self) out.push_back(std::move(s));
  return out;
}

errors::Result<void> AppChecker::Check(const Context& ctx, const std::vector<App>& wanted,
                                       std::shared_ptr<jobmonitor::Job> job) {
  logger::Debug("running app check");
  struct Done {
    ~Done() { logger::Debug("app check completed"); }
  } done;

  logger::Debug("listing apps");
  auto [listCtx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(60));
  auto listed = packageManager_->ListApps(listCtx);
  cancel();
  // Stop here on a failed listing: treating it as an empty one would make every downloadable
  // wanted app look missing and due for install.
  if (!listed) {
    logger::Debug("listing apps completed", {logger::Err(listed.error())});
    return errors::Fail(listed.error());
  }
  std::vector<std::string> names;
  for (const auto& a : *listed) names.push_back(a.Name);
  logger::Debug("listing apps completed", {logger::Strings("apps", names)});

  bool needsInstall = false;
  auto entries = determineInstallationActions(*listed, wanted, needsInstall);
  entries = isolateSelfUpdate(std::move(entries), needsInstall);

  // The note must be a named local, so that it lasts through the call below and the job's text is
  // restored only afterwards. Without installs or updates it gets no job and leaves the text
  // alone.
  JobNote installing(needsInstall ? std::move(job) : nullptr, "Installing Apps");
  return applyOrchestrationActions(ctx, entries);
}

errors::Result<void> AppChecker::applyOrchestrationActions(const Context& ctx, std::vector<App>& entries) {
  std::vector<errors::Error> failures;
  // Many apps failing alike (one package host down) give one line and a count per
  // check; the check's own warning carries every failure.
  struct FlushAtEnd {
    logging::RepeatLimiter& l;
    // The limiter outlives the check, so a failure already reported in an earlier check may show
    // up only in the count written here.
    ~FlushAtEnd() { l.Flush(); }
  } flush{failureLines_};
  for (auto& e : entries) {
    logger::Debug("applying orchestration actions", {logger::String("name", e.Name)});
    if (auto r = installationCheck(ctx, e); !r) {
      failureLines_.Error(logger::Get(), "app installation failed", "",
                          {logger::String("name", e.Name), logger::Err(r.error())});
      failures.push_back(Errorf("installation failed for %s: %w", e.Name, r.error()));
    }
    // Runs even when the action above failed: an app whose update was refused may still be
    // installed but stopped, and has to be started. One app's failure does not keep the next from
    // its turn either.
    if (auto r = restartCheck(ctx, e); !r) {
      failureLines_.Error(logger::Get(), "app restart check failed", "",
                          {logger::String("name", e.Name), logger::Err(r.error())});
      failures.push_back(Errorf("restart check failed for %s: %w", e.Name, r.error()));
    }
    logger::Debug("orchestration actions applied", {logger::String("name", e.Name)});
  }
  if (failures.empty()) return errors::Ok();
  return errors::Fail(errors::Error::Join(std::move(failures)));
}

errors::Result<void> AppChecker::installationCheck(const Context& check, App& app) {
  struct Done {
    const std::string& name;
    ~Done() { logger::Debug("installation check completed", {logger::String("name", name)}); }
  } done{app.Name};
  // The limit is per app and derived from the check's context, so it ends early when the check's
  // context ends.
  auto [ctx, cancel] = context::WithTimeout(check, std::chrono::hours(6));
  struct Cancel {
    context::CancelFunc& f;
    ~Cancel() { f(); }
  } c{cancel};

  switch (app.InstallationAction) {
    case InstallationAction::None:
      return errors::Ok();
    case InstallationAction::Update:
    case InstallationAction::Install: {
      bool update = app.InstallationAction == InstallationAction::Update;
      logger::Info(update ? "updating app" : "installing app",
                   {logger::String("name", app.Name), logger::String("version", app.Version)});
      // restartCheck chooses by the same flag; keep the two in step so one action handles both the
      // load and the restart of an app.
      if (app.RestartOnEnvChange) {
        if (auto r = nativeAppAction_->Load(ctx, app); !r) {
          return errors::Fail(errors::Error::New(
              Sprintf("[load] Failed to load native-service %v: %v", app.PullAddress, r.error().Text())));
        }
      } else if (auto r = standardAppAction_->Load(ctx, app); !r) {
        return errors::Fail(
            errors::Error::New(Sprintf("[load] Failed to load service %v: %v", app.PullAddress, r.error().Text())));
      }
      // Set only after a successful load. A failed update keeps the true it got from the listing,
      // and a failed install keeps false.
      app.IsInstalled = true;
      logger::Info("app installed", {logger::String("name", app.Name), logger::String("version", app.Version)});
      return errors::Ok();
    }
    case InstallationAction::Remove: {
      logger::Info("removing app", {logger::String("name", app.Name)});
      if (auto r = packageManager_->Remove(ctx, app.Name); !r) {
        return errors::Fail(
            errors::Error::New(Sprintf("[load] Failed to remove service %v: %v", app.Name, r.error().Text())));
      }
      app.IsInstalled = false;
      logger::Info("app removed", {logger::String("name", app.Name)});
      return errors::Ok();
    }
  }
  // Every case above returns, so only a value outside them gets here, and it is treated like None.
  return errors::Ok();
}

errors::Result<void> AppChecker::restartCheck(const Context& check, const App& app) {
  struct Done {
    const std::string& name;
    ~Done() { logger::Debug("restart check completed", {logger::String("name", name)}); }
  } done{app.Name};
  // For a new install the vendor comes from the manifest entry, not from the camera. If it is not
  // set there, the app is passed over now and started by the next check, once it is listed with
  // its vendor.
  if (!shouldRestartApp(app)) return errors::Ok();
  auto [ctx, cancel] = context::WithTimeout(check, std::chrono::minutes(5));
  auto r = app.RestartOnEnvChange ? nativeAppAction_->RestartCheck(ctx, app) : standardAppAction_->RestartCheck(ctx, app);
  cancel();
  return r;
}

}  // namespace vexo::orchestration
