#include "lib/platform/httpwire/httpwire.h"

#include <algorithm>
#include <array>
#include <optional>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include "lib/platform/format/format.h"

namespace vexo::httpwire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

// Feeds the whole input to a parser; maps the ways it can stop to our errors.
template <class Parser>
Result<void> Feed(Parser& p, std::string_view data, bool eof_ends_body) {
  // The header alone first: the body's buffer is sized by its Content-Length,
  // which is checked against the input before.
  p.eager(false);
  p.header_limit(static_cast<uint32_t>(std::min<uint64_t>(kMaxHeaderBytes, UINT32_MAX)));
  p.body_limit(kMaxBodyBytes);
  if (data.empty()) return errors::Fail(Error::New("EOF"));
  size_t off = 0;
  error_code ec;
  while (!p.is_done()) {
    size_t n = 0;
    try {
      n = p.put(asio::buffer(data.data() + off, data.size() - off), ec);
    } catch (const std::exception& e) {
      // The header store refuses single lines of 64 KiB and more.
      return errors::Fail(Error::New(std::string("header field too large: ") + e.what()));
    }
    off += n;
    if (ec && ec != bhttp::error::need_more) return errors::Fail(Error::New(ec.message()));
    if (p.is_done()) break;
    if (p.is_header_done() && !p.eager()) {
      // A body longer than the rest of the input ends cut short whatever comes:
      // said at once, without a buffer of the declared size (up to 16 MiB for a
      // message of a few bytes).
      if (auto length = p.content_length(); length && *length > data.size() - off) {
        return errors::Fail(Error::New("unexpected EOF"));
      }
      p.eager(true);
    }
    ec = {};
    if (n > 0 && off < data.size()) continue;
    // The whole input has been offered and the message is not complete.
    if (eof_ends_body && p.is_header_done()) {
      p.put_eof(ec);
      if (!ec) break;
    }
    return errors::Fail(Error::New("unexpected EOF"));
  }
  return errors::Ok();
}

void CopyFields(const bhttp::fields& from, http::Header& to, bool skip_host) {
  for (const auto& f : from) {
    if (skip_host && f.name() == bhttp::field::host) continue;
    to.Add(std::string(f.name_string()), std::string(f.value()));
  }
}

// Header values cannot carry line breaks or other control bytes (the peer's
// parser would refuse the message); line breaks become blanks.
std::string CleanValue(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) c = ' ';
  }
  return s;
}

// A path of bytes that are neither escaped nor unescaped: the path is itself.
bool PlainPath(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '/';
  });
}

// The URL of a request target: a target
// starting with "/" is a path (even "//x"), "*" stands alone, anything else is
// an absolute URL.
Result<http::URL> ParseTarget(const std::string& target) {
  if (target == "*") {
    http::URL u;
    u.path = "*";
    return u;
  }
  if (target.empty() || target[0] != '/') return http::URL::Parse(target);
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) {
      return errors::Fail(Error::New("parse " + format::Quote(target) + ": net/url: invalid control character in URL"));
    }
  }
  http::URL u;
  std::string_view t(target);
  size_t q = t.find('?');
  std::string_view raw = t.substr(0, q);
  if (q != std::string_view::npos) u.raw_query = std::string(t.substr(q + 1));
  if (PlainPath(raw)) {
    u.path = std::string(raw);
    return u;
  }
  auto path = http::PathUnescape(raw);
  if (!path) return errors::Fail(Error::New("parse " + format::Quote(target) + ": " + path.error().What()));
  u.path = *path;
  if (u.EscapedPath() != raw) u.raw_path = std::string(raw);
  return u;
}

bool UsableKey(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

template <class Message>
std::string Serialize(Message& m, size_t hint) {
  std::string out;
  out.reserve(hint);
  bhttp::serializer<Message::is_request::value, typename Message::body_type, typename Message::fields_type> sr{m};
  error_code ec;
  do {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  } while (!ec && !sr.is_done());
  return out;
}

// What CleanValue turns into a space.
bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool PlainNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool PlainValueByte(char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }

}  // namespace

namespace detail {

// The request as the cloud writes it, read without the general parser: an
// upper-case method (not CONNECT), a target of printable ASCII, HTTP/1.1 or 1.0,
// at most 32 header lines of plain names (each once, in any case) with printable
// values, each line under 8 KiB (Beast's header store refuses lines near 64 KiB),
// no line folding, no Connection, Upgrade or Transfer-Encoding lines, and
// a body only by a plain Content-Length that the input holds. Anything else is
// left to the general parser (false; req may have been written to), which reads
// what is accepted here the same way and gives every error.
bool ParsePlainRequest(std::string_view d, http::Request& req) {
  if (d.size() >= kMaxHeaderBytes) return false;
  size_t i = 0;
  while (i < d.size() && d[i] >= 'A' && d[i] <= 'Z') i++;
  if (i == 0 || i >= d.size() || d[i] != ' ') return false;
  const std::string_view method = d.substr(0, i);
  if (method == "CONNECT") return false;
  const size_t target_start = ++i;
  while (i < d.size() && d[i] > 0x20 && d[i] < 0x7f) i++;
  if (i == target_start || i >= d.size() || d[i] != ' ') return false;
  const std::string_view target = d.substr(target_start, i - target_start);
  i++;
  const std::string_view version = d.substr(i, 10);
  if (version != "HTTP/1.1\r\n" && version != "HTTP/1.0\r\n") return false;
  i += version.size();
  struct Line {
    std::string_view name, value;
  };
  std::array<Line, 32> lines;
  size_t count = 0;
  std::optional<uint64_t> length;
  while (true) {
    if (d.size() - i < 2) return false;
    if (d[i] == '\r') {
      if (d[i + 1] != '\n') return false;
      i += 2;
      break;
    }
    const size_t name_start = i;
    while (i < d.size() && PlainNameByte(d[i])) i++;
    if (i == name_start || i >= d.size() || d[i] != ':') return false;
    const std::string_view name = d.substr(name_start, i - name_start);
    i++;
    while (i < d.size() && (d[i] == ' ' || d[i] == '\t')) i++;
    const size_t value_start = i;
    while (i < d.size() && PlainValueByte(d[i])) i++;
    // The line ends in CRLF and the next one does not continue it.
    if (d.size() - i < 3 || d[i] != '\r' || d[i + 1] != '\n' || d[i + 2] == ' ' || d[i + 2] == '\t') {
      return false;
    }
    size_t value_end = i;
    while (value_end > value_start && (d[value_end - 1] == ' ' || d[value_end - 1] == '\t')) value_end--;
    const std::string_view value = d.substr(value_start, value_end - value_start);
    if (i - name_start > 8192) return false;
    i += 2;
    for (std::string_view special : {"Connection", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
      if (SameFold(name, special)) return false;
    }
    for (size_t k = 0; k < count; k++) {
      if (SameFold(lines[k].name, name)) return false;
    }
    if (SameFold(name, "Content-Length")) {
      if (value.empty() || value.size() > 15) return false;
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      length = n;
    }
    if (count == lines.size()) return false;
    lines[count++] = {name, value};
  }
  std::string_view body;
  if (length) {
    if (*length > kMaxBodyBytes || d.size() - i < *length) return false;
    body = d.substr(i, *length);
  }
  req.method = std::string(method);
  req.request_uri = std::string(target);
  req.proto = version == "HTTP/1.0\r\n" ? "HTTP/1.0" : "HTTP/1.1";
  // What ParseTarget makes of a plain path, without its temporaries.
  const size_t q = target.find('?');
  if (target[0] == '/' && PlainPath(target.substr(0, q))) {
    req.url.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.url.raw_query = std::string(target.substr(q + 1));
  } else {
    auto u = ParseTarget(req.request_uri);
    if (!u) return false;
    req.url = std::move(*u);
  }
  std::string_view host;
  for (size_t k = 0; k < count; k++) {
    if (SameFold(lines[k].name, "Host")) {
      host = lines[k].value;
      continue;
    }
    req.header.Add(lines[k].name, std::string(lines[k].value));
  }
  req.host = !req.url.host.empty() ? req.url.host : std::string(host);
  req.body = std::string(body);
  req.content_length = length ? static_cast<int64_t>(*length) : 0;
  return true;
}

}  // namespace detail

static std::string SerializeRequestOrThrow(const http::Request& req);

namespace detail {

// Any request, by Beast's parser.
Result<void> ParseAnyRequest(std::string_view data, http::Request& req) {
  bhttp::request_parser<bhttp::string_body> p;
  auto fed = Feed(p, data, false);
  if (!fed) return errors::Fail(fed.error());
  auto& m = p.get();
  req.method = std::string(m.method_string());
  req.request_uri = std::string(m.target());
  req.proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (m.method() == bhttp::verb::connect && req.request_uri.find('/') == std::string::npos) {
    req.url.host = req.request_uri;
  } else {
    auto u = ParseTarget(req.request_uri);
    if (!u) return errors::Fail(u.error());
    req.url = *u;
  }
  CopyFields(m.base(), req.header, true);
  // The host of an absolute target, else the Host line.
  auto host = m.base().find(bhttp::field::host);
  req.host = !req.url.host.empty() ? req.url.host : (host != m.base().end() ? std::string(host->value()) : "");
  req.body = std::move(m.body());
  auto cl = p.content_length();
  // -1 for a chunked body, whose length is not known ahead.
  req.content_length = cl ? static_cast<int64_t>(*cl) : (p.chunked() ? -1 : 0);
  return errors::Ok();
}

}  // namespace detail

Result<void> ParseRequestInto(std::string_view data, http::Request& req) {
  if (detail::ParsePlainRequest(data, req)) return errors::Ok();
  req = http::Request{};
  return detail::ParseAnyRequest(data, req);
}

Result<http::Request> ParseRequest(std::string_view data) {
  http::Request req;
  auto r = ParseRequestInto(data, req);
  if (!r) return errors::Fail(r.error());
  return req;
}

Result<http::Response> ParseResponse(std::string_view data) {
  bhttp::response_parser<bhttp::string_body> p;
  auto fed = Feed(p, data, true);
  if (!fed) return errors::Fail(fed.error());
  auto& m = p.get();
  http::Response res;
  res.status_code = static_cast<int>(m.result_int());
  res.status = std::to_string(res.status_code) + " " + std::string(m.reason());
  CopyFields(m.base(), res.header, false);
  res.body = std::move(m.body());
  auto cl = p.content_length();
  res.content_length = cl ? static_cast<int64_t>(*cl) : static_cast<int64_t>(res.body.size());
  return res;
}

std::string SerializeRequest(const http::Request& req) {
  try {
    return SerializeRequestOrThrow(req);
  } catch (const std::exception&) {
    return {};
  }
}

static std::string SerializeRequestOrThrow(const http::Request& req) {
  bhttp::request<bhttp::span_body<const char>> m;
  m.method_string(req.method);
  m.target(req.request_uri.empty() ? req.url.RequestURI() : req.request_uri);
  m.version(11);
  m.set(bhttp::field::host, CleanValue(req.host.empty() ? req.url.host : req.host));
  for (const auto& [k, v] : req.header.Entries()) {
    if (!UsableKey(k) || k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    m.insert(k, CleanValue(v));
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    m.set(bhttp::field::content_length, std::to_string(req.body.size()));
  }
  m.body() = boost::beast::span<const char>(req.body.data(), req.body.size());
  return Serialize(m, req.body.size() + 256);
}

Result<void> AppendResponse(std::string& out, int status, const http::Header& header, std::string_view body) {
  using namespace std::string_view_literals;
  if (status < 100 || status > 999) return errors::Fail(Error::New(Sprintf("invalid status code %d", status)));
  const bool allowed = BodyAllowed(status);
  if (!allowed) body = {};
  // The lines in the order they are written: sorted by name; a name that is
  // already there (in any case) goes right after its last line, as the header
  // store of the parsers keeps it. This runs for every tunnel
  // answer: the lists are kept per thread, so that a call allocates nothing.
  struct Line {
    std::string_view name, value;
  };
  thread_local std::vector<Line> sorted, lines;
  sorted.clear();
  lines.clear();
  for (const auto& e : header.Entries()) {
    std::string_view k = e.first;
    if (!UsableKey(k) || k == "Content-Length"sv || k == "Transfer-Encoding"sv || k == "Trailer"sv) continue;
    // Insertion keeps equal names in their order (a stable sort of a short list).
    Line l{k, e.second};
    size_t at = sorted.size();
    sorted.push_back(l);
    while (at > 0 && k < sorted[at - 1].name) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = l;
  }
  char length[24];
  const auto [length_end, length_ec] = std::to_chars(length, length + sizeof length, body.size());
  (void)length_ec;
  auto insert = [&](std::string_view name, std::string_view value) -> Result<void> {
    // Lines of 64 KiB and more do not fit the header store's 16-bit offsets.
    if (name.size() + 2 > 0xffff) return errors::Fail(Error::New("header field too large: field name too large"));
    if (value.size() + 2 > 0xffff) return errors::Fail(Error::New("header field too large: field value too large"));
    for (size_t i = lines.size(); i-- > 0;) {
      if (lines[i].name.size() == name.size() && boost::beast::iequals(lines[i].name, name)) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, Line{name, value});
        return errors::Ok();
      }
    }
    lines.push_back(Line{name, value});
    return errors::Ok();
  };
  if (!body.empty()) (void)insert("Content-Length"sv, std::string_view(length, length_end - length));
  for (const auto& l : sorted) {
    if (auto r = insert(l.name, l.value); !r) return r;
  }
  if (body.empty() && allowed) (void)insert("Content-Length"sv, "0"sv);

  std::string_view reason = http::StatusText(status);
  std::string other;
  if (reason.empty()) {
    other = Sprintf("status code %d", status);
    reason = other;
  }
  // Leading and trailing blanks (and control characters there) go; the size is
  // then known and the bytes are copied into room taken once.
  size_t need = 13 + reason.size() + 2 + 2 + body.size();
  for (auto& l : lines) {
    std::string_view& v = l.value;
    auto blank = [](char c) { return c == ' ' || c == '\t' || IsControl(c); };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    need += l.name.size() + 2 + v.size() + 2;
  }
  const size_t from = out.size();
  out.resize(from + need);
  char* p = out.data() + from;
  auto put = [&p](std::string_view s) {
    if (s.empty()) return;  // an empty view may have no data to point at
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  char start[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' '};
  start[9] = static_cast<char>('0' + status / 100);
  start[10] = static_cast<char>('0' + status / 10 % 10);
  start[11] = static_cast<char>('0' + status % 10);
  start[12] = ' ';
  put(std::string_view(start, sizeof start));
  put(reason);
  put("\r\n"sv);
  for (const auto& l : lines) {
    put(l.name);
    put(": "sv);
    // Control characters inside become spaces.
    char* v = p;
    put(l.value);
    for (size_t k = 0; k < l.value.size(); ++k) {
      if (IsControl(v[k])) v[k] = ' ';
    }
    put("\r\n"sv);
  }
  put("\r\n"sv);
  put(body);
  return errors::Ok();
}

Result<std::string> SerializeResponse(int status, const http::Header& header, std::string_view body) {
  std::string out;
  if (auto r = AppendResponse(out, status, header, body); !r) return errors::Fail(r.error());
  return out;
}

}  // namespace vexo::httpwire
