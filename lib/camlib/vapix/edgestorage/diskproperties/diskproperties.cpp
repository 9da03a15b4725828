/*
 * Copies a parsed XML answer into a GeneralResponse and derives the reported error from it.
 * DecodeGeneralResponse fills a local value and moves it into *out as the last step, so a refused
 * root leaves *out as it was. GetError works on the copied strings alone and needs no live XML
 * document.
 */
#include "lib/camlib/vapix/edgestorage/diskproperties/diskproperties.h"
#include "lib/platform/xml/xml.h"

#include <cstring>
#include <string_view>

namespace vexo::diskproperties {

namespace {

// "p:Answer" gives "p"; a name without a colon gives an empty prefix, which ResolveNamespace looks
// up as the default namespace.
std::string_view Prefix(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

// A missing node and an element without text both give "", so callers cannot tell them apart.
std::string Text(const pugi::xml_node& node) { return node ? node.child_value() : ""; }

// The namespace a prefix resolves to, looking at the element and its ancestors.
std::string ResolveNamespace(pugi::xml_node node, std::string_view prefix) {
  std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; node; node = node.parent()) {
    // The search runs from the element outwards, so the nearest declaration hides those of its
    // ancestors.
    if (pugi::xml_attribute a = node.attribute(decl.c_str())) return a.value();
  }
  return "";
}

}  // namespace

std::optional<vapix::GeneralResponseError> GeneralResponse::GetError() const {
  // The presence of the element decides, not its content: an empty "Error" still yields an error,
  // with an empty code.
  if (!Error) return std::nullopt;
  return vapix::GeneralResponseError{XMLName.Local, Error->GeneralError.ErrorCode,
                                     Error->GeneralError.ErrorDescription};
}

errors::Result<void> DecodeGeneralResponse(const pugi::xml_node& root, GeneralResponse* out) {
  if (!root || root.type() != pugi::node_element) return errors::Fail(errors::Error::New("EOF"));
  GeneralResponse r;
  r.XMLName.Local = std::string(xml::LocalName(root.name()));
  r.XMLName.Space = ResolveNamespace(root, Prefix(root.name()));
  r.Xmlns = xml::Attr(root, "xmlns");
  // Matching by local name makes this find xmlns:xsi, so the field holds the namespace that
  // declaration names.
  r.Xsi = xml::Attr(root, "xsi");
  r.SchemaLocation = xml::Attr(root, "schemaLocation");
  r.SchemaVersion = xml::Attr(root, "SchemaVersion");
  r.Success.GeneralSuccess = Text(xml::Child(xml::Child(root, "Success"), "GeneralSuccess"));
  if (pugi::xml_node e = xml::Child(root, "Error")) {
    ErrorElement err;
    pugi::xml_node general = xml::Child(e, "GeneralError");
    err.GeneralError.ErrorCode = Text(xml::Child(general, "ErrorCode"));
    err.GeneralError.ErrorDescription = Text(xml::Child(general, "ErrorDescription"));
    r.Error = std::move(err);
  }
  *out = std::move(r);
  return errors::Ok();
}

}  // namespace vexo::diskproperties
