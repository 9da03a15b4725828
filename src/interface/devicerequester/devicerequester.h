// How camera-configuration and status code take the camera requester, without
// depending on the concrete requester.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>
#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/httplib/network/reply.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "src/interface/options/options.h"

namespace vexo::devicerequester {

// Where a successful answer is decoded, chosen by the answer's content type: JSON
// and XML into a value, plain text and HTML handed whole to a parser function.
// A default-constructed Target takes nothing: the body is not read. A Raw target
// takes the whole body of every answer, whatever its status and content type, and
// leaves the status to the caller (the camera calls that accept exactly 200).
class Target {
 public:
  using JSONFn = std::function<errors::Result<void>(std::string_view body)>;
  using XMLFn = std::function<errors::Result<void>(const pugi::xml_node& root)>;
  using TextFn = std::function<void(std::string_view body)>;

  Target() = default;

  // The first JSON value of the body into *out (a JSON value or a type with from_json).
  template <class T>
  static Target JSON(T* out) {
    Target t;
    t.json_ = network::Into(out);
    return t;
  }
  // The body's root element, handed to fn.
  static Target XML(XMLFn fn) {
    Target t;
    t.xml_ = std::move(fn);
    return t;
  }
  // The whole body of a "text/plain" or "text/html" answer, handed to parser.
  static Target Text(TextFn parser) {
    Target t;
    t.text_ = std::move(parser);
    return t;
  }
  // The whole body of any answer into *out; the requester judges no status and
  // decodes nothing, the caller reads Reply::Status.
  static Target Raw(std::string* out) {
    Target t;
    t.raw_ = out;
    return t;
  }
  // The same target, also able to take an XML answer.
  Target WithXML(XMLFn fn) const {
    Target t = *this;
    t.xml_ = std::move(fn);
    return t;
  }

  bool Empty() const { return !json_ && !xml_ && !text_ && !raw_; }
  std::string* RawBody() const { return raw_; }
  const JSONFn& JSONDecoder() const { return json_; }
  const XMLFn& XMLDecoder() const { return xml_; }
  const TextFn& TextParser() const { return text_; }

 private:
  JSONFn json_;
  XMLFn xml_;
  TextFn text_;
  std::string* raw_ = nullptr;
};

// The status of an answer (0 when none was received) and the error. Without an
// answer, Err is "unable to create request: %w" (Unbuilt set) or "request failed: %w".
using Reply = network::Reply;

using Body = interface_options::Body;
using RequestOptions = std::vector<interface_options::Request>;

class Requester {
 public:
  virtual ~Requester() = default;

  // Builds, sends with the requester's credentials and decodes; a status outside
  // 200-399 gives an httperror::Error (except for a Raw target). Every camera call
  // goes this way.
  virtual Reply Request(const Context& ctx, std::string_view method, std::string_view url,
                        const std::optional<Body>& body, const Target& target, const RequestOptions& opts = {}) = 0;
  // The base URL with these path parts joined onto its path.
  virtual std::string URL(const std::vector<std::string>& parts) const = 0;
};

}  // namespace vexo::devicerequester
