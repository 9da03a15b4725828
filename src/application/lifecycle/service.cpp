// The service list. Start runs on the calling task (the main task, or the
// start-up task of the Channels stage); mu_ guards only which entries have
// started or stopped, never a service's own Start or Stop.
#include "src/application/lifecycle/service.h"

#include <stdexcept>

#include "lib/platform/task/pool.h"
#include "lib/platform/taskgroup/taskgroup.h"

namespace vexo::lifecycle {

ServiceList::~ServiceList() {
  card_.reset();
  diagnostics_.reset();
  localServer_.reset();
  while (!entries_.empty()) entries_.pop_back();
}

void ServiceList::Add(Stage stage, std::shared_ptr<LocalService> s, Closing closing) {
  if (!BeforeOnboarding(stage)) throw std::invalid_argument(s->Name() + ": a local service starts before onboarding");
  LocalService* local = s.get();
  add(stage, std::move(s), closing, local, nullptr);
}

void ServiceList::Add(Stage stage, std::shared_ptr<OnlineService> s, Closing closing) {
  if (BeforeOnboarding(stage)) throw std::invalid_argument(s->Name() + ": an online service starts once onboarded");
  OnlineService* online = s.get();
  add(stage, std::move(s), closing, nullptr, online);
}

void ServiceList::add(Stage stage, std::shared_ptr<Service> s, Closing closing, LocalService* local,
                      OnlineService* online) {
  std::lock_guard l(mu_);
  entries_.push_back({stage, closing, std::move(s)});
  local_.push_back(local);
  online_.push_back(online);
  started_.push_back(false);
}

void ServiceList::SetLocalServer(std::shared_ptr<LocalServer> s) {
  localServer_ = s;
  Add(Stage::Listening, std::move(s), Closing::First);
}

void ServiceList::SetDiagnostics(std::shared_ptr<DiagnosticsTunnels> d) {
  diagnostics_ = d;
  Add(Stage::Onboarding, std::move(d), Closing::Together);
}

void ServiceList::SetCard(std::shared_ptr<SDCard> c) {
  card_ = c;
  Add(Stage::Init, std::move(c));
}

Result<void> ServiceList::Start(Stage stage, const Local& l) {
  if (!BeforeOnboarding(stage)) {
    return errors::Fail(errors::Error::New("the services of a stage once onboarded start with the online values"));
  }
  return startEach(stage, [&](size_t i) { return local_[i]->Start(l); });
}

Result<void> ServiceList::Start(Stage stage, const Online& o) {
  if (BeforeOnboarding(stage)) return Start(stage, static_cast<const Local&>(o));
  return startEach(stage, [&](size_t i) { return online_[i]->Start(o); });
}

Result<void> ServiceList::startEach(Stage stage, const std::function<Result<void>(size_t)>& start) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].stage != stage) continue;
    if (auto r = start(i); !r) return r;
    std::lock_guard l(mu_);
    started_[i] = true;
  }
  return errors::Ok();
}

Error ServiceList::Stop(const Context& deadline, const std::function<void(const Error&)>& firstFailed,
                        const std::function<void()>& othersClosing) {
  // What was started and not stopped yet, each taken once.
  std::vector<Entry> running;
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!started_[i]) continue;
      started_[i] = false;
      running.push_back(entries_[i]);
    }
  }
  // 1. The services the context's end stops, newest first.
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    if (it->closing == Closing::WithContext) (void)it->service->Stop(deadline);
  }
  // 2. The first link (the local server).
  for (const Entry& e : running) {
    if (e.closing != Closing::First) continue;
    if (auto r = e.service->Stop(deadline); !r && firstFailed) firstFailed(r.error());
  }
  // 3. The other links, side by side: on a pool made for them alone, a worker
  // each, so that none waits for a busy worker or for another's close, and each
  // has what is left of the deadline.
  if (othersClosing) othersClosing();
  std::vector<std::shared_ptr<Service>> together;
  for (const Entry& e : running) {
    if (e.closing == Closing::Together) together.push_back(e.service);
  }
  if (together.empty()) return Error();
  auto pool = std::make_shared<task::Pool>(
      task::PoolOptions{.max_workers = static_cast<int>(together.size()), .name = "vexo-stop"});
  taskgroup::TaskGroup g(deadline, 0, pool);
  for (const auto& s : together) g.Go([s](const Context& c) { return s->Stop(c); });
  return errors::ErrOf(g.Wait());
}

}  // namespace vexo::lifecycle
