// "toYaml" and "fromYaml": a block-style YAML writer with four-space indentation
// (quoting scalars that would read back as another type), and YAML reading on
// yaml-cpp with the YAML 1.2 core types.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <unordered_map>

#include "lib/platform/format/format.h"
#include "lib/platform/texttemplate/internal.h"
#include "lib/platform/texttemplate/timeutil.h"

namespace vexo::texttemplate {

namespace {

// ---- scalar resolution --------------------------------------------------------

bool IsOldBool(std::string_view s) {
  // These words are booleans in YAML 1.1 but plain strings to Resolve, so String asks here before
  // it leaves a scalar unquoted. "yes" is written in double quotes, and a reader that follows the
  // older rules still gets text. The words true and false are absent because Resolve already turns
  // them into booleans.
  static const char* const kWords[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                       "n", "N", "no",  "No",  "NO",  "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}


// [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?
bool IsBase60Float(std::string_view s) {
  // Example: "1:30" passes with one group, while "1:75" fails because a two-digit group may not
  // start above 5. In "12:345" the group stops after "34", the leftover "5" is no colon, and the
  // final length test rejects it.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 2) ++i;
    size_t n = i - start;
    if (n == 0) return false;
    if (n == 2 && s[start] > '5') return false;
    ++groups;
  }
  // Without a colon group the text is an ordinary number, which Resolve judges by itself.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYamlFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A lone "." or "+." has no digits and is no number. In the other branch the digits after the
    // dot are optional, so "5." is accepted.
    if (i == st) return false;
  } else {
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == st) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" stay strings.
    if (i == st) return false;
  }
  return i == s.size();
}

// Reads the digits after any sign and prefix have been removed. A failure leaves out untouched, so
// the caller can go on to try another type. Empty input fails, and so does a character that is no
// digit in this base, since anything unknown maps to 99.
bool ParseIntBase(std::string_view s, int base, bool neg, Value& out) {
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The bound is tested after each digit, so v is at most UINT64_MAX before the next
    // multiplication and the 128-bit accumulator cannot wrap.
    if (v > static_cast<unsigned __int128>(UINT64_MAX)) return false;
  }
  if (neg) {
    // The negative range reaches one further than the positive one: a magnitude of
    // 9223372036854775808 is accepted and becomes INT64_MIN. The negation below is done on the
    // unsigned value because negating that magnitude as int64_t would overflow.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return false;
    out = Value::Int(static_cast<int64_t>(0 - static_cast<uint64_t>(v)));
    return true;
  }
  // A positive value above INT64_MAX keeps its exact digits as a Uint; 9223372036854775808 is the
  // first such value.
  if (v > static_cast<unsigned __int128>(INT64_MAX)) {
    out = Value::Uint(static_cast<uint64_t>(v));
    return true;
  }
  out = Value::Int(static_cast<int64_t>(v));
  return true;
}

// A signed 64-bit integer in base 0 (decimal, 0x, 0o, 0b or 0 prefixes, "_"
// between digits) and the YAML 1.1 / 1.2 integer spellings.
bool ResolveInt(std::string_view plain, Value& out) {
  bool neg = false;
  std::string_view s = plain;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The size tests demand at least one character after the prefix. A bare "0x" falls through to
  // the leading-zero rule, where "x" is no octal digit, and so fails as an integer.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return ParseIntBase(s.substr(2), 16, neg, out);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) return ParseIntBase(s.substr(2), 8, neg, out);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) return ParseIntBase(s.substr(2), 2, neg, out);
  // A leading zero means octal, so "010" is 8. "08" fails here, and Resolve then reads it as the
  // float 8. A single "0" is kept out by the size test and goes to the decimal case.
  if (s.size() > 1 && s[0] == '0') return ParseIntBase(s.substr(1), 8, neg, out);
  return ParseIntBase(s, 10, neg, out);
}

// 2006-1-2, with an optional time part.
bool ResolveTimestamp(std::string_view s, Value& out) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Demanding exactly four digits and a dash turns ordinary numbers away before the layouts are
  // tried one by one.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  static const char* const kLayouts[] = {"2006-1-2T15:4:5.999999999Z07:00", "2006-1-2t15:4:5.999999999Z07:00",
                                         "2006-1-2 15:4:5.999999999", "2006-1-2"};
  for (const char* l : kLayouts) {
    auto t = ParseTime(l, s);
    if (t) {
      // Zone-less timestamps are UTC.
      std::string_view lay = l;
      TimeValue tv = *t;
      // Layouts without a zone field take the parsed calendar fields as they stand and compute the
      // seconds from them again as UTC. The two layouts holding "Z07" keep the instant that the
      // text's own offset gives.
      if (lay.find("Z07") == std::string_view::npos) {
        Civil c = ToCivil(tv);
        TimeValue u;
        u.sec = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 +
                c.hour * 3600 + c.min * 60 + c.sec;
        u.nsec = tv.nsec;
        tv = u;
      }
      out = Value::Time(tv);
      return true;
    }
  }
  return false;
}

// The value a plain scalar stands for.
Value Resolve(const std::string& in, bool* is_str = nullptr) {
  // The flag becomes true only at the end, when no other type has matched. An early return
  // therefore tells String that the bare text would read back as something other than a string.
  // Callers that need just the value pass no pointer.
  if (is_str) *is_str = false;
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return Value::Nil();
  if (in == "true" || in == "True" || in == "TRUE") return Value(true);
  if (in == "false" || in == "False" || in == "FALSE") return Value(false);
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") return Value(INFINITY);
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") return Value(-INFINITY);
  if (in == ".nan" || in == ".NaN" || in == ".NAN") return Value(NAN);
  char c = in[0];
  if (c == '.') {
    char* end = nullptr;
    double f = std::strtod(in.c_str(), &end);
    if (end == in.c_str() + in.size() && IsYamlFloat(in)) return Value(f);
  } else if ((c >= '0' && c <= '9') || c == '+' || c == '-') {
    Value t;
    if (ResolveTimestamp(in, t)) return t;
    // Underscores are removed for the number tests alone: "1_000" gives the integer 1000, while
    // text that turns out to be no number is returned with its underscores in place.
    std::string plain;
    for (char ch : in) {
      if (ch != '_') plain += ch;
    }
    Value iv;
    // Integers go first because IsYamlFloat also accepts bare digits, and "42" would otherwise
    // become a float. Digits too large for 64 bits, such as 18446744073709551616, fail here and
    // come out as a float.
    if (ResolveInt(plain, iv)) return iv;
    if (IsYamlFloat(plain)) return Value(std::strtod(plain.c_str(), nullptr));
  }
  if (is_str) *is_str = true;
  return Value(in);
}

// ---- writing ------------------------------------------------------------------

// yaml.v3's key order: text order, with runs of digits compared as numbers.
bool KeyLess(const std::string& a, const std::string& b) {
  auto isdig = [](char c) { return c >= '0' && c <= '9'; };
  auto islet = [](unsigned char c) { return std::isalpha(c) || c >= 0x80; };
  // Remembers whether the last character the two keys share was a digit, which tells the letter
  // case below whether the keys part inside or just after a number.
  bool digits = false;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) {
      digits = isdig(a[i]);
      continue;
    }
    bool al = islet(static_cast<unsigned char>(a[i])), bl = islet(static_cast<unsigned char>(b[i]));
    if (al && bl) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    if (al || bl) {
      // After a shared digit the letter sorts first, because the other key's number may go on:
      // "a1b" comes before "a12". Elsewhere the non-letter sorts first, so "a1" comes before "ab".
      if (digits) return al;
      return bl;
    }
    int64_t an = 0, bn = 0;
    // When the keys part at a zero, that zero is a place value if a nonzero digit stands before it
    // in the same run. Starting both numbers at 1 restores that: for "a100" and "a12" the
    // comparison is 100 with 12, where the bare remainders "00" and "2" would give the wrong
    // order.
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && isdig(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < a.size() && isdig(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && isdig(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    // Equal numbers can still differ in length through leading zeros; the shorter run sorts first,
    // so "a1" comes before "a01". If neither character is a digit, both runs are empty and the
    // byte comparison below decides.
    if (ai != bi) return ai < bi;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Length of a UTF-8 sequence judged by its first byte. Continuation bytes and impossible lead
// bytes count as 1, so loops that step by this value always move on; String recognises a bad byte
// by the result 1 for a byte of 0x80 or above.
size_t Utf8Len(unsigned char c) { return c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1; }

// Tests one character by its bytes; i must be the start of a character. Bytes past the end read as
// 0, so a cut-off sequence stays within the view. Tab and carriage return are not printable here,
// nor are surrogates, the byte order mark, U+FFFE and U+FFFF. Four-byte characters also fail,
// which makes Double write them as escapes.
bool IsPrintableAt(std::string_view v, size_t i) {
  unsigned char b = static_cast<unsigned char>(v[i]);
  auto at = [&](size_t k) -> unsigned char { return i + k < v.size() ? static_cast<unsigned char>(v[i + k]) : 0; };
  return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && at(1) >= 0xA0) || (b > 0xC2 && b < 0xED) ||
         (b == 0xED && at(1) < 0xA0) || b == 0xEE ||
         (b == 0xEF && !(at(1) == 0xBB && at(2) == 0xBF) && !(at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)));
}
// Besides CR and LF this accepts U+0085, U+2028 and U+2029, which take two or three bytes. Callers
// must therefore advance by Utf8Len and not by one.
bool IsBreakAt(std::string_view v, size_t i) {
  unsigned char b = static_cast<unsigned char>(v[i]);
  auto at = [&](size_t k) -> unsigned char { return i + k < v.size() ? static_cast<unsigned char>(v[i + k]) : 0; };
  return b == '\r' || b == '\n' || (b == 0xC2 && at(1) == 0x85) || (b == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9));
}
bool IsBlankAt(std::string_view v, size_t i) { return i < v.size() && (v[i] == ' ' || v[i] == '\t'); }

// Says which styles can carry a text unchanged. The style flags start out true and Analyze clears
// those that some character or position rules out; Scalar then picks a style that is left. Double
// quotes have no flag because they are the last resort.
struct Analysis {
  bool multiline = false, block_plain = true, single = true, block = true;
};

Analysis Analyze(std::string_view v) {
  Analysis a;
  if (v.empty()) {
    a.block = false;
    return a;
  }
  bool block_ind = false, line_breaks = false, special = false, tabs = false;
  bool lead_space = false, lead_break = false, trail_space = false, trail_break = false, break_space = false,
       space_break = false, prev_space = false, prev_break = false;
  // At the start of a line these three characters can mark a document's start or end, so text
  // opening with them is not written plain.
  if (v.size() >= 3 && (v.substr(0, 3) == "---" || v.substr(0, 3) == "...")) block_ind = true;
  bool preceded = true;
  for (size_t i = 0, w = 0; i < v.size(); i += w) {
    w = Utf8Len(static_cast<unsigned char>(v[i]));
    // True at the end of the text too: a final ":" or a lone "-" would be read as an indicator
    // just as one with a blank after it.
    bool followed = i + w >= v.size() || IsBlankAt(v, i + w);
    char c = v[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!': case '|':
        case '>': case '\'': case '"': case '%': case '@': case '`': block_ind = true; break;
        case '?': case ':': if (followed) block_ind = true; break;
        case '-': if (followed) block_ind = true; break;
        default: break;
      }
    } else {
      // A colon ends a key only before a blank or the end, and a "#" opens a comment only after a
      // blank or break. "a:b" and "a#b" can stay plain, while "a: b" and "a #b" need quotes.
      if (c == ':' && followed) block_ind = true;
      if (c == '#' && preceded) block_ind = true;
    }
    // Tabs have a flag of their own because IsPrintableAt rejects them. They rule out plain and
    // single quotes but still allow a literal block, which an unprintable character does not.
    if (c == '\t') tabs = true;
    else if (!IsPrintableAt(v, i)) special = true;
    if (c == ' ') {
      if (i == 0) lead_space = true;
      if (i + w == v.size()) trail_space = true;
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (IsBreakAt(v, i)) {
      line_breaks = true;
      if (i == 0) lead_break = true;
      if (i + w == v.size()) trail_break = true;
      if (prev_space) space_break = true;
      prev_space = false;
      prev_break = true;
    } else {
      prev_space = prev_break = false;
    }
    preceded = c == ' ' || c == '\t' || IsBreakAt(v, i) || c == '\0';
  }
  a.multiline = line_breaks;
  if (lead_space || lead_break || trail_space || trail_break) a.block_plain = false;
  if (trail_space) a.block = false;
  // The two mixed cases differ. A space after a break, as in "a\n b", still leaves the literal
  // block open; a space before a break, as in "a \nb", closes that too and leaves double quotes.
  if (break_space) a.block_plain = a.single = false;
  if (space_break || tabs || special) a.block_plain = a.single = false;
  if (space_break || special) a.block = false;
  if (line_breaks) a.block_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

class Emitter {
 public:
  std::string out;

  // Writes one value at the current position and calls itself for children. in_seq_item says that
  // a dash has just been written, which makes the child indent by two and share the dash's line.
  // key limits a scalar to styles that fit on one line.
  void Node(const Value& v, bool in_seq_item, bool key = false) {
    internal::WalkStep step(16 + (v.IsString() ? v.Len() : 0));
    switch (v.kind()) {
      case Kind::Map: {
        const Map& m = v.AsMap();
        if (m.empty()) {
          // Without entries the block form would write nothing at all, and the value would read
          // back as null; the flow form keeps the empty map apart from that. Empty lists get the
          // same treatment.
          Indicator("{", true, true, false);
          Indicator("}", false, false, false);
          return;
        }
        std::vector<const std::pair<const std::string, Value>*> items;
        for (const auto& kv : m) items.push_back(&kv);
        // Sorting pointers leaves the values where they are; they point into m, which outlives the
        // loop below.
        std::stable_sort(items.begin(), items.end(), [](auto* x, auto* y) { return KeyLess(x->first, y->first); });
        Increase(false, in_seq_item);
        for (auto* kv : items) {
          WriteIndent();
          Node(Value(kv->first), false, true);
          // Leaving whitespace_ false makes the value that follows put a space before itself. A
          // nested block collection instead starts a new line, because the colon also cleared
          // indention_.
          Indicator(":", false, false, false);
          Node(kv->second, false);
        }
        Pop();
        return;
      }
      case Kind::Record: {
        if (v.type() == GoType::Semver) {
          String(Print(v), in_seq_item, key);
          return;
        }
        Map m;
        // Fields become lower-case keys in a temporary map, and the map case then sorts and writes
        // them. Names that differ only in case would fall on one key, the later one winning.
        for (const auto& [k, e] : v.AsRecord().fields) {
          std::string lk = k;
          for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          m[lk] = e;
        }
        Node(Value(std::move(m)), in_seq_item, key);
        return;
      }
      case Kind::List: {
        const List& l = v.AsList();
        if (l.empty()) {
          Indicator("[", true, true, false);
          Indicator("]", false, false, false);
          return;
        }
        Increase(false, in_seq_item);
        for (const auto& e : l) {
          WriteIndent();
          // The dash counts as indentation, so a nested collection can open on the same line: a
          // list inside a list starts as "- - a" and a map as "- a: 1".
          Indicator("-", true, false, true);
          Node(e, true);
        }
        Pop();
        return;
      }
      case Kind::String: String(v.AsString(), in_seq_item, key); return;
      case Kind::Time:
        // Times, numbers, booleans and null go straight to Scalar. String would find that their
        // text resolves to another type and quote it, and they would read back as strings.
        Scalar(FormatTime(v.AsTime(), "2006-01-02T15:04:05.999999999Z07:00"), 'p', in_seq_item, key);
        return;
      case Kind::Float: {
        double f = v.AsFloat();
        std::string s = std::isnan(f) ? ".nan" : std::isinf(f) ? (f > 0 ? ".inf" : "-.inf") : FormatFloat(f);
        Scalar(s, 'p', in_seq_item, key);
        return;
      }
      case Kind::Invalid:
      case Kind::Nil: Scalar("null", 'p', in_seq_item, key); return;
      default: Scalar(Print(v), 'p', in_seq_item, key); return;
    }
  }

  void Finish() {
    // A literal block whose text ends in a newline has already closed its line, so a break is
    // added only to an open one.
    if (column_ != 0) Break();
  }

 private:
  // Minus one means that no collection or scalar is open yet. Increase saves the old value on
  // indents_ and Pop restores it, so the two calls must stay paired.
  int indent_ = -1;
  std::vector<int> indents_;
  // Counted in characters, not bytes: Write skips UTF-8 continuation bytes, so an accented letter
  // takes one column.
  int column_ = 0;
  // whitespace_ says that the next token needs no space before it. indention_ says that the line
  // so far holds nothing but indentation and dashes; WriteIndent uses it to decide whether an
  // entry may stay on the current line.
  bool whitespace_ = true, indention_ = true;

  void Put(char c) {
    out += c;
    ++column_;
  }
  void Break() {
    out += '\n';
    column_ = 0;
    indention_ = true;
  }
  void Write(std::string_view s) {
    for (unsigned char c : s) {
      out += static_cast<char>(c);
      if ((c & 0xC0) != 0x80) ++column_;
    }
  }
  void WriteIndent() {
    int ind = indent_ < 0 ? 0 : indent_;
    // Starts a new line unless the current one can still take the entry. After the dash of a root
    // list the column is 1 and the new indent 2, so one space is added and the nested entry
    // follows on that line. After "k:" indention_ is false and the line is broken.
    if (!indention_ || column_ > ind || (column_ == ind && !whitespace_)) Break();
    while (column_ < ind) Put(' ');
    whitespace_ = true;
  }
  void Indicator(std::string_view s, bool need_ws, bool is_ws, bool is_indention) {
    if (need_ws && !whitespace_) Put(' ');
    Write(s);
    whitespace_ = is_ws;
    indention_ = indention_ && is_indention;
  }
  void Increase(bool flow, bool in_seq_item) {
    indents_.push_back(indent_);
    // At the root a collection starts in column 0, but a scalar gets 4 so that the lines of a
    // top-level literal block are indented.
    if (indent_ < 0) indent_ = flow ? 4 : 0;
    else if (in_seq_item) indent_ += 2;
    else indent_ = 4 * ((indent_ + 4) / 4);
  }
  void Pop() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void String(const std::string& s, bool in_seq_item, bool key) {
    bool valid = true;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t n = Utf8Len(c);
      // Catches stray continuation bytes, impossible lead bytes and a sequence cut off by the end.
      // It must come before the loop below, which reads s[i + k] without a bounds test of its own.
      if (c >= 0x80 && (n == 1 || i + n > s.size())) {
        valid = false;
        break;
      }
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) valid = false;
      }
      if (!valid) break;
      i += n;
    }
    if (!valid) {
      Scalar(s, 'd', in_seq_item, key);
      return;
    }
    bool is_str = false;
    Resolve(s, &is_str);
    bool plain_ok = is_str && !IsBase60Float(s) && !IsOldBool(s);
    // Text with a newline asks for a literal block, which always reads back as a string, so its
    // type need not be checked. Otherwise "123", "yes" and "1:30" get double quotes and "hello"
    // stays plain.
    char style = s.find('\n') != std::string::npos ? 'l' : plain_ok ? 'p' : 'd';
    Scalar(s, style, in_seq_item, key);
  }

  // Takes the wished style (p plain, s single, l literal, d double) and weakens it until the text
  // fits. The tests must run in this order, since plain may turn into single and single into
  // double: "a: b" ends in single quotes, while text with a leading tab goes on to double quotes.
  void Scalar(const std::string& v, char style, bool in_seq_item, bool key) {
    Analysis a = Analyze(v);
    if (key && a.multiline) style = 'd';
    if (style == 'p') {
      if (!a.block_plain) style = 's';
      if (v.empty() && key) style = 's';
    }
    if (style == 's' && !a.single) style = 'd';
    if (style == 'l' && (!a.block || key)) style = 'd';
    Increase(true, in_seq_item);
    switch (style) {
      case 'p':
        if (!whitespace_ && !v.empty()) Put(' ');
        Write(v);
        whitespace_ = false;
        indention_ = false;
        break;
      case 's': {
        Indicator("'", true, false, false);
        for (char c : v) {
          // Inside single quotes the quote itself is the one character with an escape, and it is
          // written twice.
          if (c == '\'') Put('\'');
          Put(c);
        }
        Indicator("'", false, false, false);
        break;
      }
      case 'l': Literal(v); break;
      default: Double(v); break;
    }
    Pop();
  }

  void Literal(const std::string& v) {
    Indicator("|", true, false, false);
    if (!v.empty() && (v[0] == ' ' || IsBreakAt(v, 0))) Write("4");
    std::string chomp;
    if (v.empty()) {
      chomp = "-";
    } else {
      // Steps back over continuation bytes to the start of the last character, because a closing
      // line break can be two or three bytes long. The mark then depends on the ending: "a\nb"
      // gives "-" for no final break, "a\n" gives none, and "a\n\n" gives "+" to keep the extra
      // one.
      size_t i = v.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) --i;
      if (!IsBreakAt(v, i)) {
        chomp = "-";
      } else if (i > 0) {
        size_t j = i - 1;
        while (j > 0 && (static_cast<unsigned char>(v[j]) & 0xC0) == 0x80) --j;
        if (IsBreakAt(v, j)) chomp = "+";
      } else {
        chomp = "+";
      }
    }
    if (!chomp.empty()) Write(chomp);
    Break();
    whitespace_ = true;
    // True at the start of each line, so the indent is written just before the first character of
    // a line and blank lines get no trailing spaces.
    bool breaks = true;
    for (size_t i = 0; i < v.size();) {
      if (IsBreakAt(v, i)) {
        size_t w = Utf8Len(static_cast<unsigned char>(v[i]));
        if (v[i] == '\n') {
          Break();
        } else {
          out.append(v, i, w);
          column_ = 0;
          indention_ = true;
        }
        i += w;
        breaks = true;
      } else {
        if (breaks) {
          WriteIndent();
          breaks = false;
        }
        size_t w = Utf8Len(static_cast<unsigned char>(v[i]));
        Write(std::string_view(v).substr(i, w));
        i += w;
        indention_ = false;
      }
    }
  }

  void Double(const std::string& v) {
    Indicator("\"", true, false, false);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < v.size();) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      size_t w = Utf8Len(c);
      // A sequence cut short by the end is handled as a single byte, which keeps the loop below
      // inside the string.
      if (i + w > v.size()) w = 1;
      uint32_t r = c;
      if (w > 1) {
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For the bytes C3 A9 this gives 3, then 3 * 64 + 0x29 = 0xE9.
        r = c & (0x7F >> w);
        for (size_t k = 1; k < w; ++k) r = (r << 6) | (static_cast<unsigned char>(v[i + k]) & 0x3F);
      }
      bool bom = w == 3 && r == 0xFEFF;
      // Breaks need their own test because IsPrintableAt accepts a newline, and a raw one inside
      // the quotes would be folded by the reader.
      if (!IsPrintableAt(v, i) || bom || IsBreakAt(v, i) || c == '"' || c == '\\') {
        Put('\\');
        switch (r) {
          case 0: Put('0'); break;
          case 7: Put('a'); break;
          case 8: Put('b'); break;
          case 9: Put('t'); break;
          case 0xA: Put('n'); break;
          case 0xB: Put('v'); break;
          case 0xC: Put('f'); break;
          case 0xD: Put('r'); break;
          case 0x1B: Put('e'); break;
          case '"': Put('"'); break;
          case '\\': Put('\\'); break;
          case 0x85: Put('N'); break;
          case 0xA0: Put('_'); break;
          case 0x2028: Put('L'); break;
          case 0x2029: Put('P'); break;
          default: {
            int digits;
            if (r <= 0xFF) {
              Put('x');
              digits = 2;
            } else if (r <= 0xFFFF) {
              Put('u');
              digits = 4;
            } else {
              Put('U');
              digits = 8;
            }
            // Writes the highest hex digit first and pads with zeros to the width of the escape:
            // U+1F600 becomes "\U0001F600".
            for (int k = digits - 1; k >= 0; --k) Put(kHex[(r >> (4 * k)) & 15]);
          }
        }
      } else {
        Write(std::string_view(v).substr(i, w));
      }
      i += w;
    }
    Indicator("\"", false, false, false);
  }
};

// ---- reading --------------------------------------------------------------------

const size_t kMaxYamlDepth = 512;

// Reads nodes as yaml.v3 decodes them into interface values. Type errors (a key
// given twice in one mapping) are collected and leave the value they concern unset
// (Invalid) while the rest decodes; other failures end the decoding.
class Decoder {
 public:
  // Filled while Node runs, even when Node succeeds, so a caller has to look here as well before
  // it takes the result as complete.
  std::vector<std::string> terrors;

  errors::Result<Value> Node(const YAML::Node& n, size_t depth) {
    if (depth > kMaxYamlDepth) return errors::Fail(Error::New("yaml: exceeded max depth of 512"));
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: return Value::Nil();
      case YAML::NodeType::Scalar: return Scalar(n);
      case YAML::NodeType::Sequence: {
        List l;
        for (const auto& e : n) {
          auto v = Node(e, depth + 1);
          if (!v) return v;
          // An element left Invalid by a collected type error is skipped, which makes the list
          // shorter than the sequence it was read from.
          if (v->IsValid()) l.push_back(std::move(*v));
        }
        return Value(std::move(l));
      }
      case YAML::NodeType::Map: return Mapping(n, depth);
    }
    return Value::Nil();
  }

  // "yaml: unmarshal errors:" with one line per collected error; empty when none.
  std::string TypeErrorText() const {
    if (terrors.empty()) return {};
    std::string s = "yaml: unmarshal errors:";
    for (const auto& e : terrors) s += "\n  " + e;
    return s;
  }

 private:
  static errors::Result<Value> Scalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    const std::string& s = n.Scalar();
    // yaml-cpp gives an untagged quoted scalar the tag "!" and a plain one "?". So "5" in quotes
    // stays text, while a bare 5 goes through Resolve.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
    if (tag == "?" || tag.empty()) return Resolve(s);
    if (tag == "tag:yaml.org,2002:int") {
      Value v;
      if (ResolveInt(s, v)) return v;
      return errors::Fail(Error::New("yaml: cannot decode !!str `" + s + "` as a !!int"));
    }
    if (tag == "tag:yaml.org,2002:float") {
      Value v = Resolve(s);
      if (v.kind() == Kind::Int) return Value(static_cast<double>(v.AsInt()));
      if (v.kind() == Kind::Float) return v;
      return errors::Fail(Error::New("yaml: cannot decode !!str `" + s + "` as a !!float"));
    }
    if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") return Resolve(s);
    return Value(s);
  }

  static bool IsNullKey(const YAML::Node& k) {
    if (k.IsNull()) return true;
    // The tag test limits this to plain scalars: a bare ~ or null is a null key, but the same word
    // in quotes is an ordinary string key.
    return k.IsScalar() && k.Tag() == "?" && Resolve(k.Scalar()).kind() == Kind::Nil;
  }

  errors::Result<Value> Mapping(const YAML::Node& n, size_t depth) {
    // A key given twice fails the whole mapping; every repeat is reported.
    std::vector<std::pair<YAML::Node, YAML::Node>> items;
    for (const auto& kv : n) items.emplace_back(kv.first, kv.second);
    // terrors is shared by the whole document. Comparing its size before and after tells whether
    // this mapping itself has repeated keys.
    size_t nerrs = terrors.size();
    for (size_t i = 0; i < items.size(); ++i) {
      const YAML::Node& ki = items[i].first;
      if (!ki.IsScalar()) continue;
      for (size_t j = i + 1; j < items.size(); ++j) {
        const YAML::Node& kj = items[j].first;
        // Keys are compared by their text, whatever their tags, so 1 and "1" clash. Each pair is
        // reported: a key given three times adds three lines.
        if (kj.IsScalar() && kj.Scalar() == ki.Scalar()) {
          terrors.push_back("line " + std::to_string(kj.Mark().line + 1) + ": mapping key " + format::Quote(kj.Scalar()) +
                            " already defined at line " + std::to_string(ki.Mark().line + 1));
        }
      }
    }
    // Returns an unset value and not a failure, so the parent leaves this mapping out and the rest
    // of the document still decodes.
    if (terrors.size() > nerrs) return Value();

    Map m;
    // Merge sources wait until the mapping's own keys are stored. They are added with emplace,
    // which never replaces an entry, so an own key wins wherever "<<" stands, and of several
    // sources the first one wins.
    std::vector<Value> merges;
    for (const auto& [kn, vn] : items) {
      std::string key;
      if (kn.IsScalar() && kn.Scalar() == "<<" && kn.Tag() == "?") {
        auto v = Node(vn, depth + 1);
        if (!v) return v;
        merges.push_back(*v);
        continue;
      }
      // A null key has no string form: the entry is dropped.
      if (IsNullKey(kn)) continue;
      if (kn.IsScalar()) {
        // A scalar key keeps its written form and is not resolved: 0x10 stays "0x10". Sequences
        // and mappings used as keys are decoded and then printed to make a string.
        key = kn.Scalar();
      } else {
        auto kv = Node(kn, depth + 1);
        if (!kv) return kv;
        key = Print(*kv);
      }
      auto v = Node(vn, depth + 1);
      if (!v) return v;
      if (v->IsValid()) m[key] = std::move(*v);
    }
    for (const auto& mv : merges) {
      auto add = [&](const Value& src) {
        for (const auto& [k, e] : src.AsMap()) m.emplace(k, e);
      };
      if (mv.kind() == Kind::Map) add(mv);
      else if (mv.kind() == Kind::List)
        for (const auto& e : mv.AsList()) add(e);
    }
    return Value(std::move(m));
  }
};

std::string TagName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Scalar: {
      // A quoted scalar is a string whatever it contains, so it must be settled before Resolve:
      // "5" in quotes is !!str, a bare 5 is !!int.
      if (n.Tag() == "!") return "!!str";
      Value v = Resolve(n.Scalar());
      switch (v.kind()) {
        case Kind::Bool: return "!!bool";
        case Kind::Int:
        case Kind::Uint: return "!!int";
        case Kind::Float: return "!!float";
        case Kind::Time: return "!!timestamp";
        default: return "!!str";
      }
    }
    default: return "!!map";
  }
}

}  // namespace

namespace {

// Counts a document's nodes as the event parser reports them, building nothing,
// and stops at the first limit passed. An alias counts as the nodes it repeats,
// so that a few aliases of aliases cannot stand for millions of nodes.
class DensityProbe : public YAML::EventHandler {
 public:
  // Thrown from the handler's callbacks, which return nothing, to stop the parser in mid-document.
  // CheckYAMLDensity catches it and turns it into an ordinary error.
  struct Refused {
    std::string msg;
  };
  explicit DensityProbe(const YAMLLimits& l) : limits_(l) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (++aliases_ > limits_.aliases) {
      throw Refused{"yaml: document has more than " + std::to_string(limits_.aliases) + " aliases"};
    }
    auto it = sizes_.find(anchor);
    // Adds the full size of the anchored node. With an anchored list of 9 scalars counted as 10
    // nodes, a list of 9 aliases to it adds 1 + 90 = 91. An anchor without a recorded size, such
    // as that of a collection still open, counts as one.
    Add(it == sizes_.end() ? 1 : it->second);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Collection {
    YAML::anchor_t anchor;
    size_t first;
  };
  // Held by reference, so the limits must outlive the probe.
  const YAMLLimits& limits_;
  std::vector<Collection> open_;
  std::unordered_map<YAML::anchor_t, size_t> sizes_;
  size_t nodes_ = 0;
  size_t aliases_ = 0;

  void Add(size_t n) {
    nodes_ += n;
    if (nodes_ > limits_.nodes) {
      throw Refused{"yaml: document exceeds the limit of " + std::to_string(limits_.nodes) + " nodes"};
    }
  }
  void Leaf(YAML::anchor_t anchor) {
    Add(1);
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
  }
  void Open(YAML::anchor_t anchor) {
    Add(1);
    if (open_.size() >= static_cast<size_t>(limits_.depth)) {
      throw Refused{"yaml: document nests deeper than " + std::to_string(limits_.depth) + " levels"};
    }
    // The collection itself is already in nodes_ here, and Close adds one to put it back into the
    // size. If it is the fifth node and holds three scalars, first is 5, nodes_ ends at 8, and the
    // size is 8 - 5 + 1 = 4.
    open_.push_back({anchor, nodes_});
  }
  void Close() {
    if (open_.empty()) return;
    Collection c = open_.back();
    open_.pop_back();
    if (c.anchor != YAML::NullAnchor) sizes_[c.anchor] = nodes_ - c.first + 1;
  }
};

// What yaml-cpp's tree takes a node, with the scalar's text: the limit of the
// nodes a template may read is the room left in its value budget over this.
constexpr size_t kYamlNodeBytes = 512;

// The limits for a document read inside a render.
YAMLLimits RenderYAMLLimits(std::string_view text) {
  internal::Reserve(text.size());
  YAMLLimits l;
  // With 1 MiB of room this allows 2048 nodes. The result can only lower the default limit, never
  // raise it.
  size_t room = internal::ValueRoom() / kYamlNodeBytes;
  if (room < l.nodes) l.nodes = room;
  return l;
}

}  // namespace

namespace {

// The text as an input stream, without a copy.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    // setg takes non-const pointers, but only a read area is set and the text is not written to.
    // The viewed text must outlive the buffer.
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The deepest nesting of flow collections ("[", "{") in the first document,
// quoted scalars and comments left out. yaml-cpp's scanner reads a run of
// unclosed brackets whole before its parser reports the first of them (a
// million "[" cost it seconds and some 230 MiB), so this is counted first, on
// the text itself.
// Whether the character at i begins a scalar: the first after a line's start,
// an indicator or a separator, spaces skipped.
bool StartsScalar(std::string_view text, size_t i) {
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i == 0) return true;
  char p = text[i - 1];
  // Example: in `k: "x"` the space is skipped and the colon makes the quote an opening one. In
  // "don't" the character before the apostrophe is a letter, so it is plain text and FlowDepth
  // does not skip what follows.
  return p == '\n' || p == '\r' || p == '[' || p == '{' || p == ',' || p == ':' || p == '-' || p == '?';
}

int FlowDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (line_start && (text.substr(i, 3) == "---" || text.substr(i, 3) == "...") &&
        (i + 3 == text.size() || text[i + 3] == ' ' || text[i + 3] == '\n' || text[i + 3] == '\r')) {
      if (i > 0) break;  // the next document
    }
    line_start = c == '\n';
    switch (c) {
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        // Stopping at zero keeps stray closing brackets from hiding the depth of those opened
        // later.
        if (depth > 0) --depth;
        break;
      case '#':
        if (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n') {
          while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        }
        break;
      case '"':
      case '\'':
        if (!StartsScalar(text, i)) break;  // a quote inside a plain scalar is text
        for (++i; i < text.size(); ++i) {
          // A backslash escapes the next character in double quotes only. In single quotes it is
          // ordinary text, and a doubled quote is handled below.
          if (c == '"' && text[i] == '\\') {
            ++i;
          } else if (text[i] == c) {
            if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;  // '' is a quote inside
            else break;
          }
        }
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

// Measures a document before anything builds a tree from it: first the bracket depth on the raw
// text, then the parser's events counted by DensityProbe. Success means that no limit was passed,
// not that the syntax is right. The bool inside tells whether a document was handled, and the
// callers here look only for failure.
errors::Result<bool> CheckYAMLDensity(std::string_view text, const YAMLLimits& limits) {
  if (FlowDepth(text) > limits.depth) {
    return errors::Fail(Error::New("yaml: document nests deeper than " + std::to_string(limits.depth) + " levels"));
  }
  try {
    ViewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    DensityProbe probe(limits);
    return parser.HandleNextDocument(probe);
  } catch (const DensityProbe::Refused& r) {
    return errors::Fail(Error::New(r.msg));
  } catch (const YAML::Exception&) {
    // A syntax error stops the reader at the same point: what it builds before is
    // within the limits.
    return true;
  }
}

// The limits are checked before YAML::Load, which builds the whole tree. Decoder then walks an
// aliased node again for each use, which is why the check counts aliases at full size. Unlike
// FromYAML, this gives no partial value: one collected type error fails the call.
errors::Result<Value> DecodeYAML(std::string_view text) {
  if (auto dense = CheckYAMLDensity(text, RenderYAMLLimits(text)); !dense) return errors::Fail(dense.error());
  try {
    YAML::Node n = YAML::Load(std::string(text));
    Decoder d;
    auto v = d.Node(n, 0);
    if (!v) return v;
    if (!d.terrors.empty()) return errors::Fail(Error::New(d.TypeErrorText()));
    return v->IsValid() ? *v : Value::Nil();
  } catch (const YAML::Exception& e) {
    return errors::Fail(Error::New("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg));
  }
}

std::string ToYAML(const Value& v) {
  Emitter e;
  e.Node(v, false);
  e.Finish();
  std::string s = std::move(e.out);
  // Removes at most one newline, the one that Finish or a closing literal block leaves.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Does not report failure through its return type: the message is put under the key "Error" of the
// returned map, so a template can test for it. The root has to be a mapping; other roots with
// content are reported as type errors.
Value FromYAML(std::string_view text) {
  Map m;
  if (auto dense = CheckYAMLDensity(text, RenderYAMLLimits(text)); !dense) {
    m["Error"] = Value(dense.error().What());
    return Value(std::move(m));
  }
  try {
    YAML::Node n = YAML::Load(std::string(text));
    if (n.IsMap()) {
      Decoder d;
      auto v = d.Node(n, 0);
      if (!v) {
        m["Error"] = Value(v.error().What());
      } else if (!d.terrors.empty()) {
        // What decoded is kept beside the error, as a partial decode leaves it.
        if (v->IsValid()) m = v->AsMap();
        // Set after the partial result has been copied, so the message replaces a key "Error" that
        // the document itself may hold.
        m["Error"] = Value(d.TypeErrorText());
      } else {
        return *v;
      }
    } else if (n.IsNull() || (n.IsScalar() && n.Tag() == "?" && Resolve(n.Scalar()).kind() == Kind::Nil)) {
      // No document leaves the map empty; a null document ("~", "null") makes it nil.
      if (!n.Mark().is_null()) return Value::NilMap();
    } else if (n.IsScalar() || n.IsSequence()) {
      // A root of plain 5 is reported as "cannot unmarshal !!int `5` into map[string]interface
      // {}"; a sequence is named by its tag alone.
      std::string what = TagName(n);
      if (n.IsScalar()) what += " `" + n.Scalar() + "`";
      m["Error"] = Value("yaml: unmarshal errors:\n  line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " +
                         what + " into map[string]interface {}");
    }
  } catch (const YAML::Exception& e) {
    m["Error"] = Value("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  return Value(std::move(m));
}

FuncMap YamlFuncMap() {
  FuncMap m;
  // Both wrappers hand their result to Ok. A fromYaml problem therefore reaches the template as
  // data in the returned map and not as a failed call.
  m["toYaml"] = internal::Fn({Param::Any}, [](Args& a) { return internal::Ok(Value(ToYAML(a[0]))); });
  m["fromYaml"] = internal::Fn({Param::String}, [](Args& a) { return internal::Ok(FromYAML(a[0].AsString())); });
  return m;
}

}  // namespace vexo::texttemplate
