/*
 * Keeps named jobs in memory and lets several threads update and read them. The broker's lock
 * guards only the name map, and each job has a lock of its own, so updating one job does not hold
 * up lookups or other jobs. Readers get copies of the fields.
 */
#include "src/jobmonitor/job_monitor.h"

#include <mutex>

#include "lib/platform/format/format.h"

namespace vexo::jobmonitor {

void Job::SetStatus(const JobStatus& status) {
  // One clock reading serves all stamps of the call, so updatedAt_ equals startedAt_ right after
  // "Running".
  const Time now = std::chrono::system_clock::now();
  std::unique_lock lock(rwLock_);
  status_ = status;
  updatedAt_ = now;
  if (status == Running) {
    // A repeated "Running" moves the start forward and leaves finishedAt_ from an earlier run in
    // place.
    startedAt_ = now;
  } else if (status == Complete || status == Failed || status == Cancelled) {
    finishedAt_ = now;
  }
}

void Job::SetData(const std::string& data) {
  const Time now = std::chrono::system_clock::now();
  std::unique_lock lock(rwLock_);
  updatedAt_ = now;
  data_ = data;
}

void Job::SetProgress(int progress) {
  const Time now = std::chrono::system_clock::now();
  std::unique_lock lock(rwLock_);
  progress_ = progress;
  updatedAt_ = now;
}

JobStatus Job::Status() const {
  std::shared_lock lock(rwLock_);
  return status_;
}
std::string Job::Data() const {
  std::shared_lock lock(rwLock_);
  return data_;
}
int Job::Progress() const {
  std::shared_lock lock(rwLock_);
  return progress_;
}
Time Job::UpdatedAt() const {
  std::shared_lock lock(rwLock_);
  return updatedAt_;
}
Time Job::StartedAt() const {
  std::shared_lock lock(rwLock_);
  return startedAt_;
}
Time Job::FinishedAt() const {
  std::shared_lock lock(rwLock_);
  return finishedAt_;
}

errors::Result<void> Broker::AddJobOpts(const std::string& name, bool external) {
  // The exclusive lock covers both the check and the insert, so of two threads adding the same
  // name just one succeeds.
  std::unique_lock lock(jobRWLock_);
  if (jobs_.count(name) != 0) {
    return errors::Fail(errors::Error::New(Sprintf("job by name [%s] already exists", name)));
  }
  jobs_.emplace(name, std::make_shared<jobmonitor::Job>(name, external));
  return errors::Ok();
}

std::shared_ptr<Job> Broker::Job(const std::string& name) const {
  std::shared_lock lock(jobRWLock_);
  auto it = jobs_.find(name);
  // The shared pointer keeps the job usable after the map's lock is released.
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<std::string> Broker::Jobs() const {
  std::shared_lock lock(jobRWLock_);
  std::vector<std::string> names;
  names.reserve(jobs_.size());
  for (const auto& [name, job] : jobs_) names.push_back(name);
  return names;
}

std::shared_ptr<Broker> NewBroker() { return std::make_shared<Broker>(); }

}  // namespace vexo::jobmonitor
