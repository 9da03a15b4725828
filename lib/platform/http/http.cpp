/*
 * Provides the HTTP building blocks: percent-encoding, header and query collections, URL parsing
 * and rendering, Basic credentials and plain-text error replies. ShouldEscape holds the escaping
 * rules per URL part; Escape applies them, and the parsing code also uses Escape to test whether a
 * path came in its default encoding. A URL keeps the decoded path, plus raw_path when default
 * escaping would not reproduce the input, and EscapedPath picks between the two for String,
 * RequestURI and JoinPath. Boost.URL checks the grammar and resolves references, after EscapeLoose
 * has rewritten bytes it would refuse. Parsing failures come back through errors::Result, while
 * lookups that miss return an empty string.
 */
#include "lib/platform/http/http.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"

namespace vexo::http {

namespace {

// Accepts the bytes allowed in an HTTP token, the grammar for header names. Space, colon and bytes
// above 0x7f fall through to false, which makes CanonicalHeaderKey leave such a key alone.
bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Names the URL part being encoded, since the same byte can be plain in one part and a delimiter
// in another. Unescape looks at it just to decide whether '+' means a space.
enum class Mode { Path, PathSegment, QueryComponent, Fragment, UserPassword };

// Decides per byte: letters, digits and "-_.~" stay plain in every mode, reserved delimiters
// depend on the mode, and the rest is escaped apart from a few marks in fragments. Changing a rule
// here also changes which parsed paths get a raw_path, because the parsers compare against
// Escape's output.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // A '/' shows the difference: Path keeps it as a separator, PathSegment turns it into %2F so
      // that "a/b" stays one segment, and QueryComponent escapes this whole group so that '&', '='
      // and '+' in data cannot be read as syntax.
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: with a signed char, a byte such as 0xC3 would give a negative index
  // into hex. Here it becomes 12 and 3, so the output is "%C3".
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::QueryComponent) {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs and fails on the first malformed one instead of passing it through, so "%zz"
// and a trailing "%4" are both errors. The result is raw bytes and may contain zero bytes or
// invalid UTF-8.
errors::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        // substr clamps at the end of the input, so a truncated escape is quoted with whatever
        // characters remain.
        std::string_view bad = s.substr(i, 3);
        return errors::Fail(errors::Error::New("invalid URL escape " + format::Quote(bad)));
      }
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      // Skips the two hex digits; the loop's own increment steps past the last of the three
      // characters.
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  while (i + 2 < in.size()) {
    // Packs three bytes into 24 bits and reads them back as four 6-bit indexes. "a:b" gives 24,
    // 19, 41, 34, which is "YTpi". The uint8_t casts stop bytes above 0x7f from sign-extending
    // over their neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
    i += 3;
  }
  // One leftover byte fills two characters and needs "=="; two leftover bytes, below, fill three
  // and need a single '='. Empty input matches neither branch and yields an empty string.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Characters that the agent's peers send unescaped in a URL but that a strict
// RFC 3986 parser refuses; escaping them first yields the same decoded parts.
std::string EscapeLoose(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // '%' is deliberately absent from this list: escapes already in the text must survive, or
    // "%20" would turn into "%2520" and decode to the wrong value.
    if (c > 0x7e || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes the port with its leading colon. Empty and a bare ":" both pass, and just the digits are
// checked, not the range, so a caller that converts the port to a number has to bound it itself.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Upper-cases the first letter and each letter after a '-', and lower-cases the others:
// "x-API-key" becomes "X-Api-Key". A key with a non-token byte comes back unchanged, since
// rewriting it could alter something that is not a header name.
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Set after the current character is handled, so the flag applies to the next one.
    upper = c == '-';
  }
  return out;
}

// The views point at string literals, so they stay valid for the life of the program. Codes not
// listed, such as 306, give an empty string, which callers must be ready for.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- Header ----

std::string Header::Get(std::string_view key) const {
  // A linear, case-insensitive scan that returns the first match. A missing header and one with an
  // empty value look the same here; use Has to tell them apart.
  for (const auto& [k, v] : entries_) {
    if (strings::EqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (strings::EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (strings::EqualFold(k, key)) return true;
  }
  return false;
}

// Overwrites the first match where it stands, so header order and the stored spelling of the name
// are kept, then removes later duplicates. Afterwards exactly one entry matches the key.
void Header::Set(std::string_view key, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return strings::EqualFold(e.first, key); });
  if (it == entries_.end()) {
    entries_.emplace_back(CanonicalHeaderKey(key), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Starting one past the updated entry keeps the removal from deleting the value that was just
  // stored.
  auto first = it + 1;
  entries_.erase(std::remove_if(first, entries_.end(), [&](const auto& e) { return strings::EqualFold(e.first, key); }),
                 entries_.end());
}

// Appends without looking for existing entries, so repeated headers keep their order and can be
// read back through Values.
void Header::Add(std::string_view key, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(key), std::move(value));
}

void Header::Del(std::string_view key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return strings::EqualFold(e.first, key); }),
                 entries_.end());
}

void SetBearer(Header& h, std::string_view token) { h.Set("Authorization", "Bearer " + std::string(token)); }

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  // Returns the first of possibly several values. A key with an empty list is treated like a
  // missing one, because front() on an empty vector is undefined.
  auto it = m_.find(std::string(key));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
void Values::Del(const std::string& key) { m_.erase(key); }
bool Values::Has(const std::string& key) const { return m_.count(key) != 0; }

// Writes one key=value pair per stored value, so a key holding 1 and 2 becomes "a=1&a=2". The '='
// is written even for an empty value, which also means out is non-empty after the first pair and
// the '&' test holds.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Strict counterpart of URL::Query: it keeps scanning after a bad pair but remembers the first
// error, and then returns that error instead of the pairs collected. "a=1&b=%zz" therefore fails
// as a whole.
errors::Result<Values> Values::Parse(std::string_view query) {
  Values out;
  errors::Error first;
  while (!query.empty()) {
    std::string_view key = query;
    size_t amp = key.find('&');
    if (amp != std::string_view::npos) {
      query = key.substr(amp + 1);
      key = key.substr(0, amp);
    } else {
      query = {};
    }
    // Semicolons are refused rather than treated as separators. An escaped one, %3B, passes
    // because this test runs before decoding.
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = errors::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c", while a bare "flag" gets
    // an empty value. Splitting before unescaping keeps an encoded %3D or %26 as data.
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = Unescape(key, Mode::QueryComponent);
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    auto v = Unescape(value, Mode::QueryComponent);
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    out.Add(std::move(*k), std::move(*v));
  }
  if (first) return errors::Fail(first);
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }
// Escapes '/' as well, so the result fits into one path segment. A space becomes %20 here, whereas
// QueryEscape writes '+', and PathUnescape leaves '+' untouched.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }
errors::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::QueryComponent); }
errors::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::PathSegment); }

std::string PathClean(std::string_view p) { return files::CleanPath(p); }

// ---- URL ----

errors::Result<URL> URL::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return errors::Fail(errors::Error::New("parse " + format::Quote(text) + ": " + std::string(why)));
  };
  // Must run on the original text, before EscapeLoose, which would turn 0x7f into an
  // ordinary-looking %7F.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  // The parsed view below points into this string, so it has to stay alive and unmodified until
  // the last read from v.
  std::string loose = EscapeLoose(text);
  auto r = boost::urls::parse_uri_reference(loose);
  if (!r) return fail(r.error().message());
  const boost::urls::url_view& v = *r;
  URL u;
  if (v.has_scheme()) {
    u.scheme = std::string(v.scheme());
    std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (v.has_authority()) {
    // The authority as written: after "//", up to the path, query or fragment.
    std::string_view rest = text;
    // Taken from the original text rather than the rewritten one, so user information is stored as
    // it was written and String can put it back verbatim.
    size_t start = rest.find("//");
    rest = rest.substr(start == std::string_view::npos ? 0 : start + 2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' separates user information from host, so an unescaped '@' inside the password
    // stays with the user part.
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
      u.user = std::string(rest.substr(0, at));
      rest = rest.substr(at + 1);
    }
    // Path mode decodes %XX but leaves '+' alone. If decoding fails, the host is kept as written.
    auto h = Unescape(rest, Mode::Path);
    u.host = h ? *h : std::string(rest);
    size_t colon = u.host.rfind(':');
    // A ']' after the last colon means that the colon belongs to a bracketed IPv6 address, not a
    // port: "[::1]" skips the check, while "[::1]:80" has ":80" validated.
    if (colon != std::string::npos && u.host.find(']', colon) == std::string::npos &&
        !ValidOptionalPort(std::string_view(u.host).substr(colon))) {
      return fail("invalid port " + format::Quote(std::string_view(u.host).substr(colon)) + " after host");
    }
  }
  std::string encoded_path(v.encoded_path());
  u.path = std::string(v.path());
  // raw_path is stored only when default escaping loses information. "/a%2Fb" decodes to "/a/b",
  // which would be written back as "/a/b", so the original is kept; "/a%20b" round-trips and
  // leaves raw_path empty.
  if (Escape(u.path, Mode::Path) != encoded_path) u.raw_path = encoded_path;
  if (v.has_query()) u.raw_query = std::string(v.encoded_query());
  if (v.has_fragment()) u.fragment = std::string(v.fragment());
  return u;
}

namespace {
// Whether s is a valid escaped form for a path (url.validEncoded).
bool ValidEncodedPath(std::string_view s) {
  // Accepts some characters that Escape would encode, such as '!' and '[', so a path written with
  // them can be sent back unchanged. '%' passes without a look at its digits; EscapedPath checks
  // those by decoding.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::Path)) return false;
    }
  }
  return true;
}
}  // namespace

// For targets that start with '/', everything up to the first '?' is path. So "//x/y" is a path
// here, where Parse would read "x" as the host, and '#' gets no special meaning. Other targets,
// including an empty one, go to Parse.
errors::Result<URL> URL::ParseRequestURI(std::string_view target) {
  if (target.empty() || target[0] != '/') return Parse(target);
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) {
      return errors::Fail(errors::Error::New("parse " + format::Quote(target) +
                                             ": net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view p = target;
  size_t q = p.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(p.substr(q + 1));
    p = p.substr(0, q);
  }
  auto dec = Unescape(p, Mode::Path);
  if (!dec) return errors::Fail(errors::Error::New("parse " + format::Quote(target) + ": " + dec.error().What()));
  u.path = *dec;
  if (Escape(u.path, Mode::Path) != p) u.raw_path = std::string(p);
  return u;
}

std::string URL::EscapedPath() const {
  // raw_path is a hint that counts only while it still decodes to path. Code that changes path
  // alone therefore gets the new path escaped by default, not a stale raw_path.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto dec = Unescape(raw_path, Mode::Path);
    if (dec && *dec == path) return raw_path;
  }
  return Escape(path, Mode::Path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty() || !user.empty()) {
    if (!host.empty() || !path.empty() || !user.empty()) out += "//";
    if (!user.empty()) {
      out += user;
      out += '@';
    }
    out += host;
  }
  std::string p = EscapedPath();
  // Without this slash a relative path would run into the host name.
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  if (out.empty()) {
    size_t slash = p.find('/');
    // A relative reference whose first segment holds a colon, such as "a:b", would be read back as
    // scheme "a". Writing "./a:b" prevents that.
    if (p.substr(0, slash).find(':') != std::string::npos) out += "./";
  }
  out += p;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, Mode::Fragment);
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  // Brackets are stripped, so "[::1]:80" gives "::1". They have to be handled before the colon
  // search, which would otherwise cut inside the address.
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.find(':');
  if (colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // As in Parse, a ']' after the last colon shows that the colon is part of an IPv6 address, so
  // there is no port.
  if (h.find(']', colon) != std::string_view::npos) return "";
  std::string_view port = h.substr(colon + 1);
  if (!ValidOptionalPort(h.substr(colon))) return "";
  return std::string(port);
}

// Builds the path and query for a request line; scheme, host and fragment are left out. An empty
// path becomes "/" because the request target may not be empty.
std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

Values URL::Query() const {
  // Malformed pairs are dropped rather than failing the whole query.
  Values out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::string_view pair = q;
    size_t amp = pair.find('&');
    if (amp != std::string_view::npos) {
      q = pair.substr(amp + 1);
      pair = pair.substr(0, amp);
    } else {
      q = {};
    }
    // Splits by the same rules as Values::Parse, so both must change together; the difference is
    // that "a=1&b=%zz" yields a=1 here.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view value;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      value = pair.substr(eq + 1);
      pair = pair.substr(0, eq);
    }
    auto k = Unescape(pair, Mode::QueryComponent);
    auto v = Unescape(value, Mode::QueryComponent);
    if (k && v) out.Add(std::move(*k), std::move(*v));
  }
  return out;
}

// Works on the escaped form throughout, so elems are expected to be escaped already: a "%2F"
// inside one stays encoded and does not become a separator.
URL URL::JoinPath(const std::vector<std::string>& elems) const {
  std::string first = EscapedPath();
  std::string joined;
  bool relative = first.empty() || first[0] != '/';
  // A relative path gets a temporary leading slash for cleaning, which is taken off again below.
  std::string all = relative ? "/" + first : first;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    // A base of "/" plus "x" gives "//x" at this point; reducing the doubled slash is left to
    // PathClean.
    if (!all.empty()) all += '/';
    all += e;
  }
  std::string p = PathClean(all);
  if (relative) p = p.size() > 1 ? p.substr(1) : "";
  std::string_view last = elems.empty() ? std::string_view(first) : std::string_view(elems.back());
  // Puts back a trailing slash that cleaning may have dropped, judged by the last element, or by
  // the original path when there are no elements.
  if (!last.empty() && last.back() == '/' && (p.empty() || p.back() != '/')) p += '/';
  URL out = *this;
  auto dec = Unescape(p, Mode::Path);
  if (dec) {
    out.path = *dec;
    out.raw_path = Escape(*dec, Mode::Path) == p ? "" : p;
  } else {
    // An element with a malformed escape makes decoding fail. The joined text then becomes the
    // literal path, and raw_path is cleared so that it cannot contradict it.
    out.path = p;
    out.raw_path.clear();
  }
  return out;
}

errors::Result<URL> URL::Resolve(std::string_view ref) const {
  auto r = URL::Parse(ref);
  if (!r) return r;
  if (!r->scheme.empty()) return r;
  // Both strings back the views parsed below and must outlive them. String leaves raw_query as
  // stored, so the base may still hold characters that need escaping.
  std::string base_text = EscapeLoose(String());
  std::string ref_text = EscapeLoose(ref);
  auto base = boost::urls::parse_uri_reference(base_text);
  auto rel = boost::urls::parse_uri_reference(ref_text);
  if (!base || !rel) return errors::Fail(errors::Error::New("parse " + format::Quote(ref) + ": invalid reference"));
  // An owning copy, because resolve rewrites the URL in place. The result goes through Parse again
  // so that its fields follow the same rules as a directly parsed URL.
  boost::urls::url out(*base);
  auto res = out.resolve(*rel);
  if (!res) return errors::Fail(errors::Error::New("parse " + format::Quote(ref) + ": " + res.error().message()));
  return URL::Parse(std::string(out.buffer()));
}

// ---- Request ----

std::string Request::PathValue(const std::string& name) const {
  auto it = path_vars.find(name);
  return it == path_vars.end() ? "" : it->second;
}

// The user name must not contain ':', because BasicAuth splits at the first one; the password may.
// Set replaces an existing Authorization header, including a bearer token.
void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string cred(user);
  cred += ':';
  cred += password;
  header.Set("Authorization", "Basic " + Base64(cred));
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string auth = header.Get("Authorization");
  static const std::string_view prefix = "Basic ";
  // The length test comes first so that a short header is rejected before the comparison. The
  // scheme name matches in either case, so "basic " works too.
  if (auth.size() < prefix.size() || !strings::EqualFold(std::string_view(auth).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  std::string_view enc = std::string_view(auth).substr(prefix.size());
  // Base64 decode.
  std::string dec;
  // acc collects 6 bits per character and bits counts those not yet written. For "YTpi" the count
  // goes 6, 12, 10, 8, and a byte comes out at each of the last three, giving "a:b". Old high bits
  // shift out of acc harmlessly, since at most the low 12 are read.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : enc) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      dec += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Splits at the first colon so that a password may contain more. Decoded text without a colon
  // counts as no credentials, while an empty user or password is accepted.
  size_t colon = dec.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(dec.substr(0, colon), dec.substr(colon + 1));
}

// ---- Error ----

void Error(ResponseWriter& w, std::string_view text, int status) {
  // Headers have to be settled before the status is sent. A Content-Length set for the intended
  // response would not match this body, so it is removed.
  Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  // A writer that sends every call as a whole answer (the cloud tunnel's) gets
  // status and body in one call, or the peer would take the bodiless first one.
  if (auto* full = dynamic_cast<FullWriter*>(&w)) {
    (void)full->FullWrite(status, body);
    return;
  }
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace vexo::http
