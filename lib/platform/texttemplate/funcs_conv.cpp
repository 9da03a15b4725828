// Conversions, defaults, JSON, reflection, environment and path functions.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "lib/platform/texttemplate/internal.h"
#include "lib/platform/texttemplate/timeutil.h"

namespace vexo::texttemplate::internal {

namespace {

// A signed 64-bit integer in base 0: optional sign, then decimal, or with a
// 0x, 0o, 0b or 0 prefix; "_" only between digits or after a prefix.
bool ParseBase0Int(std::string_view s, int64_t& out) {
  // Signs are stripped here, so the rest works on an unsigned magnitude and the sign comes back at
  // the end.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefix = false;
  // A lone "0" is too short for this branch and stays decimal. "0x1F" drops two characters and
  // reads in base 16 as 31; "010" drops one and reads in base 8 as 8.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefix = true;
    else if (p == 'o') base = 8, prefix = true;
    else if (p == 'b') base = 2, prefix = true;
    else base = 8;
    s.remove_prefix(prefix ? 2 : 1);
    // A bare "0x" has a prefix but no digits, so it is not a number.
    if (s.empty() && prefix) return false;
  }
  uint64_t v = 0;
  bool any = false;
  char last = prefix ? '_' : '0';
  for (char c : s) {
    if (c == '_') {
      if (last == '_' || (!any && !prefix && base == 10)) return false;
      last = c;
      continue;
    }
    last = c;
    // Letters count from 10 upwards in either case and other characters become 99, so the single
    // test against the base rejects both: in base 16 "f" is 15 and passes, "g" is 16 and fails.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : (c >= 'A' && c <= 'Z') ? c - 'A' + 10 : 99;
    if (d >= base) return false;
    // Tested before the multiplication, because unsigned arithmetic would wrap without notice and
    // a huge number would come out as a small one.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
  }
  if (last == '_') return false;
  if (!any && !(base == 8 && !prefix)) return false;
  // The negative range reaches one further than the positive: a magnitude of 2^63 is valid with a
  // minus sign and too large without it.
  if (neg ? v > static_cast<uint64_t>(INT64_MAX) + 1 : v > static_cast<uint64_t>(INT64_MAX)) return false;
  // The negation is done on the unsigned value, since negating INT64_MIN as a signed number would
  // overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// "10.00" -> "10": a decimal with only zeros after the point.
std::string TrimZeroDecimal(const std::string& s) {
  bool found = false;
  // Scans from the end. "1.50" stops at the 5 and is returned whole, "100" stops at the 1, and
  // "10." is kept because no zero followed the point.
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '.') {
      if (found) return s.substr(0, i);
      return s;
    }
    if (s[i] != '0') return s;
    found = true;
  }
  return s;
}

// Parses a float with strtod after dropping underscores, and handles the spelled-out infinities
// and NaN itself. The out parameter may be written even when the result is false, so callers must
// look at the result first.
bool ParseGoFloat(const std::string& s, double& out) {
  if (s.empty()) return false;
  std::string t;
  for (char c : s) {
    if (c != '_') t += c;
  }
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A view into lower, which must therefore stay unchanged while body is in use.
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity") {
    // The sign is read from lower because body has already lost it.
    out = lower[0] == '-' ? -INFINITY : INFINITY;
    return true;
  }
  if (body == "nan") {
    out = NAN;
    return true;
  }
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  // The number must reach the end of the text; "1.5x" stops at the x and fails.
  return end == t.c_str() + t.size();
}

}  // namespace

// Converts without reporting errors: text that does not parse and kinds without a case give 0.
// Strings may carry a base prefix or a zero fraction, so "10.00" gives 10 and "0x1F" gives 31,
// while "1.5" gives 0.
int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return v.AsInt();
    case Kind::Uint: return static_cast<int64_t>(v.AsUint());
    case Kind::Float: {
      double f = v.AsFloat();
      // Casting NaN or an out-of-range double to an integer is undefined in C++, so these inputs
      // get a fixed result first.
      if (std::isnan(f)) return INT64_MIN;
      // The constant is 2^63. INT64_MAX has no exact double, hence >= at the top; -2^63 does fit
      // and is let through to the cast.
      if (f >= 9.2233720368547758e18 || f < -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(f);
    }
    case Kind::Bool: return v.AsBool() ? 1 : 0;
    case Kind::String: {
      int64_t r;
      if (ParseBase0Int(TrimZeroDecimal(v.AsString()), r)) return r;
      return 0;
    }
    default: return 0;
  }
}

// The float counterpart of ToInt64, also giving 0 on failure. Strings take another parser here: a
// leading zero has no meaning, so "010" is 10 as a float but 8 as an integer.
double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return static_cast<double>(v.AsInt());
    case Kind::Uint: return static_cast<double>(v.AsUint());
    case Kind::Float: return v.AsFloat();
    case Kind::Bool: return v.AsBool() ? 1 : 0;
    case Kind::String: {
      double f;
      if (ParseGoFloat(v.AsString(), f)) return f;
      return 0;
    }
    default: return 0;
  }
}

// A string is returned as it is; other kinds go through Print. An invalid value is swapped for Nil
// first, so both print the same.
std::string Strval(const Value& v) {
  if (v.kind() == Kind::String) return v.AsString();
  return Print(v.IsValid() ? v : Value::Nil());
}

// Turns a value into a list of texts. Nil and invalid elements are left out, so the result can be
// shorter than the input and positions may shift. A single value becomes a list of one, and nil
// becomes an empty list.
std::vector<std::string> Strslice(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Kind::List) {
    for (const auto& e : v.AsList()) {
      if (e.IsValid() && !e.IsNil()) out.push_back(Strval(e));
    }
    return out;
  }
  if (!v.IsValid() || v.IsNil()) return out;
  out.push_back(Strval(v));
  return out;
}

// The test for emptiness behind default, empty, coalesce, all and any. Zero, false, nil and
// zero-length values are empty; the string "0" is not, nor is NaN, which does not compare equal to
// 0. Kinds without a case, such as times and records, count as present.
bool Empty(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return true;
    case Kind::Bool: return !v.AsBool();
    case Kind::Int: return v.AsInt() == 0;
    case Kind::Uint: return v.AsUint() == 0;
    case Kind::Float: return v.AsFloat() == 0;
    case Kind::String:
    case Kind::List:
    case Kind::Map: return v.Len() == 0;
    default: return false;
  }
}

// Tags the list as ListString, the mark by which toStrings recognises a list it can hand back
// without converting it again.
Value StringList(std::vector<std::string> v) {
  List l;
  l.reserve(v.size());
  for (auto& s : v) l.emplace_back(std::move(s));
  return Value(std::move(l), GoType::ListString);
}

std::string GoQuote(std::string_view s) { return format::Quote(s); }

// ---- JSON ------------------------------------------------------------------

nlohmann::ordered_json ToJSON(const Value& v) {
  // One step per value, held until this level of the recursion returns. Its argument is the size
  // of the node to be built, with the characters added for a string.
  WalkStep step(sizeof(nlohmann::ordered_json) + sizeof(std::string) + (v.IsString() ? v.Len() : 0));
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return nullptr;
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsInt();
    case Kind::Uint: return v.AsUint();
    case Kind::Float: return v.AsFloat();
    case Kind::String: return v.AsString();
    case Kind::List: {
      if (v.type() != GoType::ListIface && v.Len() == 0 && false) return nullptr;
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) a.push_back(ToJSON(e));
      return a;
    }
    case Kind::Map: {
      if (!v.MapPtr()) return nullptr;  // a nil map
      auto o = nlohmann::ordered_json::object();
      // An ordered_json object keeps insertion order, so the keys come out in the order in which
      // the map is iterated. An empty map gives an object without members, unlike the nil map
      // above.
      for (const auto& [k, e] : v.AsMap()) o[k] = ToJSON(e);
      return o;
    }
    // The layout is written with Go's reference time and matches its RFC 3339 form with
    // nanoseconds.
    case Kind::Time: return FormatTime(v.AsTime(), "2006-01-02T15:04:05.999999999Z07:00");
    case Kind::Record: {
      // A version is a record inside, but it goes into JSON as its printed text and not as an
      // object of its fields.
      if (v.type() == GoType::Semver) return Print(v);
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.AsRecord().fields) o[k] = ToJSON(e);
      return o;
    }
  }
  // Each case above returns, so control gets here only for a kind that has no case.
  return nullptr;
}

// Builds a Value tree from parsed JSON, recursing through arrays and objects.
Value FromJSON(const nlohmann::ordered_json& j) {
  WalkStep step;
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value::Nil();
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    // The three number types become a double, as Go does when decoding into an untyped value. So 1
    // arrives as a Float, and integers above 2^53 may lose their last digits.
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case nlohmann::ordered_json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = FromJSON(it.value());
      return Value(std::move(m));
    }
    default: return Value::Nil();
  }
}

namespace {

// nlohmann's tree takes up to some sixteen times the text ("[1,1,...]").
constexpr size_t kJsonTreeFactor = 16;

// Parses text and converts the tree, rewording nlohmann's parse errors in Go's style. The
// reservation comes before the parse, because the tree is what takes the memory: 1,000 bytes of
// text reserve 16,000.
errors::Result<Value> MustFromJson(const std::string& s) {
  Reserve(s.size() * kJsonTreeFactor);
  try {
    auto j = nlohmann::ordered_json::parse(s);
    return FromJSON(j);
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann counts bytes from 1, with 0 for no position. For "[1,x]" it reports 4, which
    // becomes index 3, the x.
    size_t pos = e.byte > 0 ? e.byte - 1 : 0;
    bool at_end = pos >= s.size();
    if (!at_end) {
      // Only whitespace left means the text ended early.
      at_end = s.find_first_not_of(" \t\r\n", pos) == std::string::npos;
    }
    if (at_end) return Err("unexpected end of JSON input");
    char c = s[pos];
    // A single quote is shown with a backslash, since it would otherwise look like the closing
    // quote.
    std::string ch = c == '\'' ? "'\\''" : std::string("'") + c + "'";
    return Err("invalid character " + ch + " looking for beginning of value");
  }
}

// Mode 0 keeps the default options, 1 indents by two spaces and 2 turns HTML escaping off. The
// numbers must agree with the table in AddConvFuncs that pairs them with function names.
errors::Result<Value> MustToJson(const Value& v, int mode) {
  auto j = ToJSON(v);
  for (const auto& e : j.items()) (void)e;
  // JSON has no notation for NaN or infinity, so such a number is an error here.
  if (v.kind() == Kind::Float && !std::isfinite(v.AsFloat()))
    return Err("json: unsupported value: " + FormatFloat(v.AsFloat()));
  gojson::Options o;
  if (mode == 1) o.indent = "  ";
  if (mode == 2) o.escape_html = false;
  return Value(gojson::Marshal(j, o));
}

// ---- environment -------------------------------------------------------------

// The agent's secrets must not leak into rendered manifests.
bool SecretName(std::string_view key) {
  // The words are searched for anywhere in the upper-cased name, so "db_password" matches, but so
  // does "monkey_dir", which contains KEY.
  std::string up;
  for (char c : key) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* w : {"PASSWORD", "PASSWD", "SECRET", "KEY", "TOKEN"}) {
    if (up.find(w) != std::string::npos) return true;
  }
  return false;
}

// Both env and expandenv read through here. A withheld name gives the same empty text as an unset
// variable, so a template cannot tell them apart.
std::string Getenv(std::string_view key) {
  if (key.empty() || SecretName(key)) return "";
  // The key is copied into a string because getenv needs a terminating zero, which a string_view
  // does not promise.
  const char* v = std::getenv(std::string(key).c_str());
  return v ? v : "";
}

// These characters form a complete name by themselves: "$10" is the variable "1" followed by a
// literal 0.
bool IsShellSpecial(char c) { return std::strchr("*#$@!?-", c) != nullptr || (c >= '0' && c <= '9'); }
bool IsAlnumUnd(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); }

// Replaces $name and ${name}. j scans the text and i marks the start of what has not been copied
// yet. In "a$HOME/b" the dollar is at j = 1, "a" is copied, the name takes w = 4 characters, and i
// moves to 6, the slash.
std::string ExpandEnv(const std::string& s) {
  std::string buf;
  size_t i = 0;
  bool used = false;
  for (size_t j = 0; j < s.size(); ++j) {
    // A dollar at the very end is ordinary text; the final append copies it.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    used = true;
    buf.append(s, i, j - i);
    std::string_view rest = std::string_view(s).substr(j + 1);
    std::string name;
    size_t w = 0;
    if (rest[0] == '{') {
      if (rest.size() > 2 && IsShellSpecial(rest[1]) && rest[2] == '}') {
        name = rest.substr(1, 1);
        w = 3;
      } else {
        // The default when no closing brace follows: just the "${" is swallowed, so "${AB" leaves
        // "AB".
        w = 1;
        for (size_t k = 1; k < rest.size(); ++k) {
          if (rest[k] == '}') {
            // "${}" names nothing; w = 2 removes both braces.
            if (k == 1) {
              w = 2;
            } else {
              name = rest.substr(1, k - 1);
              w = k + 1;
            }
            break;
          }
        }
      }
    } else if (IsShellSpecial(rest[0])) {
      name = rest.substr(0, 1);
      w = 1;
    } else {
      while (w < rest.size() && IsAlnumUnd(rest[w])) ++w;
      name = rest.substr(0, w);
    }
    if (name.empty() && w > 0) {
      // invalid syntax: dropped
    } else if (name.empty()) {
      // The dollar is followed by something that cannot start a name, as in "$/x". It is kept, and
      // w = 0 leaves the next character in the text.
      buf += '$';
    } else {
      buf += Getenv(name);
    }
    // Together with the loop's own increment this puts j on i, the first character after the name.
    j += w;
    i = j + 1;
  }
  if (!used) return s;
  if (i < s.size()) buf.append(s, i, std::string::npos);
  return buf;
}

// ---- slash-separated paths (the file-path variants are the same on this system) ----

std::string Clean(const std::string& p) {
  // Works through the path element by element, as Go's path.Clean does, without touching the file
  // system.
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  size_t n = p.size();
  std::string out;
  // dotdot is the length of out that a ".." must not cut into: the root slash, or the leading ".."
  // elements of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Removes the last element together with its slash: for "a/b/../c" out goes from "a/b" to
      // "a" and ends as "a/c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to remove in a relative path, so the ".." is kept and dotdot moves
        // behind it; "../../a" stays as it is. In a rooted path it is dropped, so "/../a" becomes
        // "/a".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // Slashes are written just before an element and not after the root, which removes doubled
      // and trailing ones.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  // The elements cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// Trailing slashes go first, so "a/b//" gives "b". A path of slashes alone ends up empty and gives
// "/".
std::string Base(std::string p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t i = p.rfind('/');
  if (i != std::string::npos) p = p.substr(i + 1);
  if (p.empty()) return "/";
  return p;
}

// Cuts behind the last slash and leaves the tidying to Clean: "a/b" becomes "a/" and then "a",
// while "b" becomes empty and then ".".
std::string Dir(const std::string& p) {
  size_t i = p.rfind('/');
  std::string dir = i == std::string::npos ? "" : p.substr(0, i + 1);
  return Clean(dir);
}

// Searches backwards and stops at a slash, so a dot in a directory name does not count: "x.tar.gz"
// gives ".gz" and "a.b/c" gives nothing.
std::string Ext(const std::string& p) {
  for (size_t i = p.size(); i-- > 0 && p[i] != '/';) {
    if (p[i] == '.') return p.substr(i);
  }
  return "";
}

}  // namespace

void AddConvFuncs(FuncMap& m) {
  using P = Param;
  m["toString"] = Fn({P::Any}, [](Args& a) { return Ok(Value(Strval(a[0]))); });
  // Unlike int64, this takes no prefixes or fractions: "010" is 10 and "0x1F" is 0.
  m["atoi"] = Fn({P::String}, [](Args& a) {
    // Decimal only, with an optional sign; zero on failure
    std::string_view t = a[0].AsString();
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    uint64_t v = 0;
    bool ok = !t.empty();
    for (char c : t) {
      // The limit leaves room for any digit, so the next step cannot wrap.
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok && v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) ok = false;
    int64_t r = ok ? (neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v)) : 0;
    return Ok(Value::Int(r));
  });
  m["int64"] = Fn({P::Any}, [](Args& a) { return Ok(Value(ToInt64(a[0]))); });
  m["int"] = Fn({P::Any}, [](Args& a) { return Ok(Value::Int(ToInt64(a[0]))); });
  m["float64"] = Fn({P::Any}, [](Args& a) { return Ok(Value(ToFloat64(a[0]))); });
  // Reads its argument as an octal number, which suits file modes: "755" gives 493. A digit 8 or 9
  // gives 0.
  m["toDecimal"] = Fn({P::Any}, [](Args& a) {
    std::string s = Strval(a[0]);
    int64_t v = 0;
    std::string_view t = s;
    // True for either sign, since it just says that one character must be skipped; the minus is
    // looked for again below.
    bool neg = !t.empty() && (t[0] == '-' || t[0] == '+');
    if (neg) t.remove_prefix(1);
    // At most 21 octal digits are 63 bits, so the result fits an int64_t and can be negated.
    bool ok = !t.empty() && t.find_first_not_of("01234567") == std::string_view::npos && t.size() < 22;
    if (ok) {
      v = static_cast<int64_t>(std::strtoull(std::string(t).c_str(), nullptr, 8));
      if (s[0] == '-') v = -v;
    }
    return Ok(Value(ok ? v : int64_t{0}));
  });
  m["toStrings"] = Fn({P::Any}, [](Args& a) {
    if (a[0].type() == GoType::ListString) return Ok(a[0]);
    return Ok(StringList(Strslice(a[0])));
  });

  // defaults
  m["default"] = Fn({P::Any, P::Any}, [](Args& a) {
    if (a.size() < 2 || Empty(a[1])) return Ok(a[0]);
    return Ok(a[1]);
  }, true);
  m["empty"] = Fn({P::Any}, [](Args& a) { return Ok(Value(Empty(a[0]))); });
  m["coalesce"] = Fn({P::Any}, [](Args& a) {
    for (const auto& v : a) {
      if (!Empty(v)) return Ok(v);
    }
    return Ok(Value::Nil());
  }, true);
  // Without arguments this is true, and any is false.
  m["all"] = Fn({P::Any}, [](Args& a) {
    for (const auto& v : a) {
      if (Empty(v)) return Ok(Value(false));
    }
    return Ok(Value(true));
  }, true);
  m["any"] = Fn({P::Any}, [](Args& a) {
    for (const auto& v : a) {
      if (!Empty(v)) return Ok(Value(true));
    }
    return Ok(Value(false));
  }, true);
  m["ternary"] = Fn({P::Any, P::Any, P::Bool}, [](Args& a) { return Ok(a[2].AsBool() ? a[0] : a[1]); });

  // JSON
  m["fromJson"] = Fn({P::String}, [](Args& a) {
    auto r = MustFromJson(a[0].AsString());
    return Ok(r ? *r : Value::Nil());
  });
  m["mustFromJson"] = Fn({P::String}, [](Args& a) { return MustFromJson(a[0].AsString()); });
  for (auto [name, mode] : {std::pair{"Json", 0}, std::pair{"PrettyJson", 1}, std::pair{"RawJson", 2}}) {
    // A plain int for the lambdas to copy; a reference to the loop's variable would dangle once
    // the loop has ended.
    int md = mode;
    // The "to" form turns an error into empty text, while the "mustTo" form passes it on.
    m[std::string("to") + name] = Fn({P::Any}, [md](Args& a) {
      auto r = MustToJson(a[0], md);
      return Ok(r ? *r : Value(""));
    });
    m[std::string("mustTo") + name] = Fn({P::Any}, [md](Args& a) { return MustToJson(a[0], md); });
  }

  // reflection
  m["deepCopy"] = Fn({P::Any}, [](Args& a) { return Ok(DeepCopy(a[0])); });
  m["mustDeepCopy"] = Fn({P::Any}, [](Args& a) { return Ok(DeepCopy(a[0])); });
  m["typeOf"] = Fn({P::Any}, [](Args& a) { return Ok(Value(TypeName(a[0]))); });
  m["typeIs"] = Fn({P::String, P::Any}, [](Args& a) { return Ok(Value(a[0].AsString() == TypeName(a[1]))); });
  m["typeIsLike"] = Fn({P::String, P::Any}, [](Args& a) {
    std::string t = TypeName(a[1]);
    // Also matches when the value's type is a pointer to the named one, written with a leading
    // "*".
    return Ok(Value(a[0].AsString() == t || "*" + a[0].AsString() == t));
  });
  m["kindOf"] = Fn({P::Any}, [](Args& a) { return Ok(Value(KindName(a[0]))); });
  m["kindIs"] = Fn({P::String, P::Any}, [](Args& a) { return Ok(Value(a[0].AsString() == KindName(a[1]))); });
  m["deepEqual"] = Fn({P::Any, P::Any}, [](Args& a) { return Ok(Value(DeepEqual(a[0], a[1]))); });

  // environment
  m["env"] = Fn({P::String}, [](Args& a) { return Ok(Value(Getenv(a[0].AsString()))); });
  m["expandenv"] = Fn({P::String}, [](Args& a) { return Ok(Value(ExpandEnv(a[0].AsString()))); });
  // The first address of the name; a failed lookup fails the template with the
  // lookup's reason.
  m["getHostByName"] = Fn({P::String}, [](Args& a) -> errors::Result<Value> {
    auto addr = LookupFirstHost(a[0].AsString(), kHostLookupLimit);
    if (!addr) return Err(addr.error().What());
    return Value(std::move(*addr));
  });

  // paths
  for (const char* pre : {"", "os"}) {
    std::string p = pre;
    auto name = [&](const char* n) {
      // Upper-cases the first letter behind a prefix, so "isAbs" is registered as "isAbs" and
      // "osIsAbs".
      std::string s = p.empty() ? std::string(n) : p + static_cast<char>(std::toupper(n[0])) + (n + 1);
      return s;
    };
    m[name("base")] = Fn({P::String}, [](Args& a) { return Ok(Value(Base(a[0].AsString()))); });
    m[name("dir")] = Fn({P::String}, [](Args& a) { return Ok(Value(Dir(a[0].AsString()))); });
    m[name("clean")] = Fn({P::String}, [](Args& a) { return Ok(Value(Clean(a[0].AsString()))); });
    m[name("ext")] = Fn({P::String}, [](Args& a) { return Ok(Value(Ext(a[0].AsString()))); });
    m[name("isAbs")] = Fn({P::String}, [](Args& a) {
      return Ok(Value(!a[0].AsString().empty() && a[0].AsString()[0] == '/'));
    });
  }

  m["hello"] = Fn({}, [](Args&) { return Ok(Value("Hello!")); });
  m["fail"] = Fn({P::String}, [](Args& a) -> errors::Result<Value> { return Err(a[0].AsString()); });
}

}  // namespace vexo::texttemplate::internal
