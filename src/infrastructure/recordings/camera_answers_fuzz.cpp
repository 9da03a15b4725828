// Any bytes as the camera's answer to the requests whose answers are read here:
// the action rules and action configurations (XML), the recordings list (XML),
// the API list (JSON) and the stream profile list (JSON). The answer is decoded
// as the camera requester decodes it, once as XML and once as JSON, whichever
// the reader takes. Each read gives a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "src/infrastructure/apidiscovery/apidiscovery.h"
#include "src/infrastructure/config/device/action/action.h"
#include "src/infrastructure/config/device/device_config.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/logger/logger.h"

namespace {

using namespace vexo;

// A camera that answers every request with the input, as XML and as JSON.
class Camera : public devicerequester::Requester {
 public:
  explicit Camera(std::string_view body) : body_(body) {}
  devicerequester::Reply Request(const Context&, std::string_view, std::string_view,
                                 const std::optional<devicerequester::Body>&, const devicerequester::Target& target,
                                 const devicerequester::RequestOptions&) override {
    devicerequester::Reply reply{200, {}, true};
    if (json_ && target.JSONDecoder()) {
      if (auto r = target.JSONDecoder()(body_); !r) reply.Err = r.error();
    } else if (!json_ && target.XMLDecoder()) {
      // As the camera requester reads an XML answer: its root element.
      pugi::xml_document doc;
      if (!doc.load_buffer(body_.data(), body_.size()) || !doc.document_element()) {
        reply.Err = errors::Error::New("not XML");
      } else if (auto r = target.XMLDecoder()(doc.document_element()); !r) {
        reply.Err = r.error();
      }
    } else {
      reply.Err = errors::Error::New("the target takes neither");
    }
    return reply;
  }
  std::string URL(const std::vector<std::string>& parts) const override {
    std::string u = "http://127.0.0.12";
    for (const auto& p : parts) u += "/" + p;
    return u;
  }
  void AsJSON(bool on) { json_ = on; }

 private:
  std::string_view body_;
  bool json_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    if (auto l = logger::New(logger::Config{}, [](std::string_view) {})) (void)logger::ReplaceGlobal(*l);
    return true;
  }();
  (void)quiet;
  Camera cam(std::string_view(reinterpret_cast<const char*>(data), size));
  const Context ctx = Context::Background();
  for (bool json : {false, true}) {
    cam.AsJSON(json);
    (void)action::GetActionRules(ctx, cam);
    (void)action::GetActionConfigurations(ctx, cam);
    (void)recordings::GetRecordings(ctx, cam);
    (void)recordings::GetNewestRecording(ctx, cam);
    (void)apidiscovery::Discover(ctx, cam);
    (void)device::DefaultRecordingProfile({})->GetProfileInfo(ctx, cam);
  }
  return 0;
}
