// Feeds arbitrary bytes to the camera document reader the way camera answers
// reach it: as XML (with whatever character set its declaration names), as
// JSON, through the camera-error check, and through the dotted-path lookups of
// the parameter definitions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/models/axis_capabilities/document.h"

using namespace vexo::axis_capabilities;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)errorFromResponse(text);
  if (auto d = Document::LoadXML(text)) {
    (void)d->Text("parameterDefinitions.group.group.parameter.-value");
    (void)d->List("parameterDefinitions.group.group.parameter.type.enum.entry");
    (void)d->Int("root.-a");
  }
  if (auto d = Document::LoadXML(text)) {
    for (const auto& e : d->Root().List("group.group.parameter.type.enum.entry")) {
      (void)e.Text("-value");
      (void)e.Text("-niceValue");
    }
  }
  if (auto j = Document::LoadJSON(text)) {
    (void)j->Text("data.optics.opticsId");
    (void)j->List("data.optics");
  }
  std::string label = DeclaredCharset(text);
  (void)ToUTF8(text, label);
  return 0;
}
