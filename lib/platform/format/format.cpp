#include "lib/platform/format/format.h"
#include "lib/platform/format/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vexo::format {

namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.

// A practical approximation of unicode.IsPrint for non-ASCII runes: control,
// format and separator code points other than U+0020 are not printable.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen (Cf)
  if (r == 0xA0) return false;  // no-break space (Zs, not U+0020)
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
  if (r >= 0xF0000) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

std::string PadTo(std::string s, int width, bool left, char fill = ' ') {
  // Width counts runes, as in Go.
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++runes;
  }
  if (width <= 0 || runes >= static_cast<size_t>(width)) return s;
  std::string pad(static_cast<size_t>(width) - runes, fill);
  return left ? s + pad : pad + s;
}

struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

std::string FormatInt(const Directive& sp, bool neg, uint64_t mag) {
  std::string digits;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: base = 10;
  }
  if (mag == 0) digits = "0";
  while (mag) {
    int d = static_cast<int>(mag % base);
    digits.insert(digits.begin(), upper ? "0123456789ABCDEF"[d] : kHex[d]);
    mag /= base;
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && digits == "0") digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (sp.sharp || sp.verb == 'O') {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8 && (sp.verb == 'O' || digits.empty() || digits[0] != '0')) prefix = sp.verb == 'O' ? "0o" : "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int pad = sp.width - static_cast<int>(sign.size() + prefix.size() + digits.size());
    if (pad > 0) digits.insert(0, static_cast<size_t>(pad), '0');
  }
  return PadTo(sign + prefix + digits, sp.width, sp.minus);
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
  // With the shortest digits Go switches to the exponent form below 1e-4 and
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

std::string FormatFloatVerb(const Directive& sp, double f, bool f32) {
  std::string body;
  if (std::isnan(f) || std::isinf(f)) {
    // Go prints NaN, +Inf and -Inf for every float verb; a space flag turns "+" into " ".
    body = std::isnan(f) ? "NaN" : (f > 0 ? (sp.space && !sp.plus ? " Inf" : "+Inf") : "-Inf");
    return PadTo(body, sp.width, sp.minus);
  }
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    body = GoShortestG(f, f32);
    if (verb == 'G') {
      for (auto& c : body) {
        if (c == 'e') c = 'E';
      }
    }
  } else {
    char fmtbuf[16];
    int prec = sp.prec < 0 ? 6 : sp.prec;
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb == 'F' ? 'f' : verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, f);
    body = buf;
  }
  if (!body.empty() && body[0] != '-') {
    if (sp.plus) body = "+" + body;
    else if (sp.space) body = " " + body;
  }
  if (sp.zero && !sp.minus && sp.width > 0 && static_cast<int>(body.size()) < sp.width) {
    size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(signlen, static_cast<size_t>(sp.width) - body.size(), '0');
  }
  return PadTo(body, sp.width, sp.minus);
}

std::string TypeName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::String: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return a.is_float32 ? "float32" : "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Error: return "*errors.errorString";
    case Arg::Kind::Nil: return "<nil>";
    case Arg::Kind::Custom: return "value";
  }
  return "value";
}

std::string BadVerb(const Directive& sp, const Arg& a) {
  if (a.kind == Arg::Kind::Nil) return std::string("%!") + sp.verb + "(<nil>)";
  return std::string("%!") + sp.verb + "(" + TypeName(a) + "=" + detail::VText(a) + ")";
}

std::string Truncate(std::string s, int prec) {
  if (prec < 0) return s;
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (runes == static_cast<size_t>(prec)) return s.substr(0, i);
      ++runes;
    }
  }
  return s;
}

std::string HexString(std::string_view s, const Directive& sp) {
  const char* digits = sp.verb == 'X' ? "0123456789ABCDEF" : kHex;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += sp.verb == 'X' ? "0X" : "0x";
    unsigned char c = s[i];
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FormatOne(const Directive& sp, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      bool neg = a.kind == Arg::Kind::Int && a.i < 0;
      uint64_t mag = a.kind == Arg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
      switch (sp.verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b': {
          Directive s2 = sp;
          if (s2.verb == 'v') s2.verb = 'd';
          return FormatInt(s2, neg, mag);
        }
        case 'c': {
          std::string out;
          uint32_t r = static_cast<uint32_t>(mag);
          EncodeRune(out, r);
          return PadTo(out, sp.width, sp.minus);
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          return BadVerb(sp, a);
        default:
          return BadVerb(sp, a);
      }
    }
    case Arg::Kind::Float:
      switch (sp.verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          return FormatFloatVerb(sp, a.f, a.is_float32);
        default:
          return BadVerb(sp, a);
      }
    case Arg::Kind::Bool:
      if (sp.verb == 'v' || sp.verb == 't') return PadTo(a.b ? "true" : "false", sp.width, sp.minus);
      return BadVerb(sp, a);
    case Arg::Kind::Nil:
      if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'w') return PadTo("<nil>", sp.width, sp.minus);
      if (sp.verb == 'q') return PadTo("%!q(<nil>)", sp.width, sp.minus);
      return BadVerb(sp, a);
    case Arg::Kind::String:
    case Arg::Kind::Error:
    case Arg::Kind::Custom: {
      const std::string& text = a.kind == Arg::Kind::Error ? a.err.What() : a.s;
      switch (sp.verb) {
        case 'v': case 's': case 'w':
          return PadTo(Truncate(text, sp.prec), sp.width, sp.minus);
        case 'q':
          if (sp.sharp && text.find('`') == std::string::npos) return PadTo("`" + Truncate(text, sp.prec) + "`", sp.width, sp.minus);
          return PadTo(Quote(Truncate(text, sp.prec)), sp.width, sp.minus);
        case 'x': case 'X':
          return PadTo(HexString(Truncate(text, sp.prec), sp), sp.width, sp.minus);
        default:
          return BadVerb(sp, a);
      }
    }
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      unsigned char c = s[i];
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < 0x20 || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", r);
          else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
          else std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloatShortest(double f) { return GoShortestG(f, false); }
std::string FormatFloat32Shortest(float f) { return GoShortestG(f, true); }

std::string detail::VText(const Arg& a) {
  Directive sp;
  return FormatOne(sp, a);
}

std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = fmt.size();
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') { sp.minus = true; sp.zero = false; }
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else break;
    }
    auto readNum = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == Arg::Kind::Int) dst = static_cast<int>(args[argi].i);
        ++argi;
        return;
      }
      int n = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (fmt[i] - '0');
        ++i;
      }
      dst = n;
    };
    readNum(sp.width);
    if (sp.width < -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      readNum(sp.prec);
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(sp, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + detail::VText(args[k]);
    }
    out += ")";
  }
  return out;
}

errors::Error ErrorfArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::string text = FormatArgs(fmt, args);
  // Find the operands of %w verbs.
  std::vector<errors::Error> wrapped;
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    while (i < fmt.size() && std::strchr("+-# 0123456789.*", fmt[i])) {
      if (fmt[i] == '*') ++argi;
      ++i;
    }
    if (i >= fmt.size()) break;
    if (fmt[i] == '%') continue;
    if (fmt[i] == 'w' && argi < args.size() && args[argi].kind == Arg::Kind::Error) wrapped.push_back(args[argi].err);
    ++argi;
  }
  if (wrapped.empty()) return errors::Error::New(std::move(text));
  if (wrapped.size() == 1) return errors::Error::Wrap(std::move(text), wrapped[0]);
  // Several %w: keep all causes reachable; the text is the formatted one.
  return errors::Error::Wrap(std::move(text), errors::Error::Join(std::move(wrapped)));
}

}  // namespace vexo::format
