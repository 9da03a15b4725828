/*
 * Carries a card's passphrase from generation through the camera to the cloud, with a local file
 * as the safety copy in between. A passphrase is written to the file before the camera is asked to
 * encrypt, and the file goes away only when the camera clearly refused or the cloud accepted it.
 * While the file exists, its passphrase is handed out again instead of a new one. One mutex guards
 * the file, and errors from either request are scrubbed of the passphrase before they are returned
 * or logged.
 */
#include "src/infrastructure/passphrase/passphrase.h"

#include <cerrno>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/edgestorage/diskproperties/diskproperties.h"
#include "lib/camlib/vapix/operations.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/interface/httperror/httperror.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"

namespace vexo::passphrase {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. An empty search text would match at every position, hence the early return.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The error with every occurrence of the passphrase (as sent in a query or a
// path, or raw) blanked out. Transport errors name the request's whole URL, and
// the camera's query carries the passphrase. The context's end stays testable.
errors::Error Scrub(const errors::Error& err, const std::string& passphrase) {
  if (!err || passphrase.empty()) return err;
  std::string text = err.What();
  const std::string before = text;
  ReplaceAll(text, passphrase, kRedacted);
  ReplaceAll(text, http::QueryEscape(passphrase), kRedacted);
  ReplaceAll(text, http::PathEscape(passphrase), kRedacted);
  // An error that never mentioned the passphrase is returned as it was, with its whole chain of
  // causes.
  if (text == before) return err;
  // The original error cannot be kept as the cause, since its text still holds the passphrase.
  // Only the two context errors, which carry none, are attached again, and the HTTP status is
  // copied over.
  errors::Error cause;
  if (err.Is(context::Canceled())) cause = context::Canceled();
  if (err.Is(context::DeadlineExceeded())) cause = context::DeadlineExceeded();
  errors::Error out = errors::Error::Wrap(std::move(text), cause);
  if (int status = err.HttpStatus()) out = out.WithHttpStatus(status);
  return out;
}

}  // namespace

PassphraseManager::PassphraseManager(std::shared_ptr<devicerequester::Requester> deviceRequester,
                                     std::shared_ptr<devicerequester::Requester> grRequester, ManagerOptions opts)
    : deviceRequester_(std::move(deviceRequester)),
      grRequester_(std::move(grRequester)),
      passphraseGen_(std::move(opts.generator)),
      path_(std::move(opts.path)),
      deviceID_(std::move(opts.DeviceID)) {}

// Returns an empty string when there is no file, so callers treat a missing and an empty file
// alike. A single trailing newline is dropped: "a-b\n" reads as "a-b". Callers hold fileLock_.
errors::Result<std::string> PassphraseManager::readFile() const {
  auto data = files::ReadFile(path_);
  if (!data) {
    if (files::IsNotExist(data.error())) return std::string();
    return errors::Fail(Errorf("failed to read backup file: %w", data.error()));
  }
  std::string p = std::move(*data);
  if (!p.empty() && p.back() == '\n') p.pop_back();
  return p;
}

// A file that is already gone counts as removed. Callers hold fileLock_.
errors::Result<void> PassphraseManager::removeFile() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(files::PathError("remove", path_, errno));
  }
  return errors::Ok();
}

// A kept passphrase wins, because a card may already be encrypted with it while the cloud does not
// have it yet. A generated one is not written here; that is left to ApplyAndSave, so until then
// another call may return a different passphrase.
errors::Result<std::string> PassphraseManager::GetPassphrase() {
  std::string kept;
  {
    std::lock_guard lock(fileLock_);
    auto r = readFile();
    if (!r) return errors::Fail(Errorf("failed to get passphrase from file backup: %w", r.error()));
    kept = std::move(*r);
  }
  if (!kept.empty()) return kept;
  auto generated = passphraseGen_.GenerateSecrets();
  if (!generated) return errors::Fail(generated.error());
  return generated->Passphrase;
}

// The lock is held across the camera request, so BackupToCloud can neither read nor delete the
// file before the outcome is known.
errors::Result<void> PassphraseManager::ApplyAndSave(const Context& ctx, const std::string& passphrase) {
  std::lock_guard lock(fileLock_);

  // The copy comes first: a card encrypted with a passphrase that nobody kept
  // could never be unlocked again.
  auto previous = readFile();
  // Remembers whether this call put the passphrase into the file, which decides below whether a
  // refusal may remove it. A failed read counts as not kept, and the file is then written.
  const bool alreadyKept = previous && *previous == passphrase;
  if (!alreadyKept) {
    if (auto r = files::MkdirAll(files::ParentDir(path_), 0777); !r) {
      return errors::Fail(Errorf("failed to backup passphrase: %w", Errorf("failed to create backup file: %w", r.error())));
    }
    if (auto r = files::WriteFileAtomic(path_, passphrase, 0600); !r) {
      return errors::Fail(Errorf("failed to backup passphrase: %w", Errorf("failed to write backup file: %w", r.error())));
    }
  }

  // The decoder fills this through a reference, so it has to outlive the request.
  diskproperties::GeneralResponse answer;
  auto target = devicerequester::Target::XML([&answer](const pugi::xml_node& root) -> errors::Result<void> {
    return diskproperties::DecodeGeneralResponse(root, &answer);
  });
  devicerequester::Reply reply = deviceRequester_->Request(
      ctx, vapix::kDiskEncryption.Method, deviceRequester_->URL({std::string(vapix::kDiskEncryption.Path)}),
      std::nullopt, target,
      {interface_options::Query("schemaversion", "1"), interface_options::Query("diskid", kSDDiskID),
       interface_options::Query("passphrase", passphrase)});

  errors::Error failure;
  bool rejected = false;
  if (reply.Err) {
    failure = Errorf("failed to call Vapix: %w", Scrub(reply.Err, passphrase));
    // A 4xx says the camera would not carry the request out. A 5xx may come
    // after the camera applied the passphrase (a card then encrypted with it,
    // whose only copy is the file), as may a lost or unreadable answer.
    const int status = reply.Err.As<httperror::Error>() != nullptr ? reply.Err.HttpStatus() : 0;
    // Errors that are not an HTTP answer have status 0 here and so count as undecided. A 401 is a
    // refusal, while a 503 or a lost connection leaves the file in place.
    rejected = status >= 400 && status <= 499;
  } else if (auto e = answer.GetError()) {
    // The camera answered but reported an error in its body, which is a definite refusal. Its
    // description is foreign text that could repeat the passphrase, so it is scrubbed too.
    failure = Scrub(errors::Error::New(Sprintf("disk encryption failed: Code %s - %s", e->Code, e->Description)),
                    passphrase);
    rejected = true;
  }
  if (!failure) return errors::Ok();

  // A file that held this passphrase before the call stays even after a refusal: an earlier
  // attempt may have encrypted the card with it. Failing to remove the file is only logged, so the
  // caller still gets the camera's error.
  if (rejected && !alreadyKept) {
    if (auto r = removeFile(); !r) {
      logger::Error("failed to remove rejected passphrase backup file", {logger::Err(r.error())});
    }
  } else if (!rejected) {
    logger::Warn("keeping passphrase backup file: the camera may have applied the passphrase",
                 {logger::Err(failure)});
  }
  return errors::Fail(Errorf("failed to apply encryption: %w", failure));
}

// Sends the kept passphrase and then deletes the file. The lock is released during the request, so
// a slow cloud does not block setting up a card; the file is therefore read again before it is
// deleted.
errors::Result<void> PassphraseManager::BackupToCloud(const Context& ctx) {
  std::string passphrase;
  {
    std::lock_guard lock(fileLock_);
    auto kept = readFile();
    if (!kept) return errors::Fail(Errorf("failed to read passphrase backup file: %w", kept.error()));
    passphrase = std::move(*kept);
  }
  // No kept passphrase means there is nothing to hand over, which is a success and needs no device
  // ID.
  if (passphrase.empty()) return errors::Ok();

  const std::string deviceID = deviceID_();
  if (deviceID.empty()) {
    return errors::Fail(Errorf("failed to backup passphrase to Velmora cloud: %w",
                               errors::Error::New("unable to backup passphrase: no device ID found")));
  }
  nlohmann::ordered_json body = {{"encryption_passphrase", passphrase}};
  devicerequester::Reply reply =
      grRequester_->Request(ctx, "POST", grRequester_->URL({endpoints::PassphraseBackup(deviceID)}),
                            interface_options::JSON(body), devicerequester::Target{});
  if (reply.Err) {
    return errors::Fail(Errorf("failed to backup passphrase to Velmora cloud: %w", Scrub(reply.Err, passphrase)));
  }

  // The cloud holds the passphrase that was sent. A different one in the file
  // now is that of a card set up meanwhile: it stays until the cloud has it too.
  std::lock_guard lock(fileLock_);
  auto now = readFile();
  if (!now) return errors::Fail(Errorf("failed to delete passphrase backup file: %w", now.error()));
  // This also covers a file that vanished during the request: it reads as empty, differs from what
  // was sent, and leaves nothing to delete.
  if (*now != passphrase) return errors::Ok();
  if (auto r = removeFile(); !r) {
    return errors::Fail(Errorf("failed to delete passphrase backup file: %w", r.error()));
  }
  return errors::Ok();
}

std::shared_ptr<PassphraseManager> NewPassphraseManager(std::shared_ptr<devicerequester::Requester> deviceRequester,
                                                        std::shared_ptr<devicerequester::Requester> grRequester,
                                                        ManagerOptions opts) {
  return std::make_shared<PassphraseManager>(std::move(deviceRequester), std::move(grRequester), std::move(opts));
}

}  // namespace vexo::passphrase
