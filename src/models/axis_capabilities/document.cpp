/*
 * Gives XML and JSON answers one common view, addressed by dotted paths such as "a.b". Loading
 * converts XML to UTF-8, bounds the nesting and parses; the lookups then find values by key, where
 * "-name" stands for an XML attribute and "#text" for an element's own text. XML views hold
 * handles into one shared tree, while JSON views own their part of the document. The camera-error
 * check at the end uses the same loader to read comments below the root element.
 */
#include "src/models/axis_capabilities/document.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include <pugixml.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/memory/memory.h"
#include "lib/platform/strings/strings.h"
#include "lib/platform/xml/xml.h"

namespace vexo::axis_capabilities {

namespace {

using json = nlohmann::json;

// Deeper documents are refused rather than walked: the camera's answers nest a
// handful of levels, and the walk below recurses once per level.
constexpr int kMaxDepth = 128;

// The result is a view into the argument, so it must not outlive that text. Text of nothing but
// white space gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The local part of a qualified name ("xsi:type" -> "type").
std::string LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

bool IsNamespaceDeclaration(std::string_view name) { return name == "xmlns" || name.substr(0, 6) == "xmlns:"; }

// Whether the element reads as an object (it has attributes or child elements)
// rather than as its text.
bool HasKeys(const pugi::xml_node& el) {
  // Namespace declarations do not count as keys: <a xmlns="u">5</a> still reads as the plain text
  // "5", while <a b="1">5</a> reads as an object.
  for (const pugi::xml_attribute& a : el.attributes()) {
    if (!IsNamespaceDeclaration(a.name())) return true;
  }
  for (const pugi::xml_node& c : el.children()) {
    if (c.type() == pugi::node_element) return true;
  }
  return false;
}

// The element's own text and character data, joined and trimmed.
std::string ElementText(const pugi::xml_node& el) {
  std::string text;
  for (const pugi::xml_node& c : el.children()) {
    // The pieces are joined without a separator, so 1<b/>2 gives "12". Text inside child elements
    // is not included.
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return std::string(Trim(text));
}

// The deepest element below the root, walked without recursion.
bool NestedTooDeeply(const pugi::xml_node& root) {
  pugi::xml_node n = root;
  int depth = 0;
  while (true) {
    // The root has depth 0, so an element at depth 128 passes and one at 129 is refused. Text and
    // comment nodes are walked too but do not trigger the limit.
    if (n.type() == pugi::node_element && depth > kMaxDepth) return true;
    if (pugi::xml_node first = n.first_child()) {
      n = first;
      ++depth;
      continue;
    }
    // Climbs until a node has a next sibling. Stopping at the root keeps the walk inside its
    // subtree and ends it once everything below has been visited.
    while (n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n == root) return false;
    n = n.next_sibling();
  }
}

// Turns a single JSON value into text. An object counts only through a string under "#text",
// matching the text of an XML element with attributes; null and arrays give nullopt.
std::optional<std::string> Scalar(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return j.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(j.get<int64_t>());
    // Unsigned numbers have a case of their own because values above the int64_t maximum would not
    // survive the signed conversion.
    case json::value_t::number_unsigned:
      return std::to_string(j.get<uint64_t>());
    case json::value_t::number_float:
      return format::FormatFloatShortest(j.get<double>());
    case json::value_t::boolean:
      return std::string(j.get<bool>() ? "true" : "false");
    case json::value_t::object: {
      auto t = j.find("#text");
      if (t != j.end() && t->is_string()) return t->get<std::string>();
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Bytes 0x80-0x9F of windows-1252, which the Encoding standard also uses for
// every ISO-8859-1 and ASCII label; 0 marks the five bytes that keep their
// code point.
constexpr char16_t kCP1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes one to three bytes, which covers code points up to 0xFFFF; the callers here stay below
// that. For example, 0x20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string FromCP1252(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (unsigned char b : text) {
    uint32_t cp = b;
    // Byte 0x80 maps to 0x20AC through the table, 0x81 has a 0 there and stays 0x81, and 0xE9 lies
    // outside the range and is its own code point.
    if (b >= 0x80 && b <= 0x9F && kCP1252High[b - 0x80] != 0) cp = kCP1252High[b - 0x80];
    AppendUTF8(out, cp);
  }
  return out;
}

// Encoding-standard labels to what the conversion uses: "utf-8", "windows-1252"
// (converted here) or a name iconv knows.
const std::map<std::string, std::string>& Labels() {
  // Built once, on the first call. The keys must be lower case, because ToUTF8 lowers the label
  // before it looks it up.
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> l;
    for (const char* s : {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"})
      l[s] = "utf-8";
    for (const char* s : {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                          "us-ascii", "windows-1252", "x-cp1252"})
      l[s] = "windows-1252";
    for (const char* s : {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                          "iso_8859-2:1987", "l2", "latin2"})
      l[s] = "ISO-8859-2";
    for (const char* s : {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"})
      l[s] = "ISO-8859-15";
    for (const char* s : {"cp1250", "windows-1250", "x-cp1250"}) l[s] = "WINDOWS-1250";
    for (const char* s : {"cp1251", "windows-1251", "x-cp1251"}) l[s] = "WINDOWS-1251";
    for (const char* s : {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}) l[s] = "KOI8-R";
    for (const char* s : {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                          "x-sjis"})
      l[s] = "SHIFT_JIS";
    for (const char* s : {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}) l[s] = "EUC-JP";
    for (const char* s : {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
                          "iso-ir-58", "x-gbk"})
      l[s] = "GBK";
    l["gb18030"] = "GB18030";
    for (const char* s : {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}) l[s] = "BIG5-HKSCS";
    for (const char* s : {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"})
      l[s] = "CP949";
    for (const char* s : {"unicodefffe", "utf-16be"}) l[s] = "UTF-16BE";
    for (const char* s : {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"})
      l[s] = "UTF-16LE";
    return l;
  }();
  return m;
}

errors::Result<std::string> Iconv(std::string_view text, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return errors::Fail(Errorf("unsupported charset %q", from));
  }
  // Four output bytes per input byte is the starting guess, and the extra 16 keep the buffer from
  // being empty. The surplus is cut off after the conversion.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    if (r != static_cast<size_t>(-1)) continue;
    // The output is full: double it and go on from where iconv stopped. resize may move the
    // buffer, so the write pointer is rebuilt from the count of bytes already written.
    if (errno == E2BIG) {
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    iconv_close(cd);
    // iconv advances the input as it converts, so the length minus what is left is the offset of
    // the sequence it refused.
    return errors::Fail(Errorf("invalid %s text at byte %d", from, static_cast<int64_t>(text.size() - inLeft)));
  }
  iconv_close(cd);
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

}  // namespace

// Returns the encoding named in the XML declaration exactly as written, or "" when there is no
// complete declaration or it names none. A UTF-8 byte order mark and leading white space are
// skipped first. For example, <?xml version="1.0" encoding='latin1'?> gives "latin1".
std::string DeclaredCharset(std::string_view text) {
  size_t start = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  if (text.substr(start, 5) != "<?xml") return "";
  size_t end = text.find("?>", start);
  if (end == std::string_view::npos) return "";
  std::string_view decl = text.substr(start, end - start);
  size_t pos = decl.find("encoding");
  if (pos == std::string_view::npos) return "";
  pos += 8;
  while (pos < decl.size() && (decl[pos] == ' ' || decl[pos] == '\t' || decl[pos] == '\r' || decl[pos] == '\n')) ++pos;
  if (pos >= decl.size() || decl[pos] != '=') return "";
  ++pos;
  while (pos < decl.size() && (decl[pos] == ' ' || decl[pos] == '\t' || decl[pos] == '\r' || decl[pos] == '\n')) ++pos;
  if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return "";
  // The value ends at the same kind of quote that opened it.
  char q = decl[pos++];
  size_t close = decl.find(q, pos);
  if (close == std::string_view::npos) return "";
  return std::string(decl.substr(pos, close - pos));
}

// An empty label means the text is taken as UTF-8 already; that and a UTF-8 label copy the bytes
// unchanged. An unknown label is an error rather than a guess.
errors::Result<std::string> ToUTF8(std::string_view text, std::string_view label) {
  std::string key = strings::ToLower(Trim(label));
  if (key.empty()) return std::string(text);
  auto it = Labels().find(key);
  if (it == Labels().end()) return errors::Fail(Errorf("unsupported charset %q", std::string(label)));
  if (it->second == "utf-8") return std::string(text);
  if (it->second == "windows-1252") return FromCP1252(text);
  return Iconv(text, it->second);
}

struct Document::XMLTree {
  // A large answer's tree is many small blocks: hand them back once it goes.
  ~XMLTree() {
    // The size is read before the buffer goes. The tree is reset first because it points into the
    // buffer, and the swap releases the storage, which clear() need not do.
    const size_t size = buffer.size();
    doc.reset();
    std::string().swap(buffer);
    memory::AfterFree(size);
  }
  // The parsed text: the tree's names and values point into it.
  std::string buffer;
  pugi::xml_document doc;
};

namespace {

// The values under key of an element read as an object, in the order of the
// JSON view: an attribute's value first (the last attribute of that local
// name), then the child elements of that local name.
template <class Value>
std::vector<Value> ValuesAt(const pugi::xml_node& el, std::string_view key) {
  std::vector<Value> out;
  if (key == "#text") {
    std::string text = ElementText(el);
    if (!text.empty()) out.push_back(Value{{}, std::move(text)});
    return out;
  }
  if (key.substr(0, 1) == "-") {
    const char* value = nullptr;
    // There is no early exit, so a later attribute with the same local name replaces an earlier
    // one. Key "-sl" on <p sl="7"/> gives "7".
    for (const pugi::xml_attribute& a : el.attributes()) {
      if (!IsNamespaceDeclaration(a.name()) && LocalName(a.name()) == key.substr(1)) value = a.value();
    }
    if (value) out.push_back(Value{{}, value});
  }
  for (const pugi::xml_node& c : el.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == key) out.push_back(Value{c, {}});
  }
  return out;
}

}  // namespace

// Takes the text by value so that it can be moved into the tree and parsed in place without
// another copy. Failures of conversion, syntax, a missing root element and excess depth all come
// back as errors.
errors::Result<Document> Document::LoadXML(std::string text) {
  auto tree = std::make_shared<XMLTree>();
  std::string label = DeclaredCharset(text);
  if (!label.empty()) {
    auto c = ToUTF8(text, label);
    if (!c) return errors::Fail(Errorf("xml charset %q: %w", label, c.error()));
    // Frees the unconverted text before parsing, so that it does not take up memory beside the
    // converted copy and the tree.
    std::string().swap(text);
    tree->buffer = std::move(*c);
  } else {
    tree->buffer = std::move(text);
  }
  // Comments have to be asked for, since pugixml's default drops them and errorFromResponse
  // depends on them. The encoding is fixed because any declared charset has been converted by now.
  auto parsed = xml::LoadInPlace(tree->doc, tree->buffer, pugi::parse_default | pugi::parse_comments,
                                 pugi::encoding_utf8);
  if (!parsed) return errors::Fail(parsed.error());
  const pugi::xml_parse_result& r = *parsed;
  if (!r) {
    return errors::Fail(Errorf("xml syntax error at byte %d: %s", static_cast<int64_t>(r.offset), r.description()));
  }
  pugi::xml_node root = tree->doc.document_element();
  if (!root) return errors::Fail(errors::Error::New("xml document has no root element"));
  if (NestedTooDeeply(root)) return errors::Fail(errors::Error::New("xml document nested too deeply"));
  std::string comments;
  // Collects only comments directly below the root element, joined in document order; those before
  // the root or deeper in the tree are left out.
  for (const pugi::xml_node& c : root.children()) {
    if (c.type() == pugi::node_comment) comments += c.value();
  }
  // The handle is taken before the tree pointer is moved away. It is the document node, not the
  // root element, so paths start with the root element's name.
  pugi::xml_node top = tree->doc;
  Document d(std::move(tree), {Value{top, {}}});
  d.rootComments_ = std::move(comments);
  return d;
}

errors::Result<Document> Document::LoadJSON(std::string_view text) {
  // The same nesting bound as for XML; nlohmann's parser recurses per level.
  size_t open = 0, maxOpen = 0;
  // Brackets inside strings must not count: {"a":"[["} has depth 1. The escape flag keeps a \"
  // from ending the string early.
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') maxOpen = std::max(maxOpen, ++open);
    else if ((c == '}' || c == ']') && open > 0) --open;
  }
  if (maxOpen > static_cast<size_t>(kMaxDepth)) return errors::Fail(errors::Error::New("json document nested too deeply"));
  // The last argument turns exceptions off, so bad input yields a discarded value, which is
  // checked next.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::Error::New("invalid json document"));
  return Document(std::move(j));
}

// For JSON, null and empty containers are empty, but a scalar is not, even an empty string.
bool Document::Empty() const {
  if (xml_) return values_.empty();
  return tree_.is_null() || ((tree_.is_object() || tree_.is_array()) && tree_.empty());
}

// Returns a pointer into this document's own tree, valid only while the document lives unchanged,
// or null when a step finds nothing. An empty path is the whole tree.
const nlohmann::json* Document::Find(std::string_view path) const {
  const json* cur = &tree_;
  if (path.empty()) return cur;
  size_t pos = 0;
  while (true) {
    size_t dot = path.find('.', pos);
    std::string_view part = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (cur->is_array()) {
      if (cur->empty()) return nullptr;
      // Only one array level is entered per step. In {"a":[{"b":1},{"b":2}]} the path "a.b"
      // reaches 1, while an array inside an array ends the search.
      cur = &(*cur)[0];
    }
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(part));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    // The last key's value is returned as it is, so an array there stays whole for List to spread
    // out.
    if (dot == std::string_view::npos) return cur;
    pos = dot + 1;
  }
}

// Returns all values under the last key but follows only the first match at each step before it.
// In <r><g><p>1</p><p>2</p></g><g><p>3</p></g></r> the path "r.g.p" gives the elements with 1 and
// 2, not 3.
std::vector<Document::Value> Document::FindXML(std::string_view path) const {
  if (path.empty()) return values_;
  std::vector<Value> cur;
  const Value* at = values_.empty() ? nullptr : &values_.front();
  size_t pos = 0;
  while (true) {
    size_t dot = path.find('.', pos);
    std::string_view part = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Only an element with attributes or children has keys; a list is entered
    // at its first member.
    if (!at || !at->node || !HasKeys(at->node)) return {};
    // at points into cur, so the next values are gathered completely before cur is replaced, and
    // at is set anew afterwards.
    std::vector<Value> next = ValuesAt<Value>(at->node, part);
    if (next.empty()) return {};
    cur = std::move(next);
    if (dot == std::string_view::npos) return cur;
    at = &cur.front();
    pos = dot + 1;
  }
}

std::optional<std::string> Document::Text(std::string_view path) const {
  if (xml_) {
    std::vector<Value> found = FindXML(path);
    if (found.empty()) return std::nullopt;
    const Value& v = found.front();
    if (!v.node) return v.text;
    // An element without keys has a text even when it is empty: <a/> gives "". One with keys but
    // no text, such as <a b="1"/>, gives nullopt.
    if (!HasKeys(v.node)) return ElementText(v.node);
    std::string text = ElementText(v.node);
    if (text.empty()) return std::nullopt;
    return text;
  }
  const json* j = Find(path);
  if (!j) return std::nullopt;
  if (j->is_array()) {
    if (j->empty()) return std::nullopt;
    j = &(*j)[0];
  }
  return Scalar(*j);
}

// A missing path and a text that does not convert both give nullopt, so callers cannot tell them
// apart here.
std::optional<int64_t> Document::Int(std::string_view path) const {
  auto t = Text(path);
  if (!t) return std::nullopt;
  auto n = strings::Atoi(*t);
  if (!n) return std::nullopt;
  return *n;
}

// Steps through one wrapper level: {"data":{"a":1}} becomes {"a":1}, and a freshly loaded XML
// document becomes its root element. With several different keys the view is returned unchanged.
Document Document::Root() const {
  if (xml_) {
    // An object of one key stands for that key's value.
    if (values_.size() != 1 || !values_.front().node || !HasKeys(values_.front().node)) return *this;
    const pugi::xml_node& el = values_.front().node;
    std::optional<std::string> key;
    // Records the first key and accepts only repeats of it. In <l><i/><i/></l> both children share
    // the key "i", so the result holds both elements.
    auto one = [&key](std::string k) {
      if (key && *key != k) return false;
      key = std::move(k);
      return true;
    };
    for (const pugi::xml_attribute& a : el.attributes()) {
      if (!IsNamespaceDeclaration(a.name()) && !one("-" + LocalName(a.name()))) return *this;
    }
    for (const pugi::xml_node& c : el.children()) {
      if (c.type() == pugi::node_element && !one(LocalName(c.name()))) return *this;
    }
    if (!ElementText(el).empty() && !one("#text")) return *this;
    // The new view shares the tree, which keeps its node handles valid. The root comments are not
    // passed on to it.
    Document d(xml_, ValuesAt<Value>(el, *key));
    return d;
  }
  if (tree_.is_object() && tree_.size() == 1) return Document(tree_.begin().value());
  return Document(tree_);
}

// Callers need not know whether the camera sent one value or several: a lone value gives a list of
// one, an array gives its members, and a missing path gives an empty list.
std::vector<Document> Document::List(std::string_view path) const {
  std::vector<Document> out;
  if (xml_) {
    for (Value& v : FindXML(path)) out.push_back(Document(xml_, {std::move(v)}));
    return out;
  }
  const json* j = Find(path);
  if (!j) return out;
  if (j->is_array()) {
    for (const auto& e : *j) out.push_back(Document(e));
  } else {
    out.push_back(Document(*j));
  }
  return out;
}

// An empty error means that none was found. The plain form must stand at the very start of the
// text, so "# Error:" further down is not recognised.
errors::Error errorFromResponse(const std::string& text) {
  if (text.rfind("# Error:", 0) == 0) return Errorf("error returned from camera: %s", text);
  // Without a comment there is nothing to find, and no tree to build.
  if (text.find("<!--") == std::string::npos && DeclaredCharset(text).empty()) return {};
  auto doc = Document::LoadXML(text);
  // The space before "#" is part of the match, as in <!-- # Error: ... -->. A text that fails to
  // parse is not reported here and gives an empty error.
  if (doc && doc->RootComments().rfind(" # Error:", 0) == 0) {
    return Errorf("xml error returned from camera: %s", doc->RootComments());
  }
  return {};
}

}  // namespace vexo::axis_capabilities
