#include "lib/wstunnel/request/request.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/httpwire/httpwire.h"
#include "lib/platform/strings/strings.h"

namespace vexo::request {

using json = nlohmann::json;

std::string Header::GoString() const {
  return Sprintf("{ID:%d Type:%s ChannelID:%s Action:%s}", ID, Type, ChannelID, Action);
}

namespace {

// One offending byte as a syntax error quotes it: 'x', or '\x01'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return Sprintf("'\\x%02x'", static_cast<int>(c));
}

bool Structural(const std::string& what) {
  for (const char* k : {"object key", "; expected string literal", "expected ':'", "expected '}'", "expected ']'",
                        "expected end of input"}) {
    if (what.find(k) != std::string::npos) return true;
  }
  return false;
}

// Where the token that the parser could not use begins. The parser reports where
// its reader stopped: inside a literal it tried to read ("{not" stops at 'o'), or
// at the end of a whole token it did not expect. The decoder being matched names
// the token's first byte, which is already wrong where a key, a ':' or a ','
// belongs.
size_t TokenStart(std::string_view text, size_t pos, const std::string& what) {
  auto is_letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  auto is_number = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '+' || c == '.' || c == 'e' ||
           c == 'E';
  };
  size_t end = std::min(pos, text.size());  // the reader stopped before this byte
  size_t at = pos < text.size() ? pos : text.size();
  if (what.find("invalid literal") != std::string::npos) {
    // The letters read so far, plus the one that did not fit.
    while (end > 0 && is_letter(text[end - 1])) end--;
    return end;
  }
  if (what.find("unexpected number literal") != std::string::npos) {
    while (at > 0 && is_number(text[at - 1])) at--;
    return at;
  }
  if (what.find("unexpected string literal") != std::string::npos) {
    if (at < text.size() && text[at] == '"') {
      // The closing quote: back to the unescaped opening one.
      while (at > 0) {
        at--;
        if (text[at] != '"') continue;
        size_t slashes = 0;
        while (at > slashes && text[at - 1 - slashes] == '\\') slashes++;
        if (slashes % 2 == 0) break;
      }
    }
    return at;
  }
  for (const char* lit : {"unexpected true literal", "unexpected false literal", "unexpected null literal"}) {
    if (what.find(lit) != std::string::npos) {
      while (at > 0 && is_letter(text[at - 1])) at--;
      return at;
    }
  }
  return pos;
}

// The texts of the syntax errors the header can have, as the cloud knows them.
Error SyntaxError(std::string_view text, const json::parse_error& e) {
  std::string what = e.what();
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  if (what.find("unexpected end of input") == std::string::npos && Structural(what)) pos = TokenStart(text, pos, what);
  if (what.find("unexpected end of input") != std::string::npos || pos >= text.size()) {
    return Error::New("unexpected end of JSON input");
  }
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (what.find("expected end of input") != std::string::npos) {
    return Error::New("invalid character " + QuoteChar(c) + " after top-level value");
  }
  if (what.find("object key") != std::string::npos || what.find("; expected string literal") != std::string::npos) {
    return Error::New("invalid character " + QuoteChar(c) + " looking for beginning of object key string");
  }
  if (what.find("expected ':'") != std::string::npos) {
    return Error::New("invalid character " + QuoteChar(c) + " after object key");
  }
  if (what.find("expected '}'") != std::string::npos) {
    return Error::New("invalid character " + QuoteChar(c) + " after object key:value pair");
  }
  if (what.find("invalid string") != std::string::npos) {
    return Error::New("invalid character " + QuoteChar(c) + " in string literal");
  }
  return Error::New("invalid character " + QuoteChar(c) + " looking for beginning of value");
}

}  // namespace

namespace detail {

// The header as the cloud sends it, decoded without building a document: an
// object of the known keys spelled exactly, each at most once, with strings of
// printable ASCII without escapes, an "id" that is an integer of at most 18
// digits, and other keys ignored when they are as plain and match no known key in
// any case. Anything else (and every error) is left to the general decoder, which
// gives the same header for what is accepted here.
std::optional<Header> DecodePlainHeader(std::string_view t) {
  static constexpr std::string_view kKeys[] = {"id", "msg", "channel_id", "action"};
  size_t i = 0;
  auto space = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  };
  auto at = [&](char c) { return i < t.size() && t[i] == c; };
  auto string = [&](std::string_view& out) {
    if (!at('"')) return false;
    const size_t start = ++i;
    for (; i < t.size(); i++) {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        out = t.substr(start, i - start);
        i++;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    return false;
  };
  auto integer = [&](int64_t& out) {
    const bool negative = at('-');
    if (negative) i++;
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    const size_t digits = i - start;
    if (digits == 0 || digits > 18 || (digits > 1 && t[start] == '0')) return false;
    int64_t v = 0;
    for (size_t k = start; k < i; k++) v = v * 10 + (t[k] - '0');
    out = negative ? -v : v;
    return true;
  };
  Header h;
  bool seen[4] = {};
  space();
  if (!at('{')) return std::nullopt;
  i++;
  space();
  if (at('}')) {
    i++;
  } else {
    while (true) {
      std::string_view key;
      if (!string(key)) return std::nullopt;
      space();
      if (!at(':')) return std::nullopt;
      i++;
      space();
      int field = -1;
      for (int k = 0; k < 4; k++) {
        if (key == kKeys[k]) field = k;
      }
      if (field < 0) {
        for (const auto& k : kKeys) {
          if (strings::EqualFold(key, k)) return std::nullopt;
        }
        std::string_view ignored;
        int64_t number = 0;
        if (!string(ignored) && !integer(number)) return std::nullopt;
      } else {
        if (seen[field]) return std::nullopt;
        seen[field] = true;
        std::string_view value;
        if (field == 0) {
          if (!integer(h.ID)) return std::nullopt;
        } else {
          if (!string(value)) return std::nullopt;
          (field == 1 ? h.Type : field == 2 ? h.ChannelID : h.Action) = std::string(value);
        }
      }
      space();
      if (at(',')) {
        i++;
        space();
        continue;
      }
      if (!at('}')) return std::nullopt;
      i++;
      break;
    }
  }
  space();
  if (i != t.size()) return std::nullopt;
  return h;
}

// Any header, through a JSON document.
Result<Header> DecodeAnyHeader(std::string_view text) {
  json v;
  try {
    v = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    return errors::Fail(SyntaxError(text, e));
  } catch (const json::exception& e) {
    // A number too large for any numeric type ("1e999"): valid JSON that no
    // field of the record can hold.
    std::string what = e.what();
    size_t q1 = what.find('\'');
    size_t q2 = q1 == std::string::npos ? q1 : what.find('\'', q1 + 1);
    std::string literal = q2 == std::string::npos ? "" : " " + what.substr(q1 + 1, q2 - q1 - 1);
    return errors::Fail(Error::New("json: cannot unmarshal number" + literal + " into Go value of type request.Header"));
  }
  // Keys in any case, the last match winning, in the parser's key order; a
  // misfit id named with its text.
  Header h;
  gojson::FieldReader fields("Header.", {.any_case = true, .number_literals = true});
  if (fields.Whole(v, "request.Header")) {
    fields.Text(v, "action", h.Action);
    fields.Text(v, "channel_id", h.ChannelID);
    fields.Int64(v, "id", h.ID);
    fields.Text(v, "msg", h.Type);
  }
  if (!fields.ok()) return errors::Fail(fields.Err());
  return h;
}

}  // namespace detail

Result<Header> DecodeHeader(std::string_view text) {
  if (auto plain = detail::DecodePlainHeader(text)) return std::move(*plain);
  return detail::DecodeAnyHeader(text);
}

Result<http::Request> ConvertFromLegacyRequestFormat(const Header& h) {
  http::Request req;
  std::string path = "/api/v1/live/" + h.ChannelID;
  if (h.Type == "live" && h.Action == "1") {
    req.method = "POST";
  } else if (h.Type == "live" && h.Action == "2") {
    req.method = "DELETE";
  } else if (h.Type == "get_live_status") {
    req.method = "GET";
    path += "/status";
  } else {
    return errors::Fail(Error::New(Sprintf("unable to convert from legacy request %+v", h)));
  }
  req.url.path = path;
  req.request_uri = path;
  req.content_length = 0;
  return req;
}

Result<Frame> Parser::Parse(std::string_view msg) const {
  Frame f;
  auto header = ParseInto(msg, f.request);
  if (!header) return errors::Fail(header.error());
  f.header = std::move(*header);
  return f;
}

Result<Header> Parser::ParseInto(std::string_view msg, http::Request& request) const {
  auto fail = [](const std::string& inner) {
    return errors::Fail(Error::New(Sprintf("failed to parse request %v", inner)));
  };
  size_t len = msg.size();
  if (len < 2) return fail(Sprintf("message too short (%d bytes)", len));
  size_t n = (static_cast<size_t>(static_cast<unsigned char>(msg[0])) << 8) | static_cast<unsigned char>(msg[1]);
  if (len < n + 2) return fail(Sprintf("message too short (%d bytes)", len));
  if (n + 2 > kMaxHeaderBytes) return fail(Sprintf("header too big (%d bytes)", n + 2));
  auto header = DecodeHeader(msg.substr(2, n));
  if (!header) return fail("response header syntax error - " + header.error().What());

  if (header->Type == "data") {
    auto read = httpwire::ParseRequestInto(msg.substr(n + 2), request);
    if (!read) {
      return errors::Fail(Error::New(Sprintf("failure to read http request from byte array %v", read.error())));
    }
    return header;
  }
  auto req = ConvertFromLegacyRequestFormat(*header);
  if (!req) return errors::Fail(req.error());
  request = std::move(*req);
  return header;
}

}  // namespace vexo::request
