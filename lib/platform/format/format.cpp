// The one Go printf of the code base: Sprintf/Errorf and the template engine's
// printf both come here. The verb parser follows fmt's documented grammar
//   %[flags][width][.precision][argument index]verb
// and the value printer prints each kind of operand as fmt does, composite values
// (lists, maps, structs) element by element with the same verb.
#include "lib/platform/format/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/platform/format/utf8.h"

namespace vexo::format {

namespace {

const char kLower[] = "0123456789abcdefx";
const char kUpper[] = "0123456789ABCDEFX";
constexpr uint32_t kMaxRune = 0x10FFFF;
constexpr uint32_t kRuneError = 0xFFFD;

// fmt's limit on widths and precisions; a larger number is no number.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// One rune inside a quoted literal: the quote and the backslash escaped,
// printable runes as they are (ASCII only when ascii_only), \a \b \f \n \r
// \t \v by name, other bytes below 0x80 as \x.., other runes as \u.... or
// \U........
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    EncodeRune(out, r);
    return;
  }
  char buf[16];
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", r);
  } else {
    if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
    else std::snprintf(buf, sizeof buf, "\\U%08x", r);
  }
  out += buf;
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {  // an invalid byte keeps its value
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLower[c >> 4];
      out += kLower[c & 15];
      ++i;
      continue;
    }
    AppendEscapedRune(out, r, '"', ascii_only);
    i += n;
  }
  out += '"';
  return out;
}

// A rune in single quotes with Quote's escapes (every non-ASCII rune escaped
// when ascii_only); a value that is no rune quotes U+FFFD.
std::string QuoteRune(uint64_t c, bool ascii_only) {
  uint32_t r = c > kMaxRune || (c >= 0xD800 && c <= 0xDFFF) ? kRuneError : static_cast<uint32_t>(c);
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Whether s can stand between backquotes unchanged: one line of valid UTF-8
// with no backquote, no control character other than tab, and no U+FEFF.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    if (n > 1) {
      if (r == 0xFEFF) return false;
    } else if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) {
      return false;
    }
    i += n;
  }
  return true;
}

// Shortest decimal digits and decimal-point position of f (> 0, finite).
void ShortestDigits(double f, bool f32, std::string& digs, int& dp) {
  char buf[64];
  std::to_chars_result res = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                                 : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sv.find('e');
  std::string_view mant = sv.substr(0, e);
  int exp = std::atoi(std::string(sv.substr(e + 1)).c_str());
  digs.clear();
  for (char c : mant) {
    if (c != '.') digs += c;
  }
  while (digs.size() > 1 && digs.back() == '0') digs.pop_back();
  dp = exp + 1;
}

std::string GoShortestG(double f, bool f32) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(f) ? "-" : "";
  double a = std::fabs(f);
  if (a == 0) return sign + "0";
  std::string digs;
  int dp;
  ShortestDigits(a, f32, digs, dp);
  int exp = dp - 1;
  // With the shortest digits the text takes the exponent form below 1e-4 and
  // from 1e+06 on, whatever the number of digits (1234567.0 prints 1.234567e+06).
  const int eprec = 6;
  if (exp < -4 || exp >= eprec) {
    std::string out = sign + digs.substr(0, 1);
    if (digs.size() > 1) out += "." + digs.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  std::string out = sign;
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digs;
  } else if (dp >= static_cast<int>(digs.size())) {
    out += digs + std::string(static_cast<size_t>(dp) - digs.size(), '0');
  } else {
    out += digs.substr(0, static_cast<size_t>(dp)) + "." + digs.substr(static_cast<size_t>(dp));
  }
  return out;
}

// One parsed verb: fmt's flags, width and precision.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;  // %+v and %#v (plus and sharp are cleared then)
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
  uint32_t verb = 'v';
};

std::string DefaultTypeName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::String: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return a.is_float32 ? "float32" : "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Error: return "*errors.errorString";
    case Arg::Kind::Nil: return "<nil>";
    case Arg::Kind::Custom: return "value";
    case Arg::Kind::List: return "[]interface {}";
    case Arg::Kind::Map: return "map[string]interface {}";
    case Arg::Kind::Struct: return "struct";
  }
  return "value";
}

std::string TypeOf(const Arg& a) { return a.type.empty() ? DefaultTypeName(a) : a.type; }

// Prints operands into one buffer; stops growing it past `limit` (set `overflow`).
class Printer {
 public:
  Printer(const PrintOptions& o) : opts_(o) {}  // NOLINT

  std::string out;
  bool overflow = false;

  void Write(std::string_view s) {
    if (!Room(s.size())) return;
    out.append(s);
  }

  void PrintArg(const Arg& a, Directive dir, int depth);
  void BadVerb(const Arg& a, Directive dir);

 private:
  bool Room(size_t n) {
    if (opts_.max_len != 0 && out.size() + n > opts_.max_len) {
      overflow = true;
      return false;
    }
    return true;
  }
  void Padding(int n) {
    if (n <= 0 || !Room(static_cast<size_t>(n))) return;
    out.append(static_cast<size_t>(n), ' ');
  }
  // fmt.pad: width counts runes; '-' pads on the right. Zero padding is handled by
  // the number printers themselves.
  void Pad(std::string_view s, const Directive& dir) {
    if (!dir.wid_present || dir.wid == 0) {
      Write(s);
      return;
    }
    int n = dir.wid - static_cast<int>(RuneCount(s));
    if (dir.minus) {
      Write(s);
      Padding(n);
    } else {
      Padding(n);
      Write(s);
    }
  }
  std::string Truncate(std::string_view s, const Directive& dir) {
    if (!dir.prec_present) return std::string(s);
    size_t runes = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        if (runes == static_cast<size_t>(dir.prec)) return std::string(s.substr(0, i));
        ++runes;
      }
    }
    return std::string(s);
  }

  void Integer(uint64_t u, bool is_signed, const Directive& dir, const Arg& a);
  void IntegerBase(uint64_t u, int base, bool is_signed, const Directive& dir, const char* digits);
  void Unicode(uint64_t u, const Directive& dir);
  void Float(double f, bool f32, const Directive& dir, const Arg& a);
  void String(std::string_view s, const Directive& dir, const Arg& a);
  void HexString(std::string_view s, const Directive& dir, const char* digits);

  const PrintOptions& opts_;
};

void Printer::BadVerb(const Arg& a, Directive dir) {
  Write("%!");
  std::string v;
  EncodeRune(v, dir.verb);
  Write(v);
  Write("(");
  if (a.kind == Arg::Kind::Nil) {
    Write("<nil>");
  } else {
    Write(TypeOf(a));
    Write("=");
    dir.verb = 'v';
    PrintArg(a, dir, 1);
  }
  Write(")");
}

void Printer::IntegerBase(uint64_t u, int base, bool is_signed, const Directive& dir, const char* digits) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (dir.prec_present) {
    prec = dir.prec;
    // A precision of 0 and a value of 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      Padding(dir.wid_present ? dir.wid : 0);
      return;
    }
  } else if (dir.zero && !dir.minus && dir.wid_present) {
    prec = dir.wid;
    if (negative || dir.plus || dir.space) --prec;  // room for the sign
  }
  if (prec > 0 && !Room(static_cast<size_t>(prec))) return;
  std::string buf;
  do {
    buf += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (dir.sharp) {
    switch (base) {
      case 2: buf += "b0"; break;
      case 8:
        if (buf.back() != '0') buf += '0';
        break;
      case 16:
        buf += digits[16];
        buf += '0';
        break;
      default: break;
    }
  }
  if (dir.verb == 'O') buf += "o0";
  if (negative) buf += '-';
  else if (dir.plus) buf += '+';
  else if (dir.space) buf += ' ';
  std::string s(buf.rbegin(), buf.rend());
  Pad(s, dir);
}

// %U: "U+0061", with '#' also the character when it is printable ("U+0061 'a'").
void Printer::Unicode(uint64_t u, const Directive& dir) {
  int prec = dir.prec_present && dir.prec > 4 ? dir.prec : 4;
  if (!Room(static_cast<size_t>(prec))) return;
  std::string hex;
  uint64_t v = u;
  do {
    hex += kUpper[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::string s = "U+" + std::string(hex.rbegin(), hex.rend());
  if (dir.sharp && u <= kMaxRune && IsPrint(static_cast<uint32_t>(u))) {
    s += " '";
    EncodeRune(s, static_cast<uint32_t>(u));
    s += '\'';
  }
  Pad(s, dir);
}

void Printer::Integer(uint64_t u, bool is_signed, const Directive& dir, const Arg& a) {
  switch (dir.verb) {
    case 'v':
    case 'd': IntegerBase(u, 10, is_signed, dir, kLower); return;
    case 'b': IntegerBase(u, 2, is_signed, dir, kLower); return;
    case 'o':
    case 'O': IntegerBase(u, 8, is_signed, dir, kLower); return;
    case 'x': IntegerBase(u, 16, is_signed, dir, kLower); return;
    case 'X': IntegerBase(u, 16, is_signed, dir, kUpper); return;
    case 'c': {
      std::string s;
      EncodeRune(s, u > kMaxRune || (u >= 0xD800 && u <= 0xDFFF) ? kRuneError : static_cast<uint32_t>(u));
      Pad(s, dir);
      return;
    }
    case 'q': Pad(QuoteRune(u, dir.plus), dir); return;
    case 'U': Unicode(u, dir); return;
    default: BadVerb(a, dir); return;
  }
}

void Printer::Float(double f, bool f32, const Directive& dir, const Arg& a) {
  switch (dir.verb) {
    case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': break;
    default: BadVerb(a, dir); return;
  }
  std::string body;
  if (std::isnan(f) || std::isinf(f)) {
    // Never zero padded; +Inf keeps its sign, NaN shows one only when asked for.
    const char* sign = dir.plus ? "+" : (dir.space ? " " : (std::isnan(f) ? "" : "+"));
    if (std::isinf(f) && f < 0) sign = "-";
    Pad(std::string(sign) + (std::isnan(f) ? "NaN" : "Inf"), dir);
    return;
  }
  char verb = dir.verb == 'v' ? 'g' : static_cast<char>(dir.verb);
  if ((verb == 'g' || verb == 'G') && !dir.prec_present) {
    body = GoShortestG(f, f32);
    if (verb == 'G') {
      for (auto& c : body) {
        if (c == 'e') c = 'E';
      }
    }
  } else {
    int prec = dir.prec_present ? dir.prec : 6;
    if (!Room(static_cast<size_t>(prec))) return;
    char fmtbuf[16];
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb == 'F' ? 'f' : verb);
    int n = std::snprintf(nullptr, 0, fmtbuf, f);
    body.resize(static_cast<size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), fmtbuf, f);
    body.resize(static_cast<size_t>(n));
  }
  if (!body.empty() && body[0] != '-') {
    if (dir.plus) body = "+" + body;
    else if (dir.space) body = " " + body;
  }
  if (dir.zero && !dir.minus && dir.wid_present && static_cast<int>(body.size()) < dir.wid) {
    size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    if (!Room(static_cast<size_t>(dir.wid))) return;
    body.insert(signlen, static_cast<size_t>(dir.wid) - body.size(), '0');
  }
  Pad(body, dir);
}

// fmt.fmtSbx for a string: precision counts bytes; ' ' separates the bytes and '#'
// prefixes 0x (each byte with ' ', the whole text without).
void Printer::HexString(std::string_view s, const Directive& dir, const char* digits) {
  size_t length = s.size();
  if (dir.prec_present && static_cast<size_t>(dir.prec) < length) length = static_cast<size_t>(dir.prec);
  int width = static_cast<int>(2 * length);
  if (width == 0) {
    Padding(dir.wid_present ? dir.wid : 0);
    return;
  }
  if (dir.space) {
    if (dir.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (dir.sharp) {
    width += 2;
  }
  if (dir.wid_present && dir.wid > width && !dir.minus) Padding(dir.wid - width);
  std::string buf;
  if (dir.sharp) {
    buf += '0';
    buf += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (dir.space && i > 0) {
      buf += ' ';
      if (dir.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    buf += digits[c >> 4];
    buf += digits[c & 15];
  }
  Write(buf);
  if (dir.wid_present && dir.wid > width && dir.minus) Padding(dir.wid - width);
}

void Printer::String(std::string_view s, const Directive& dir, const Arg& a) {
  switch (dir.verb) {
    case 'v':
    case 's': Pad(Truncate(s, dir), dir); return;
    case 'x': HexString(s, dir, kLower); return;
    case 'X': HexString(s, dir, kUpper); return;
    case 'q': {
      std::string t = Truncate(s, dir);
      if (dir.sharp && CanBackquote(t)) Pad("`" + t + "`", dir);
      else Pad(QuoteWith(t, dir.plus), dir);
      return;
    }
    default: BadVerb(a, dir); return;
  }
}

// printArg at depth 0, printValue below it: a nil inside a composite prints <nil>
// whatever the verb.
void Printer::PrintArg(const Arg& a, Directive dir, int depth) {
  if (depth == 0 && dir.verb == 'T') {
    Pad(Truncate(TypeOf(a), dir), dir);
    return;
  }
  if (dir.verb == 'w') {
    if (!opts_.wrap_verb || !(a.kind == Arg::Kind::String || a.kind == Arg::Kind::Error ||
                              a.kind == Arg::Kind::Custom || a.kind == Arg::Kind::Nil)) {
      BadVerb(a, dir);
      return;
    }
    dir.verb = 'v';
  }
  switch (a.kind) {
    case Arg::Kind::Nil:
      if (depth > 0) Write("<nil>");
      else if (dir.verb == 'v') Pad("<nil>", dir);
      else BadVerb(a, dir);
      return;
    case Arg::Kind::Bool:
      if (dir.verb == 'v' || dir.verb == 't') Pad(a.b ? "true" : "false", dir);
      else BadVerb(a, dir);
      return;
    case Arg::Kind::Int: Integer(static_cast<uint64_t>(a.i), true, dir, a); return;
    case Arg::Kind::Uint: Integer(a.u, false, dir, a); return;
    case Arg::Kind::Float: Float(a.f, a.is_float32, dir, a); return;
    case Arg::Kind::String: String(a.s, dir, a); return;
    case Arg::Kind::Error:
    case Arg::Kind::Custom:
      // Error() and String() texts print as strings for the string verbs only.
      switch (dir.verb) {
        case 'v': case 's': case 'x': case 'X': case 'q':
          String(a.kind == Arg::Kind::Error ? a.err.What() : a.s, dir, a);
          return;
        default: BadVerb(a, dir); return;
      }
    case Arg::Kind::List:
      Write("[");
      for (size_t k = 0; k < a.elems.size() && !overflow; ++k) {
        if (k > 0) Write(" ");
        PrintArg(a.elems[k], dir, depth + 1);
      }
      Write("]");
      return;
    case Arg::Kind::Map:
      Write("map[");
      for (size_t k = 0; k + 1 < a.elems.size() && !overflow; k += 2) {
        if (k > 0) Write(" ");
        PrintArg(a.elems[k], dir, depth + 1);
        Write(":");
        PrintArg(a.elems[k + 1], dir, depth + 1);
      }
      Write("]");
      return;
    case Arg::Kind::Struct:
      Write("{");
      for (size_t k = 0; k < a.elems.size() && !overflow; ++k) {
        if (k > 0) Write(" ");
        if (dir.plus_v && k < a.fields.size() && !a.fields[k].empty()) {
          Write(a.fields[k]);
          Write(":");
        }
        PrintArg(a.elems[k], dir, depth + 1);
      }
      Write("}");
      return;
  }
}

// fmt's parsenum: digits from i; a number past the limit swallows the rest of the
// format (so the directive ends in "%!(NOVERB)").
bool ParseNum(std::string_view f, size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
    if (TooLarge(num)) {
      i = f.size();
      num = 0;
      return false;
    }
    num = num * 10 + (f[i] - '0');
    isnum = true;
  }
  return isnum;
}

// An explicit argument index "[n]" at f[i]: moves arg to n-1 when it is in range.
// Returns whether an index was there; `good` turns false on a bad one.
bool ArgNumber(std::string_view f, size_t& i, size_t& arg, size_t nargs, bool& reordered, bool& good) {
  if (i >= f.size() || f[i] != '[') return false;
  reordered = true;
  std::string_view rest = f.substr(i);
  if (rest.size() < 3) {
    ++i;
    good = false;
    return false;
  }
  for (size_t k = 1; k < rest.size(); ++k) {
    if (rest[k] == ']') {
      size_t j = 1;
      int n = 0;
      bool ok = ParseNum(rest.substr(0, k), j, n);
      i += k + 1;
      if (!ok || j != k) {
        good = false;
        return false;
      }
      if (n - 1 >= 0 && static_cast<size_t>(n - 1) < nargs) {
        arg = static_cast<size_t>(n - 1);
        return true;
      }
      good = false;
      return true;
    }
  }
  ++i;
  good = false;
  return false;
}

// fmt's intFromArg for '*': any integer operand within the limit.
bool IntFromArg(const std::vector<Arg>& args, size_t& arg, int& num) {
  num = 0;
  if (arg >= args.size()) return false;
  const Arg& a = args[arg++];
  int64_t n;
  if (a.kind == Arg::Kind::Int) {
    n = a.i;
  } else if (a.kind == Arg::Kind::Uint && a.u <= static_cast<uint64_t>(INT64_MAX)) {
    n = static_cast<int64_t>(a.u);
  } else {
    return false;
  }
  if (TooLarge(n)) return false;
  num = static_cast<int>(n);
  return true;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

std::string FormatFloatShortest(double f) { return GoShortestG(f, false); }

std::string detail::VText(const Arg& a) { return PrintArg(a); }

std::string PrintArg(const Arg& a) {
  PrintOptions o;
  Printer p(o);
  p.PrintArg(a, Directive{}, 0);
  return std::move(p.out);
}

std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args, const PrintOptions& options,
                       std::vector<size_t>* wrapped, bool* overflow) {
  Printer p(options);
  p.out.reserve(fmt.size() + 16 * args.size());
  size_t end = fmt.size();
  size_t argi = 0;
  bool reordered = false;
  bool after_index = false;
  for (size_t i = 0; i < end && !p.overflow;) {
    bool good = true;
    size_t lasti = i;
    while (i < end && fmt[i] != '%') ++i;
    if (i > lasti) p.Write(fmt.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    Directive dir;
    for (; i < end; ++i) {
      char c = fmt[i];
      if (c == '#') dir.sharp = true;
      else if (c == '0') dir.zero = true;
      else if (c == '+') dir.plus = true;
      else if (c == '-') dir.minus = true;
      else if (c == ' ') dir.space = true;
      else break;
    }
    if (dir.minus) dir.zero = false;  // zero padding only on the left

    after_index = ArgNumber(fmt, i, argi, args.size(), reordered, good);

    // Width.
    if (i < end && fmt[i] == '*') {
      ++i;
      dir.wid_present = IntFromArg(args, argi, dir.wid);
      if (!dir.wid_present) p.Write("%!(BADWIDTH)");
      if (dir.wid < 0) {
        dir.wid = -dir.wid;
        dir.minus = true;
        dir.zero = false;
      }
      after_index = false;
    } else {
      dir.wid_present = ParseNum(fmt, i, dir.wid);
      if (after_index && dir.wid_present) good = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && fmt[i] == '.') {
      ++i;
      if (after_index) good = false;  // "%[3].2d"
      after_index = ArgNumber(fmt, i, argi, args.size(), reordered, good);
      if (i < end && fmt[i] == '*') {
        ++i;
        dir.prec_present = IntFromArg(args, argi, dir.prec);
        if (dir.prec < 0) {
          dir.prec = 0;
          dir.prec_present = false;
        }
        if (!dir.prec_present) p.Write("%!(BADPREC)");
        after_index = false;
      } else {
        dir.prec_present = ParseNum(fmt, i, dir.prec);
        if (!dir.prec_present) {
          dir.prec = 0;
          dir.prec_present = true;
        }
      }
    }

    if (!after_index) after_index = ArgNumber(fmt, i, argi, args.size(), reordered, good);

    if (i >= end) {
      p.Write("%!(NOVERB)");
      break;
    }
    uint32_t verb = static_cast<unsigned char>(fmt[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      size = DecodeRune(fmt, i, verb);
      if (size == 0) {
        verb = kRuneError;
        size = 1;
      }
    }
    i += size;
    dir.verb = verb;

    if (verb == '%') {  // takes no operand and ignores width and precision
      p.Write("%");
      continue;
    }
    std::string vtext;
    EncodeRune(vtext, verb);
    if (!good) {
      p.Write("%!" + vtext + "(BADINDEX)");
      continue;
    }
    if (argi >= args.size()) {
      p.Write("%!" + vtext + "(MISSING)");
      continue;
    }
    if (verb == 'v' || verb == 'w') {
      if (verb == 'w' && wrapped != nullptr) wrapped->push_back(argi);
      dir.sharp_v = dir.sharp;
      dir.sharp = false;
      dir.plus_v = dir.plus;
      dir.plus = false;
    }
    p.PrintArg(args[argi], dir, 0);
    ++argi;
  }

  // Operands left over, unless the format chose its operands by index.
  if (!reordered && argi < args.size() && !p.overflow) {
    p.Write("%!(EXTRA ");
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) p.Write(", ");
      if (args[k].kind == Arg::Kind::Nil) {
        p.Write("<nil>");
      } else {
        p.Write(TypeOf(args[k]));
        p.Write("=");
        p.PrintArg(args[k], Directive{}, 0);
      }
    }
    p.Write(")");
  }
  if (overflow != nullptr) *overflow = p.overflow;
  return std::move(p.out);
}

errors::Error ErrorfArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::vector<size_t> operands;
  std::string text = FormatArgs(fmt, args, PrintOptions{}, &operands);
  std::vector<errors::Error> wrapped;
  std::sort(operands.begin(), operands.end());
  operands.erase(std::unique(operands.begin(), operands.end()), operands.end());
  for (size_t k : operands) {
    if (args[k].kind == Arg::Kind::Error) wrapped.push_back(args[k].err);
  }
  if (wrapped.empty()) return errors::Error::New(std::move(text));
  if (wrapped.size() == 1) return errors::Error::Wrap(std::move(text), wrapped[0]);
  // Several %w: keep all causes reachable; the text is the formatted one.
  return errors::Error::Wrap(std::move(text), errors::Error::Join(std::move(wrapped)));
}

}  // namespace vexo::format
