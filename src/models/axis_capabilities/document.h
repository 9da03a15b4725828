// A camera answer, XML or JSON, read through dotted paths: "a.b.c" walks nested
// elements (or JSON objects), "-name" as the last part names an XML attribute,
// and a list met on the way is entered at its first element. XML whose
// declaration names another character set is converted to UTF-8 first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"

namespace vexo::axis_capabilities {

class Document {
 public:
  Document() = default;

  // An XML text: the root element becomes the first path part.
  static errors::Result<Document> LoadXML(std::string_view text);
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
  explicit Document(nlohmann::json tree) : tree_(std::move(tree)) {}
  const nlohmann::json* Find(std::string_view path) const;

  nlohmann::json tree_;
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
