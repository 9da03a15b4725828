// A camera answer, XML or JSON, read through dotted paths: "a.b.c" walks nested
// elements (or JSON objects), "-name" as the last part names an XML attribute,
// and a list met on the way is entered at its first element. XML whose
// declaration names another character set is converted to UTF-8 first.
//
// An XML answer is read in place from the parsed tree, as if it were the JSON
// value that maps each element to an object of "-attribute" and child keys (a
// repeated child to a list, an element without either to its text, and text
// beside them to "#text"), without building that value: the parameter readers
// need a few values of answers that may hold a hundred thousand nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "lib/platform/errors/error.h"

namespace vexo::axis_capabilities {

class Document {
 public:
  Document() = default;

  // An XML text: the root element becomes the first path part. A text denser
  // than any camera answer is refused (see xml::CheckDensity). The tree is made
  // within the text itself (move a large one in).
  static errors::Result<Document> LoadXML(std::string text);
  // A JSON text (one value).
  static errors::Result<Document> LoadJSON(std::string_view text);

  // Nothing was loaded (an empty object or value).
  bool Empty() const;

  // The text at the path: an attribute, an element's own text, a JSON string or
  // number in its plain form; none when the path leads nowhere or to a node
  // with children.
  std::optional<std::string> Text(std::string_view path) const;
  // The text at the path read as a whole base-10 integer.
  std::optional<int64_t> Int(std::string_view path) const;
  // Every node at the path (all siblings of that name); empty when none.
  std::vector<Document> List(std::string_view path) const;

  // The root element of an XML document (whatever its name), or the whole
  // JSON value.
  Document Root() const;

  // The comments that stand directly inside the XML root element, joined.
  const std::string& RootComments() const { return rootComments_; }

 private:
  struct XMLTree;
  // One value of the XML view: an element (or the document above the root),
  // or an attribute's value or an element's text.
  struct Value {
    pugi::xml_node node;
    std::string text;
  };

  explicit Document(nlohmann::json tree) : tree_(std::move(tree)) {}
  Document(std::shared_ptr<const XMLTree> xml, std::vector<Value> values)
      : xml_(std::move(xml)), values_(std::move(values)) {}
  const nlohmann::json* Find(std::string_view path) const;
  // The values at the path in the XML view: all of them for the last part,
  // the first of each list before it.
  std::vector<Value> FindXML(std::string_view path) const;

  nlohmann::json tree_;
  // An XML document: the tree, and this document's values in it (one, or the
  // members of a list).
  std::shared_ptr<const XMLTree> xml_;
  std::vector<Value> values_;
  std::string rootComments_;
};

// The XML declaration's character set ("" when none is named), as written.
std::string DeclaredCharset(std::string_view text);
// The text converted from the named character set (a WHATWG Encoding label) to
// UTF-8; UTF-8 and its aliases pass unchanged. Unknown labels and bytes that do
// not belong to the set are errors.
errors::Result<std::string> ToUTF8(std::string_view text, std::string_view label);

// The camera's error inside a successful answer: a text beginning "# Error:",
// or an XML answer whose root holds a comment beginning " # Error:". Nil otherwise.
errors::Error errorFromResponse(const std::string& text);

}  // namespace vexo::axis_capabilities
