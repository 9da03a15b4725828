// An in-memory registry of named long-running jobs, each with a status word, a
// free text, a progress number and time stamps, for the local status API.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::jobmonitor {

using JobStatus = std::string;
inline const JobStatus Pending = "Pending";
inline const JobStatus Running = "Running";
inline const JobStatus Complete = "Complete";
inline const JobStatus Failed = "Failed";
inline const JobStatus Cancelled = "Cancelled";

using Time = std::chrono::system_clock::time_point;
// The zero time stands for "not yet".
inline constexpr Time ZeroTime{};

class Job {
 public:
  Job(std::string name, bool external) : name_(std::move(name)), external_(external) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string& Name() const { return name_; }
  bool External() const { return external_; }

  // Any word is accepted; "Running" also stamps startedAt, "Complete", "Failed"
  // and "Cancelled" stamp finishedAt. Every call stamps updatedAt.
  void SetStatus(const JobStatus& status);
  void SetData(const std::string& data);
  void SetProgress(int progress);

  JobStatus Status() const;
  std::string Data() const;
  int Progress() const;
  Time UpdatedAt() const;
  Time StartedAt() const;
  Time FinishedAt() const;

 private:
  const std::string name_;
  const bool external_;
  mutable std::shared_mutex rwLock_;
  JobStatus status_ = Pending;
  std::string data_;
  int progress_ = 0;
  Time updatedAt_{};
  Time startedAt_{};
  Time finishedAt_{};
};

class Broker {
 public:
  // "job by name [%s] already exists" when the name is taken; the present job
  // stays as it is.
  errors::Result<void> AddJobOpts(const std::string& name, bool external);
  // AddJobOpts with the external flag set.
  errors::Result<void> AddJob(const std::string& name) { return AddJobOpts(name, true); }
  // The job, or null when the name is not registered.
  std::shared_ptr<jobmonitor::Job> Job(const std::string& name) const;
  // The names of all jobs, in no fixed order.
  std::vector<std::string> Jobs() const;

 private:
  std::map<std::string, std::shared_ptr<jobmonitor::Job>> jobs_;
  mutable std::shared_mutex jobRWLock_;
};

std::shared_ptr<Broker> NewBroker();

}  // namespace vexo::jobmonitor
