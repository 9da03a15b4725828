// The HTTP vocabulary shared by the client, the server, the router and the cloud
// tunnel: headers, URLs, requests, responses, response writers and handlers.
// Kept free of Boost so that it can be included everywhere cheaply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::http {

// textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);
// http.StatusText: "Not Found" for 404, "" for unknown codes.
std::string_view StatusText(int code);

// Header lines in the order they were added; keys are stored canonical and looked
// up case-insensitively.
class Header {
 public:
  std::string Get(std::string_view key) const;  // first value or ""
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);  // replaces all values
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  void Reserve(size_t lines) { entries_.reserve(lines); }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Sets "Authorization: Bearer <token>" in h, replacing any value: the one writer
// of a bearer header (cloud calls, the tunnels' dials, the request option).
void SetBearer(Header& h, std::string_view token);

// Query or form values: keys with their values; Encode writes them sorted by
// key, each key's values in the order they were added.
class Values {
 public:
  std::string Get(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(const std::string& key);
  bool Has(const std::string& key) const;
  std::string Encode() const;  // "a=1&b=x+y"
  const std::map<std::string, std::vector<std::string>>& Map() const { return m_; }
  static errors::Result<Values> Parse(std::string_view query);

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// url.QueryEscape / PathEscape and their inverses.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
errors::Result<std::string> QueryUnescape(std::string_view s);
errors::Result<std::string> PathUnescape(std::string_view s);

// path.Clean: the shortest equivalent slash-separated path ("" -> ".").
std::string PathClean(std::string_view p);

// A parsed URL (the parts the agent uses of url.URL).
struct URL {
  std::string scheme;    // "https"
  std::string user;      // user info, rarely used
  std::string host;      // "example.com:8443" (host and optional port)
  std::string path;      // decoded path, "/api/v1"
  std::string raw_query; // "a=1&b=2" without "?"
  std::string fragment;
  // The path as written when its escaping differs from the default one ("/a%2Fb").
  std::string raw_path;

  static errors::Result<URL> Parse(std::string_view text);
  // url.ParseRequestURI for a server's request target: "/a//b?q" is all path and
  // query (no authority), anything else as Parse.
  static errors::Result<URL> ParseRequestURI(std::string_view target);
  std::string String() const;
  std::string Hostname() const;  // host without port (IPv6 without brackets)
  std::string Port() const;      // "" when absent
  std::string RequestURI() const;  // escaped path (or "/") plus "?query"
  std::string EscapedPath() const;  // raw_path when valid, else the escaped path
  Values Query() const;
  // URL.Parse of a reference relative to this URL (a redirect's Location).
  errors::Result<URL> Resolve(std::string_view ref) const;
  // url.JoinPath: appends elements to the path with single slashes, cleaned.
  URL JoinPath(const std::vector<std::string>& elems) const;
};

struct Response;

// One HTTP request, on the client side (to send) or the server side (received).
struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  // The whole body. On the client side body_source, when set, replaces it.
  std::string body;
  // Streamed upload: fills buf and returns the byte count, 0 at the end, or an
  // error that aborts the request (the peer never sees a complete body).
  std::function<errors::Result<size_t>(char* buf, size_t len)> body_source;
  // Length of a streamed body, or -1 for chunked.
  int64_t content_length = -1;
  // Host header to send (defaults to url.host).
  std::string host;
  context::Context ctx;

  // Server side.
  std::string remote_addr;
  std::string request_uri;  // the request target as received
  std::string proto = "HTTP/1.1";
  bool tls = false;
  // Common name of the client certificate the peer presented over TLS, if any.
  std::string tls_peer_common_name;
  std::map<std::string, std::string> path_vars;  // filled by the router
  std::string PathValue(const std::string& name) const;

  // Client side: streamed download. When set, the body of a response is handed
  // to it chunk by chunk instead of being collected in Response::body.
  std::function<errors::Result<void>(std::string_view chunk)> body_sink;
  // Client side, streamed download: called with the answer's status and header
  // (its body empty) before any of its body is read, on the caller's thread; not
  // for a redirect that carries a Location. An error ends the request with it,
  // the connection closed with the body unread.
  std::function<errors::Result<void>(const Response& head)> on_header;
  // Client side: the largest answer body collected in memory for this request
  // (0: the transport's own limit alone). Streamed downloads are not bounded.
  uint64_t max_body_bytes = 0;

  // Basic authentication helpers.
  void SetBasicAuth(std::string_view user, std::string_view password);
  // The user and password of a "Basic" Authorization header, if any.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
};

// A request body as a body option makes it: the whole text, or a stream (source)
// that fills buf and returns the byte count, 0 at the end, or an error that aborts
// the request; with its content type (none when empty).
struct Payload {
  std::string data{};
  std::function<errors::Result<size_t>(char* buf, size_t len)> source{};
  int64_t content_length = -1;  // of a streamed body; -1 when unknown
  std::string content_type{};
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
  std::string body;    // empty when the request streamed it to body_sink
  int64_t content_length = -1;
};

// Where a handler writes its answer. The server's writer sends the status line at
// the first Write or WriteHeader; the tunnel's writer sends one whole frame per call.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns the number of bytes taken.
  virtual errors::Result<size_t> Write(std::string_view data) = 0;
};

// A writer that sends a whole answer (status, its headers, body) in one call; the
// cloud tunnel's writer is one, so answers that may travel through the tunnel check
// for it with dynamic_cast and write once.
class FullWriter {
 public:
  virtual ~FullWriter() = default;
  // Returns the length of what was handed over.
  virtual errors::Result<size_t> FullWrite(int status, std::string_view body) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text error answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and one line feed (http.Error).
void Error(ResponseWriter& w, std::string_view text, int status);

// Sends one request and returns its answer (http.RoundTripper). Transports can wrap
// each other (the Digest transport wraps the plain one).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual errors::Result<Response> RoundTrip(Request& req) = 0;
};

}  // namespace vexo::http
