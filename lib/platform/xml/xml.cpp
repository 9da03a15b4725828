#include "lib/platform/xml/xml.h"

namespace vexo::xml {

std::string_view LocalName(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local) {
  for (const auto& c : parent.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

std::string Attr(const pugi::xml_node& node, std::string_view local) {
  for (const auto& a : node.attributes()) {
    if (LocalName(a.name()) == local) return a.value();
  }
  return {};
}

}  // namespace vexo::xml
