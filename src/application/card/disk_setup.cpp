/*
 * Makes the camera's SD card usable by driving the camera's disk jobs, and hands this to the card
 * logic as a storage object. A set-up reads the disk's state, leaves an encrypted ext4 card alone,
 * and otherwise unmounts the card, applies a passphrase if encryption is off, formats it and
 * mounts it again. Mount, unmount and format share one path: send the request, take the job ID
 * from its XML answer, then poll that ID until the job ends. Progress and status go to a job
 * broker under fixed job names, so repeated set-ups report on the same entries. The long waits
 * take a context and end with an error once it ends.
 */
#include "src/application/card/disk_setup.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "src/interface/options/options.h"
#include "lib/platform/logging/json_field.h"
#include "src/application/card/folder.h"
#include "src/infrastructure/sd/card_slot.h"
#include "src/logger/logger.h"
#include "src/infrastructure/utils/file_checks.h"
#include "lib/platform/strings/strings.h"
#include "lib/platform/xml/xml.h"

namespace vexo::card {

namespace {

namespace opt = interface_options;
// The disk ID sent with each disk request here, whether it starts a job, polls one or sets the
// retention.
constexpr const char* kSDDisk = "SD_DISK";

// The XML answer of the disk job requests: <root><job .../></root>.
struct deviceJobs {
  std::string Xsi;
  std::string NoNamespaceSchemaLocation;
  struct {
    std::string Action;
    std::string Diskid;
    std::string Result;
    std::string Progress;
    // The link between starting and polling: this is the one value of the start answer that the
    // wait uses. The result and progress it judges come from later polls.
    std::string Jobid;
  } Job;

  // Compared as text, so just the exact string "100" counts as finished; "99" does not.
  bool done() const { return Job.Progress == "100"; }
  bool ok() const { return strings::ToLower(Job.Result) == "ok"; }
  // A result that is there and is not "ok" (an absent one says nothing).
  bool failed() const { return !Job.Result.empty() && !ok(); }

  errors::Result<void> waitForCompletion(const Context& ctx, devicerequester::Requester& deviceRequester,
                                         const std::string& jobName, jobmonitor::Broker& broker,
                                         const DiskTimings& timings) const;
};

// Checks the root's local name, so a namespace prefix on it does no harm. The fields are gathered
// in a local value and moved to the output at the end, so a wrong root leaves the caller's struct
// untouched. An answer without a job element is not an error: its job fields stay empty.
errors::Result<void> DecodeDeviceJobs(const pugi::xml_node& root, deviceJobs* out) {
  if (xml::LocalName(root.name()) != "root") {
    return errors::Fail(errors::Error::New(Sprintf("expected element type <root> but have <%s>", root.name())));
  }
  deviceJobs d;
  d.Xsi = xml::Attr(root, "xsi");
  d.NoNamespaceSchemaLocation = xml::Attr(root, "noNamespaceSchemaLocation");
  for (const pugi::xml_node& c : root.children()) {
    if (c.type() != pugi::node_element || xml::LocalName(c.name()) != "job") continue;
    d.Job.Action = xml::Attr(c, "action");
    d.Job.Diskid = xml::Attr(c, "diskid");
    d.Job.Result = xml::Attr(c, "result");
    d.Job.Progress = xml::Attr(c, "progress");
    d.Job.Jobid = xml::Attr(c, "jobid");
    // The first job element is the one taken; later ones are not read.
    break;
  }
  *out = std::move(d);
  return errors::Ok();
}

// The returned target keeps the raw pointer, so the struct must outlive the request that decodes
// into it. Callers here pass a local and make the request in the same scope.
devicerequester::Target JobsTarget(deviceJobs* out) {
  return devicerequester::Target::XML(
      [out](const pugi::xml_node& root) -> errors::Result<void> { return DecodeDeviceJobs(root, out); });
}

// The context's error when it ends before the pause is over.
errors::Result<void> sleep(const Context& ctx, context::Clock::duration d) {
  // WaitFor returns true when the context ended during the wait and false when the full pause went
  // by.
  if (ctx.WaitFor(d)) return errors::Fail(ctx.Err());
  return errors::Ok();
}

std::shared_ptr<jobmonitor::Job> FindJob(jobmonitor::Broker& broker, const std::string& name) {
  auto job = broker.Job(name);
  // Only a broker that drops jobs could get here; keep the work going with a
  // job nobody sees.
  return job ? job : std::make_shared<jobmonitor::Job>(name, true);
}

// Goes on with the job of that name when an earlier set-up registered it (a
// card set up again: nothing is wrong, so nothing is said), else adds it. An add
// that fails can only meet a job another task added just now: that one is taken.
std::shared_ptr<jobmonitor::Job> TakeJob(jobmonitor::Broker& broker, const std::string& name) {
  if (auto job = broker.Job(name)) return job;
  (void)broker.AddJob(name);
  return FindJob(broker, name);
}

// Reads the whole text as a decimal integer, for display in the job broker. Text that is empty,
// too large for an int or followed by other characters gives 0: "42" gives 42, while "42%" gives
// 0. Whether a job is finished is decided from the text itself, not from this number.
int ProgressNumber(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Asks once for the state of one job; the repetition is in waitForCompletion. A request or
// decoding error is returned with the job ID in its text.
errors::Result<deviceJobs> getJob(const Context& ctx, devicerequester::Requester& deviceRequester,
                                  const std::string& jobID) {
  deviceJobs out;
  devicerequester::Reply reply =
      deviceRequester.Request(ctx, vapix::kDiskJob.Method, deviceRequester.URL({std::string(vapix::kDiskJob.Path)}),
                              std::nullopt, JobsTarget(&out), {opt::Query("jobid", jobID), opt::Query("diskid", kSDDisk)});
  if (reply.Err) return errors::Fail(Errorf("failed to query disk job %s: %w", jobID, reply.Err));
  return out;
}

// Polls at once, then after each pause, until the job ends, the request fails or the context ends.
// There is no limit on the number of polls, so the context is what bounds a job that stays below
// 100. The object itself is the start answer and supplies the job ID; each verdict comes from a
// fresh answer.
errors::Result<void> deviceJobs::waitForCompletion(const Context& ctx, devicerequester::Requester& deviceRequester,
                                                   const std::string& jobName, jobmonitor::Broker& broker,
                                                   const DiskTimings& timings) const {
  auto job = FindJob(broker, jobName);
  job->SetStatus(jobmonitor::Running);
  for (;;) {
    auto polled = getJob(ctx, deviceRequester, Job.Jobid);
    if (!polled) return errors::Fail(Errorf("failed to track job ID %w", polled.error()));
    logger::Debug("waiting for job to complete", {logger::String("jobName", jobName),
                                                  logger::String("jobId", Job.Jobid),
                                                  logger::String("progress", polled->Job.Progress)});
    job->SetProgress(ProgressNumber(polled->Job.Progress));
    // A finished job counts only when its result does not say otherwise.
    if (polled->done() && !polled->failed()) {
      job->SetStatus(jobmonitor::Complete);
      return errors::Ok();
    }
    // Reached by a finished job with a bad result, or an unfinished one whose result is not "ok".
    // Progress "40" with result "OK" therefore waits on, "40" with an empty result fails, and
    // "100" with an empty result has already been accepted above.
    if (polled->done() || !polled->ok()) {
      job->SetStatus(jobmonitor::Failed);
      return errors::Fail(errors::Error::New("job failed"));
    }
    if (auto r = sleep(ctx, timings.jobPoll); !r) {
      return errors::Fail(Errorf("failed to track job ID %w", r.error()));
    }
  }
}

// Selects the error text used when the start request itself fails. Failures during the wait share
// one text for all three kinds.
enum class StartErr { Mount, Unmount, Format };

// The common path of mount, unmount and format: start the job on the camera, then block until it
// is over. Success means the job has finished, not merely that the camera accepted it, which lets
// a set-up run its steps one after another.
errors::Result<void> RunDiskJob(const Context& ctx, devicerequester::Requester& deviceRequester,
                                jobmonitor::Broker& broker, const DiskTimings& timings, const std::string& jobName,
                                const vapix::Operation& op, devicerequester::RequestOptions query, StartErr kind) {
  // Taken before the request, so that a refused start can be marked as failed in the broker. The
  // wait looks the job up again by the same name.
  auto job = TakeJob(broker, jobName);
  deviceJobs started;
  devicerequester::Reply reply = deviceRequester.Request(ctx, op.Method, deviceRequester.URL({std::string(op.Path)}),
                                                         std::nullopt, JobsTarget(&started), query);
  if (reply.Err) {
    job->SetStatus(jobmonitor::Failed);
    switch (kind) {
      case StartErr::Mount: return errors::Fail(Errorf("failed to mount disk - %v", reply.Err));
      case StartErr::Format: return errors::Fail(Errorf("failed to format disk - %v", reply.Err));
      case StartErr::Unmount: return errors::Fail(Errorf("unmount request failed - %w", reply.Err));
    }
  }
  if (auto r = started.waitForCompletion(ctx, deviceRequester, jobName, broker, timings); !r) {
    return errors::Fail(Errorf("failed to wait for job completion - %w", r.error()));
  }
  return errors::Ok();
}

// The disk state as a log field. The ordered JSON type keeps the keys in the order written here
// instead of sorting them.
nlohmann::ordered_json DiskInfoField(const sd::SDDiskInfo& i) {
  return {{"TotalSize", i.TotalSize},
          {"FreeSize", i.FreeSize},
          {"CleanupLevel", i.CleanupLevel},
          {"CleanupMaxAge", i.CleanupMaxAge},
          {"CleanupPolicy", i.CleanupPolicy},
          {"Locked", i.Locked},
          {"Full", i.Full},
          {"Readonly", i.Readonly},
          {"Status", i.Status},
          {"Filesystem", i.Filesystem},
          {"Group", i.Group},
          {"RequiredFileSystem", i.RequiredFileSystem},
          {"EncryptionEnabled", i.EncryptionEnabled},
          {"DiskEncrypted", i.DiskEncrypted}};
}

// Runs a function when the scope ends.
template <class F>
class Finally {
 public:
  // The function is stored here and first runs in the destructor. What it captures by reference
  // must be declared before this object, so that it is still alive then.
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  // Copying is ruled out so that the function runs once per scope; declaring this also leaves the
  // class without a move constructor.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

const errors::Error& ErrNoSDCardDetected() {
  // One shared error for the whole process, created on first use. EnsureDiskSetup returns it
  // without wrapping, and IsNoSDCardDetected compares against it, so adding context to it on the
  // way could break that comparison.
  static const errors::Error err = errors::Error::New("no SD card detected");
  return err;
}

// Stricter than the check in EnsureDiskSetup: the status must also be exactly "OK", in that case.
// An encrypted ext4 card with another status is thus not formatted again, but it is not ready yet
// either.
bool DiskReady(const sd::SDDiskInfo& info) {
  return info.DiskEncryptionEnabled() && info.Encrypted() && info.Format() == "ext4" && info.Status == "OK";
}

// Blocks until the camera reports the card as ready. A failed read is treated like a card that is
// not ready and is tried again after the pause, as long as the context lives. A ready answer is
// accepted before the context is looked at.
errors::Result<void> WaitForDiskReady(const Context& ctx, devicerequester::Requester& deviceRequester,
                                      jobmonitor::Broker& broker, const DiskTimings& timings) {
  auto job = TakeJob(broker, kJobSDCardReadiness);
  job->SetStatus(jobmonitor::Running);
  for (;;) {
    logger::Debug("checking disk state");
    auto info = sd::GetSDInfo(ctx, deviceRequester);
    if (info && DiskReady(*info)) {
      job->SetStatus(jobmonitor::Complete);
      logger::Debug("disk status verified");
      return errors::Ok();
    }
    // A failed read after the context ended, or a pause that the end cut short.
    if ((!info && ctx.Err()) || ctx.WaitFor(timings.readyPoll)) {
      job->SetStatus(jobmonitor::Failed);
      return errors::Fail(errors::Error::New("failed to validate disk readiness status: context has been shutdown"));
    }
  }
}

// Brings the card to encrypted ext4 and tells the caller whether it was touched. AsItWas means no
// disk job ran; MountedAgain means the card was unmounted and formatted, so its mount has changed.
// An encrypted vfat card, for example, skips the passphrase step but is still unmounted, formatted
// and mounted.
errors::Result<lifecycle::CardSetUp> EnsureDiskSetup(const Context& ctx, devicerequester::Requester& deviceRequester,
                                                     passphrase::PassphraseManager& passphraseManager,
                                                     jobmonitor::Broker& broker, const DiskTimings& timings) {
  auto info = sd::GetSDInfo(ctx, deviceRequester);
  if (!info) return errors::Fail(Errorf("failed to get disk information %w", info.error()));
  // Tested before anything else about the disk, so that an empty slot gives the "no card" error
  // and does not lead to an unmount and a format.
  if (strings::ToLower(info->Status) == "disconnected") return errors::Fail(ErrNoSDCardDetected());
  if (info->DiskEncryptionEnabled() && info->Encrypted() && info->Format() == "ext4") {
    return lifecycle::CardSetUp::AsItWas;
  }

  logger::Debug("starting SD card formatting", {logging::Any("diskInfo", DiskInfoField(*info))});
  logger::Debug("unmounting disk");
  // A failed unmount returns before the guard below exists, so no mount is attempted in that case.
  if (auto r = UnmountDisk(ctx, deviceRequester, broker, timings); !r) {
    return errors::Fail(Errorf("failed to unmount disk %w", r.error()));
  }

  // From here on the card is mounted again, whatever happens.
  Finally mountAgain([&] {
    logger::Debug("mounting disk");
    if (auto r = MountDisk(ctx, deviceRequester, broker, timings); !r) {
      logger::Error("failed to mount disk", {logger::Err(r.error())});
    }
  });

  // The passphrase is applied while the card is unmounted and before the format. If it cannot be
  // obtained or applied, the function returns without formatting, and the guard mounts the card
  // with its contents as they were.
  if (strings::ToLower(info->EncryptionEnabled) != "true") {
    logger::Debug("disk is not encrypted");
    auto passphrase = passphraseManager.GetPassphrase();
    if (!passphrase) return errors::Fail(Errorf("failed to get encryption passphrase: %w", passphrase.error()));
    if (auto r = passphraseManager.ApplyAndSave(ctx, *passphrase); !r) {
      return errors::Fail(Errorf("disk encryption failed: %w", r.error()));
    }
  }

  logger::Debug("formatting disk");
  if (auto r = FormatDisk(ctx, deviceRequester, broker, timings); !r) {
    return errors::Fail(Errorf("disk formatting error - %v", r.error()));
  }
  // The result is set before the guard's destructor runs the mount. A mount that fails there is
  // logged and does not alter what the caller receives, and the same holds for the error returns
  // above.
  return lifecycle::CardSetUp::MountedAgain;
}

errors::Result<void> MountDisk(const Context& ctx, devicerequester::Requester& deviceRequester,
                               jobmonitor::Broker& broker, const DiskTimings& timings) {
  return RunDiskJob(ctx, deviceRequester, broker, timings, kJobMountSDCard, vapix::kDiskMount,
                    {opt::Query("action", "mount"), opt::Query("diskid", kSDDisk)}, StartErr::Mount);
}

errors::Result<void> UnmountDisk(const Context& ctx, devicerequester::Requester& deviceRequester,
                                 jobmonitor::Broker& broker, const DiskTimings& timings) {
  return RunDiskJob(ctx, deviceRequester, broker, timings, kJobUnmountSDCard, vapix::kDiskMount,
                    {opt::Query("action", "unmount"), opt::Query("diskid", kSDDisk)}, StartErr::Unmount);
}

errors::Result<void> FormatDisk(const Context& ctx, devicerequester::Requester& deviceRequester,
                                jobmonitor::Broker& broker, const DiskTimings& timings) {
  return RunDiskJob(ctx, deviceRequester, broker, timings, kJobFormatSDCard, vapix::kDiskFormat,
                    {opt::Query("diskid", kSDDisk), opt::Query("filesystem", "ext4")}, StartErr::Format);
}

// A single request with no job to wait for. The empty target means no answer body is decoded here,
// and the age is passed on as the text given.
errors::Result<void> SetMaxAgeDefault(const Context& ctx, devicerequester::Requester& deviceRequester,
                                      const std::string& maxAge) {
  devicerequester::Reply reply = deviceRequester.Request(
      ctx, vapix::kDiskCleanupMaxAge.Method, deviceRequester.URL({std::string(vapix::kDiskCleanupMaxAge.Path)}),
      std::nullopt, devicerequester::Target{},
      {opt::Query("schemaversion", "1"), opt::Query("diskid", kSDDisk), opt::Query("maxage", maxAge)});
  if (reply.Err) return errors::Fail(Errorf("failed to set local retention - %v", reply.Err));
  return errors::Ok();
}

namespace {

// Adapts the free functions above to the storage interface, binding them to one camera, passphrase
// manager and job broker. It shares ownership of all three, so they live at least as long as this
// object.
class Disk : public lifecycle::Storage {
 public:
  Disk(lifecycle::RequesterPtr camera, std::shared_ptr<passphrase::PassphraseManager> keeper,
       std::shared_ptr<jobmonitor::Broker> broker, std::string flashLocation, std::string diskLocation)
      : camera_(std::move(camera)),
        keeper_(std::move(keeper)),
        broker_(std::move(broker)),
        flashLocation_(std::move(flashLocation)),
        diskLocation_(std::move(diskLocation)),
        slot_(sd::CardSlot::Options{.MountPoint = diskLocation_, .Runtime = {}}) {}
  Result<void> BackupPassphraseToCloud(const Context& ctx) override { return keeper_->BackupToCloud(ctx); }
  Result<lifecycle::CardSetUp> EnsureDiskSetup(const Context& ctx) override {
    // The namespace is spelled out because the method of the same name would otherwise hide the
    // free function. The timings are left to the declaration's defaults, as in WaitForDiskReady
    // below.
    return card::EnsureDiskSetup(ctx, *camera_, *keeper_, *broker_);
  }
  bool IsNoSDCardDetected(const Error& err) override { return err == ErrNoSDCardDetected(); }
  Result<void> WaitForDiskReady(const Context& ctx) override {
    return card::WaitForDiskReady(ctx, *camera_, *broker_);
  }
  Result<void> SetMaxAgeDefault(const Context& ctx, const std::string& maxAge) override {
    return card::SetMaxAgeDefault(ctx, *camera_, maxAge);
  }
  Result<void> VerifyCriticalFiles() override { return utils::VerifyCriticalFiles(flashLocation_); }
  Result<void> EnableFileLogging() override { return logger::EnableFileLogging(); }
  std::optional<uint64_t> MountedCard() override {
    auto card = slot_.Card();
    if (!card) return std::nullopt;
    // Callers get just the arrival value of the mount, enough to tell one mount from another; an
    // empty slot gives no value instead of a special number.
    return card->Arrival;
  }
  Result<void> WatchCard(std::function<void()> onChange) override { return slot_.Watch(std::move(onChange)); }
  Result<void> PrepareCard() override {
    // Nothing under the mount point without a card on it: its bare folder is the
    // device's own storage.
    if (auto card = sd::RequireCard(diskLocation_); !card) return errors::Fail(card.error());
    auto folder = card::EnsureFolder(diskLocation_);
    // Reopened even when the folder could not be made, so one failure does not keep the other step
    // from being tried.
    auto log = logger::ReopenFile();
    if (!log) log = errors::Fail(Errorf("failed to reopen log file: %w", log.error()));
    if (!folder && !log) return errors::Fail(errors::Error::Join({folder.error(), log.error()}));
    // With both failures joined above, at most one is left here. If the folder succeeded, the
    // log's result is the answer, good or bad; otherwise the folder's error is.
    return folder ? log : folder;
  }

 private:
  lifecycle::RequesterPtr camera_;
  std::shared_ptr<passphrase::PassphraseManager> keeper_;
  std::shared_ptr<jobmonitor::Broker> broker_;
  const std::string flashLocation_;
  const std::string diskLocation_;
  // Declared after diskLocation_ because members are initialised in declaration order and the
  // slot's options read that path.
  sd::CardSlot slot_;
};

}  // namespace

// Builds the passphrase manager with the device's ID and gives it to the new storage object. The
// camera requester is copied, not moved, since both the manager and the storage use it.
std::shared_ptr<lifecycle::Storage> StorageParts::NewStorage(lifecycle::RequesterPtr camera, lifecycle::RequesterPtr gr,
                                                             std::shared_ptr<jobmonitor::Broker> broker,
                                                             std::shared_ptr<const lifecycle::DeviceIdentity> identity) {
  passphrase::ManagerOptions o;
  o.DeviceID = lifecycle::DeviceIDOf(identity);
  return std::make_shared<Disk>(camera, passphrase::NewPassphraseManager(camera, gr, std::move(o)), std::move(broker),
                                flashLocation_, diskLocation_);
}

}  // namespace vexo::card
