// Body and request options of the requester: a body option turns into a body and
// its content type when a request is built; a request option changes the prepared
// request (headers, query).
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/errors/error.h"
#include "lib/platform/files/files.h"
#include "lib/platform/http/http.h"

namespace vexo::interface_options {

// What a body option gives: the whole body, or a stream (source) that fills a
// buffer, returns 0 at the end or an error that aborts the request.
using Payload = http::Payload;

// Any value with a Request() that yields a text body and its content type (such
// as the camera's form bodies) can stand where a Body is taken.
template <class T>
concept TextBody = requires(const T& t) {
  { t.Request() } -> std::convertible_to<errors::Result<std::pair<std::string, std::string>>>;
};

class Body {
 public:
  using Fn = std::function<errors::Result<Payload>()>;
  explicit Body(Fn fn) : fn_(std::move(fn)) {}
  template <TextBody T>
  Body(const T& text_body)  // NOLINT: implicit on purpose
      : fn_([text_body]() -> errors::Result<Payload> {
          errors::Result<std::pair<std::string, std::string>> r = text_body.Request();
          if (!r) return errors::Fail(r.error());
          Payload p;
          p.data = std::move(r->first);
          p.content_type = std::move(r->second);
          return p;
        }) {}

  // Builds a fresh body each time it is called.
  errors::Result<Payload> Request() const { return fn_(); }

 private:
  Fn fn_;
};

class Request {
 public:
  using Fn = std::function<void(http::Request&)>;
  explicit Request(Fn fn) : fn_(std::move(fn)) {}
  void Apply(http::Request& req) const { fn_(req); }

 private:
  Fn fn_;
};

// The value as JSON with one trailing newline ("<", ">", "&" escaped as \u...),
// content type "application/json".
Body JSON(nlohmann::ordered_json value);
Body JSON(const nlohmann::json& value);
// The text unchanged (the caller escapes it), "application/x-www-form-urlencoded".
Body WWWFormURLEncoded(std::string text);
// A multipart upload of one file under the field "packfil", streamed from disk.
// A read failure aborts the request, so the receiver never sees a shortened file
// as a complete upload.
Body FormDataFromFile(std::string path);
// The same upload of a file the caller holds open (at least until the request
// is built), so that what is sent is what the caller reads through that
// descriptor, never a file put at its path since: each build reads it from its
// start through a duplicate of the descriptor (the caller's offset and its
// close stay its own). The file part is named after the path's base name.
Body FormDataFromFile(const files::OpenFile& file);

// "Authorization: Bearer <token>", replacing any value.
Request Authorization(std::string token);
// Sets one header (canonical key), replacing any value.
Request Header(std::string key, std::string value);
// Adds a query parameter; the query is rewritten with keys in ascending byte order.
Request Query(std::string key, std::string value);

}  // namespace vexo::interface_options
