/*
 * Moves a claim record between the global registry, the caller and a JSON file on disk. Records
 * from both sources go through CheckClaims before they are returned, so a caller gets one only
 * when its ids and text lengths have passed. Fetch does not write the file and StoreLocal does not
 * check what it is given: a caller that wants to keep a fetched record hands it to StoreLocal
 * itself. The path is worked out anew from the two constructor strings on each use, and no record
 * is cached between calls.
 */
#include "src/infrastructure/persistent/claims/gatherer.h"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/interface/options/options.h"

namespace vexo::persistent_claims {

namespace {

// Texts of the claim that are only ever written into JSON (the claims file, the
// DMS record) are bounded by length alone.
constexpr size_t kMaxClaimTextBytes = 1024;

// The device and organisation ids go into the certificate request and into
// request paths: each passes the id check. The other texts only need a bound.
errors::Result<void> CheckClaims(const claims::Claims& c) {
  for (auto [what, value] : {std::pair<const char*, const std::string*>{"device id", &c.ID}, {"organisation id", &c.OrgID}}) {
    // An empty id is not an error at this level. GetLocal has already turned away a record without
    // an organisation id through IsClaimed, while Fetch lets one through.
    if (value->empty()) continue;
    if (auto r = cloudvalue::CheckID(what, *value); !r) return r;
  }
  if (auto r = cloudvalue::CheckLink("mac address", c.MACAddress); !r) return r;
  for (auto [what, value] : {std::pair<const char*, const std::string*>{"device name", &c.Name},
                             {"cluster", &c.Cluster},
                             {"location id", &c.LocationID}}) {
    // The size is in bytes, not characters: exactly 1024 passes, and 600 two-byte characters (1200
    // bytes) are refused.
    if (value->size() > kMaxClaimTextBytes) {
      return errors::Fail(errors::Error::New(Sprintf("invalid %s from the cloud: over %d bytes", what, kMaxClaimTextBytes)));
    }
  }
  return {};
}

}  // namespace

// The device ID plays no part: a record with a cluster and an organisation but an empty ID still
// counts as claimed.
bool IsClaimed(const claims::Claims& c) { return !c.Cluster.empty() && !c.OrgID.empty(); }

Gatherer::Gatherer(std::shared_ptr<devicerequester::Requester> globalRegistry, std::string localRegistrationPath,
                   std::string claimsFile)
    : globalRegistry_(std::move(globalRegistry)),
      localRegistrationPath_(std::move(localRegistrationPath)),
      claimsFile_(std::move(claimsFile)) {}

std::string Gatherer::Path() {
  // Without a directory the file name is used alone. Joining the two anyway would put a "/" in
  // front and point at the root directory.
  return files::CleanPath(localRegistrationPath_.empty() ? claimsFile_ : localRegistrationPath_ + "/" + claimsFile_);
}

errors::Result<void> Gatherer::DeleteLocal() {
  const std::string path = Path();
  // A file that is already gone is reported as an error too, so deleting twice fails the second
  // time.
  if (std::remove(path.c_str()) != 0) return errors::Fail(files::PathError("remove", path, errno));
  return {};
}

errors::Result<claims::Claims> Gatherer::Fetch(const context::Context& ctx, const std::string& deviceID,
                                               const std::string& token) {
  nlohmann::json answer;
  devicerequester::Reply reply = globalRegistry_->Request(
      ctx, "GET", globalRegistry_->URL({endpoints::ClaimStatus(deviceID)}), std::nullopt,
      devicerequester::Target::JSON(&answer), {interface_options::Authorization(token)});
  if (reply.Err) return errors::Fail(Errorf("failed to fetch claims status error: %w", reply.Err));
  // The body is decoded before the status is looked at, so a 202 whose body does not decode gives
  // the decoding error and not DeviceNotClaimedError.
  auto record = claims::FromJSON(answer);
  if (!record) {
    return errors::Fail(Errorf("failed to fetch claims status error: %w",
                               Errorf("decoding json response payload failed: %w", record.error())));
  }
  if (reply.Status == 202) return errors::Fail(claims::NewDeviceNotClaimedError());
  if (auto valid = CheckClaims(*record); !valid) {
    return errors::Fail(Errorf("failed to fetch claims status error: %w", valid.error()));
  }
  return record;
}

errors::Result<claims::Claims> Gatherer::GetLocal() {
  const std::string path = Path();
  auto text = files::ReadFileUpTo(path, 64 * 1024);
  if (!text) {
    // A file that cannot be opened gets its own message, with the cause as text only. Later
    // failures wrap the cause.
    if (files::FailedOp(text.error()) == "open") {
      return errors::Fail(errors::Error::New(Sprintf("failed to open claims file %s: %s", path, text.error().What())));
    }
    return errors::Fail(Errorf("failed to decode claims file %s: %w", path, text.error()));
  }
  auto value = network::DecodeJSON(*text);
  if (!value) return errors::Fail(Errorf("failed to decode claims file %s: %w", path, value.error()));
  auto record = claims::FromJSON(*value);
  if (!record) return errors::Fail(Errorf("failed to decode claims file %s: %w", path, record.error()));
  // This check and the next give the same message, so a caller handles an incomplete record and an
  // unusable one alike.
  if (!IsClaimed(*record)) return errors::Fail(errors::Error::New("device not claimed"));
  // A file kept by an older build with ids no request could carry reads as no
  // claim: the device asks the registry again.
  if (!CheckClaims(*record)) return errors::Fail(errors::Error::New("device not claimed"));
  return record;
}

errors::Result<void> Gatherer::StoreLocal(const claims::Claims& c) {
  const std::string path = Path();
  // The directory is made first so that the first store works on a device that has no registration
  // directory yet.
  if (auto made = files::MkdirAll(files::ParentDir(path), files::kDefaultDirMode); !made) {
    return errors::Fail(Errorf("failed to create directory: %w", made.error()));
  }
  // Written whole, so a crash never leaves a short claims file behind.
  auto written = files::WriteFileAtomic(path, gojson::Marshal(claims::ToJSON(c)) + "\n", files::kDefaultFileMode);
  if (!written) return errors::Fail(Errorf("failed to create file %w", written.error()));
  return {};
}

}  // namespace vexo::persistent_claims
