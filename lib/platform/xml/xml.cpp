#include "lib/platform/xml/xml.h"

#include <algorithm>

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

namespace {

struct Counts {
  size_t nodes = 0;
  size_t attributes = 0;
};

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Every node begins with '<' but text, and a text run ends at a '<' or at the
// end; every attribute holds a '='. True of any encoding that keeps ASCII.
Counts CountBytes(std::string_view s) {
  Counts c;
  const auto lt = static_cast<size_t>(std::count(s.begin(), s.end(), '<'));
  c.nodes = 2 * lt + 1;
  c.attributes = static_cast<size_t>(std::count(s.begin(), s.end(), '='));
  return c;
}

// The markup as the parser walks it: comments, character data and processing
// instructions end at their first closing sequence, attribute values at their
// quote, and text that is not all white space is one node up to the next '<'.
// An unclosed construct counts to the end of the text; the parser stops there
// with an error, having built no more than what came before.
// Sets doctype when the text has a declaration whose inside this walk does not
// follow; the caller then counts bytes instead.
Counts CountMarkup(std::string_view s, const Limits& limits, unsigned options, bool& doctype) {
  Counts c;
  const size_t n = s.size();
  auto skipPast = [&](size_t from, std::string_view end) {
    const size_t at = s.find(end, from);
    return at == std::string_view::npos ? n : at + end.size();
  };
  bool text = false;
  size_t i = 0;
  while (i < n) {
    if (c.nodes > limits.nodes || c.attributes > limits.attributes) return c;
    const char ch = s[i];
    if (ch != '<') {
      if (!Space(ch)) text = true;
      ++i;
      continue;
    }
    if (text) {
      ++c.nodes;
      text = false;
    }
    const std::string_view rest = s.substr(i);
    if (rest.substr(0, 2) == "</") {
      i = skipPast(i + 2, ">");
    } else if (rest.substr(0, 4) == "<!--") {
      if (options & pugi::parse_comments) ++c.nodes;
      i = skipPast(i + 4, "-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      if (options & pugi::parse_cdata) ++c.nodes;
      i = skipPast(i + 9, "]]>");
    } else if (rest.substr(0, 2) == "<?") {
      const size_t end = skipPast(i + 2, "?>");
      // A declaration kept as a node holds its pseudo-attributes.
      if (options & (pugi::parse_pi | pugi::parse_declaration)) {
        ++c.nodes;
        c.attributes += static_cast<size_t>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                                       s.begin() + static_cast<std::ptrdiff_t>(end), '='));
      }
      i = end;
    } else if (rest.substr(0, 2) == "<!") {
      doctype = true;
      return c;
    } else {
      ++c.nodes;
      ++i;
      while (i < n && s[i] != '>' && s[i] != '<') {
        if (s[i] == '"' || s[i] == '\'') {
          const size_t close = s.find(s[i], i + 1);
          i = close == std::string_view::npos ? n : close + 1;
          continue;
        }
        if (s[i] == '=') ++c.attributes;
        ++i;
      }
      if (i < n && s[i] == '>') ++i;
    }
  }
  if (text) ++c.nodes;
  return c;
}

}  // namespace

errors::Result<void> CheckDensity(std::string_view text, const Limits& limits, unsigned options) {
  bool doctype = false;
  Counts c;
  if (text.find('\0') == std::string_view::npos) c = CountMarkup(text, limits, options, doctype);
  if (doctype || text.find('\0') != std::string_view::npos) c = CountBytes(text);
  if (c.nodes > limits.nodes) {
    return errors::Fail(errors::Error::New("camera document too dense: more than " + std::to_string(limits.nodes) +
                                           " nodes"));
  }
  if (c.attributes > limits.attributes) {
    return errors::Fail(errors::Error::New("camera document too dense: more than " +
                                           std::to_string(limits.attributes) + " attributes"));
  }
  return {};
}

errors::Result<pugi::xml_parse_result> Load(pugi::xml_document& doc, std::string_view text, unsigned options,
                                            pugi::xml_encoding encoding, const Limits& limits) {
  doc.reset();
  if (auto dense = CheckDensity(text, limits, options); !dense) return errors::Fail(dense.error());
  return doc.load_buffer(text.data(), text.size(), options, encoding);
}

errors::Result<pugi::xml_parse_result> LoadInPlace(pugi::xml_document& doc, std::string& buffer, unsigned options,
                                                   pugi::xml_encoding encoding, const Limits& limits) {
  doc.reset();
  if (auto dense = CheckDensity(buffer, limits, options); !dense) return errors::Fail(dense.error());
  return doc.load_buffer_inplace(buffer.data(), buffer.size(), options, encoding);
}

}  // namespace vexo::xml
