#include "src/infrastructure/persistent/registration/registration.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/gojson/gojson.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/interface/options/options.h"

namespace vexo::registration {

namespace {

// The "id" text of a decoded object: null and a missing key leave it empty, a
// value that is no text is an error naming the types.
errors::Result<std::string> IDOf(const nlohmann::json& v, std::string_view type_name) {
  if (v.is_null()) return std::string();
  if (!v.is_object()) return errors::Fail(gojson::ValueTypeError(v, type_name));
  std::string id;
  gojson::FieldReader r(std::string(type_name) + ".");
  r.Text(v, "id", id);
  if (!r.ok()) return errors::Fail(r.Err());
  return id;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Payload& p) {
  nlohmann::ordered_json info;
  info["mac_address"] = p.Info.MACAddress;
  info["hardware_id"] = p.Info.HardwareID;
  nlohmann::ordered_json j;
  j["public_key"] = p.PublicKey;
  j["system_info"] = std::move(info);
  return j;
}

errors::Result<void> writeRegistrationFile(const std::string& path, const std::string& id) {
  if (auto made = files::MkdirAll(files::ParentDir(path), files::kDefaultDirMode); !made) {
    return errors::Fail(Errorf("failed to create directory: %w", made.error()));
  }
  const std::string text = gojson::Marshal(nlohmann::ordered_json{{"id", id}}) + "\n";
  // Written whole: a crash leaves the old file or the new one, never a short one.
  auto written = files::WriteFileAtomic(path, text, files::kDefaultFileMode);
  if (!written) {
    if (files::FailedOp(written.error()) == "open") {
      return errors::Fail(Errorf("error opening registration file: %v", written.error()));
    }
    return errors::Fail(Errorf("error writing to registration file: %w", written.error()));
  }
  return {};
}

errors::Result<std::string> readRegistrationFile(const std::string& path) {
  // The file holds one short id; a huge one is never read into memory.
  auto text = files::ReadFileUpTo(path, 64 * 1024);
  if (!text) {
    if (files::FailedOp(text.error()) == "open") {
      return errors::Fail(Errorf("error opening registration file: %v", text.error()));
    }
    return errors::Fail(Errorf("failed to decode registration file: %w", text.error()));
  }
  auto value = network::DecodeJSON(*text);
  if (!value) return errors::Fail(Errorf("failed to decode registration file: %w", value.error()));
  auto id = IDOf(*value, "registration.Response");
  if (!id) return errors::Fail(Errorf("failed to decode registration file: %w", id.error()));
  // A file left by an older build may hold an id that could never be used in a
  // request; it reads as no registration, so the device registers again.
  if (!id->empty() && !cloudvalue::CheckID("device id", *id)) return std::string();
  return *id;
}

Registration::Registration(std::shared_ptr<devicerequester::Requester> globalRegistry, std::string localRegistrationPath)
    : globalRegistry_(std::move(globalRegistry)), localRegistrationPath_(std::move(localRegistrationPath)) {}

std::string Registration::FilePath() const { return files::CleanPath(files::JoinPath(localRegistrationPath_, kRegistrationFile)); }

errors::Result<std::string> Registration::ID() {
  auto id = readRegistrationFile(FilePath());
  if (!id) return errors::Fail(Errorf("failed to read registration %w", id.error()));
  return id;
}

errors::Result<identity::Status> Registration::Status() {
  const std::string path = FilePath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return identity::Status(identity::StatusNotRegistered);
    return errors::Fail(Errorf("failed to stat %s: %w", path, files::PathError("stat", path, e)));
  }
  auto id = readRegistrationFile(path);
  if (!id) return errors::Fail(Errorf("failed to read registration file: %w", id.error()));
  return identity::Status(id->empty() ? identity::StatusNotRegistered : identity::StatusRegistered);
}

errors::Result<identity::Status> Registration::Register(const context::Context& ctx,
                                                        const identity::RegistrationInformation& info) {
  Payload payload{info.PublicKey, SystemInfo{info.MACAddress, info.HwID}};
  nlohmann::json answer;
  devicerequester::Reply reply =
      globalRegistry_->Request(ctx, "POST", globalRegistry_->URL({std::string(endpoints::kRegister)}),
                               interface_options::JSON(ToJSON(payload)), devicerequester::Target::JSON(&answer));
  if (reply.Err) {
    const int status = reply.Err.HttpStatus();
    if (status == 0) return errors::Fail(reply.Err);
    if (status == 409) return identity::Status(identity::StatusConflict);
    return errors::Fail(Errorf("failed to register device: %w", reply.Err));
  }
  auto id = IDOf(answer, "registration.Response");
  if (!id) return errors::Fail(Errorf("decoding json response payload failed: %w", id.error()));
  // An answer without a device id would leave the device unregistered and send it
  // straight back to register; it counts as a failed registration instead.
  if (id->empty()) {
    return errors::Fail(Errorf("failed to register device: %w",
                               errors::Error::New("the registry's answer holds no device id")));
  }
  if (auto valid = cloudvalue::CheckID("device id", *id); !valid) {
    return errors::Fail(Errorf("failed to register device: %w", valid.error()));
  }
  if (auto saved = writeRegistrationFile(FilePath(), *id); !saved) {
    return errors::Fail(Errorf("failed to save device registration file: %w", saved.error()));
  }
  return identity::Status(identity::StatusRegistered);
}

}  // namespace vexo::registration
