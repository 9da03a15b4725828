// The camera double's disk API: one SD card ("SD_DISK") whose state tests script
// (status, file system, encryption, sizes in kilobytes), the encryption call,
// and mount, unmount and format as jobs that take a few polls of job.cgi before
// they finish and change the card.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

// What list.cgi reports, attribute by attribute, copied as they are.
struct DiskState {
  std::string status = "OK";
  std::string filesystem = "vfat";
  std::string encryptionenabled = "false";
  std::string diskencrypted = "false";
  int64_t totalsize = 31250000;  // kilobytes
  int64_t freesize = 31000000;   // kilobytes
  std::string cleanuplevel = "90";
  std::string cleanupmaxage = "0";
  std::string cleanuppolicy = "fifo";
  std::string locked = "no";
  std::string full = "no";
  std::string readonly = "no";
  std::string group = "S0";
  std::string requiredfilesystem = "none";
  // The count written in "numberofdisks", and how many "disk" elements follow.
  int numberofdisks = 1;
  int diskElements = 1;
};

// How a camera job runs: `polls` answers of job.cgi below 100 (each with the
// result "OK"), then progress 100 with `finalResult`. The card changes only when
// the final result is "OK". A `failAtPoll` of n > 0 answers the n-th poll with
// progress `failProgress` and result `failResult` instead.
struct JobScript {
  int polls = 2;
  std::string finalResult = "OK";
  int failAtPoll = 0;
  std::string failProgress = "40";
  std::string failResult = "error";
};

class CameraDisks {
 public:
  // The operation names used in Operations(), FailWith() and Script().
  static constexpr const char* kList = "list";
  static constexpr const char* kEncrypt = "encrypt";
  static constexpr const char* kUnmount = "unmount";
  static constexpr const char* kMount = "mount";
  static constexpr const char* kFormat = "format";
  static constexpr const char* kJob = "job";
  static constexpr const char* kMaxAge = "maxage";

  // Installs the disk routes on the camera (authenticated, as the camera does).
  explicit CameraDisks(CameraDouble& camera, DiskState initial = {});

  DiskState State() const;
  void SetState(DiskState s);
  void Update(const std::function<void(DiskState&)>& change);

  // The disk operations in the order they arrived, with their arguments:
  // "unmount", "encrypt", "format ext4", "mount", "maxage 30". Job polls and
  // listings are not recorded; failed requests are.
  std::vector<std::string> Operations() const;
  // The passphrase of the last encryption call ("" before one).
  std::string LastPassphrase() const;

  // Every request of the operation gets this answer until cleared; the card stays.
  void FailWith(const std::string& op, Answer answer);
  void ClearFailure(const std::string& op);
  // The encryption call answers with an "Error" element.
  void RejectEncryption(std::string code, std::string description);
  // The encryption call is carried out (encryption turns on) and then answered
  // with this instead (a 500, say), until ClearFailure(kEncrypt).
  void EncryptAndAnswer(Answer answer);
  // Runs when an encryption call arrives, before it is answered.
  void OnEncrypt(std::function<void(const std::string& passphrase)> hook);
  // Runs at each listing once its answer is made (the card as the agent is told
  // it is), before it is sent; the hook may change the state for later calls.
  void OnList(std::function<void()> hook);
  // How the jobs of mount, unmount or format run from now on.
  void Script(const std::string& op, JobScript script);

 private:
  struct Job {
    std::string id;
    std::string action;  // "mount", "unmount", "format"
    std::string filesystem;
    JobScript script;
    int polls = 0;
    bool applied = false;
  };
  void Install(CameraDouble& camera);
  void Record(std::string op);
  std::optional<Answer> Failure(const std::string& op) const;
  Answer StartJob(const std::string& action, const std::string& filesystem);
  Answer PollJob(const std::string& id);
  void Apply(const Job& job);  // under mu_
  std::string ListXML() const;   // under mu_

  mutable std::mutex mu_;
  DiskState state_;
  std::vector<std::string> ops_;
  std::string passphrase_;
  std::map<std::string, Answer> failures_;
  std::optional<std::pair<std::string, std::string>> rejection_;
  std::optional<Answer> encrypt_answer_;  // after the encryption was carried out
  std::function<void(const std::string&)> onEncrypt_;
  std::function<void()> onList_;
  std::map<std::string, JobScript> scripts_;
  std::map<std::string, Job> jobs_;
  int nextJob_ = 1;
};

}  // namespace vexo::fakes
