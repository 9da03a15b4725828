/*
 * Turns nlohmann JSON values into text, and formats single strings and doubles by the same rules.
 * Both Marshal overloads hand an empty buffer to one recursive template, which appends to it and
 * passes the nesting depth down. Strings and object keys go through one escaper and floats through
 * one number formatter, so QuoteString and FormatNumber give the same text alone as inside a
 * document. Kind stands apart and only maps a value's type to a word.
 */
#include "lib/platform/gojson/gojson.h"

#include "lib/platform/format/utf8.h"
#include "lib/platform/strings/strings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vexo::gojson {

namespace {


// Appends to out and walks s by single bytes for ASCII and by whole runes above it, so the index
// moves by 1 or by the decoded length.
void WriteString(std::string& out, std::string_view s, bool html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += strings::Hex(s.substr(i, 1));
        }
      }
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = format::DecodeRune(s, i, r);
    // A length of zero marks a byte that does not decode. Only that byte is skipped, so each bad
    // byte gives its own replacement.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// A template because json and ordered_json are distinct types; the code only needs the interface
// they share.
template <class J>
void Write(std::string& out, const J& v, const Options& opt, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out += opt.prefix;
    for (int k = 0; k < d; ++k) out += opt.indent;
  };
  bool pretty = !opt.indent.empty() || !opt.prefix.empty();
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += FormatNumber(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      WriteString(out, v.template get_ref<const std::string&>(), opt.escape_html);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, e, opt, depth + 1);
      }
      // An empty array or object gets no line break, so it stays [] or {} in indented output too.
      if (pretty && !v.empty()) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        WriteString(out, it.key(), opt.escape_html);
        out += pretty ? ": " : ":";
        Write(out, it.value(), opt, depth + 1);
      }
      if (pretty && !v.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string FormatNumber(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";  // Go refuses these; never emit invalid JSON
  // Zero is below 1e-6 and would otherwise take the exponent branch.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result res;
  if (a < 1e-6 || a >= 1e21) {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // Go writes e-07 as e-7 (and e+21 stays e+21).
    size_t e = s.find('e');
    // 1e-07 has four characters from the e on, so its padding zero goes and 1e-7 is left; 1e-10
    // has no zero after the sign and 1e-100 is longer, so both stay.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 1] == '-' && s.size() - e == 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    return s;
  }
  res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  WriteString(out, s, escape_html);
  return out;
}

std::string Marshal(const nlohmann::json& v, const Options& opt) {
  std::string out;
  Write(out, v, opt, 0);
  return out;
}

std::string Marshal(const nlohmann::ordered_json& v, const Options& opt) {
  std::string out;
  Write(out, v, opt, 0);
  return out;
}

const char* Kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    // Null, binary and discarded values land here along with strings.
    default: return "string";
  }
}

}  // namespace vexo::gojson
