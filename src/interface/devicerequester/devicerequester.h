// How camera-configuration and status code take the camera requester, without
// depending on the concrete requester.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "lib/httplib/network/json_target.h"
#include "lib/httplib/network/reply.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "src/interface/options/options.h"

namespace vexo::devicerequester {

// Where a successful answer is decoded, chosen by the answer's content type: JSON
// and XML into a value, plain text and HTML handed whole to a parser function.
// A default-constructed Target takes nothing: the body is not read. A Raw target
// takes the whole body of every answer, whatever its status and content type.
//
// Whether an answer is a success is the requester's decision, made once: a status
// from 200 to 399, or, for a target that names the one status it accepts
// (OnlyStatus), that status alone. A Raw target takes every answer and so judges
// no status unless it names one.
class Target {
 public:
  using JSONFn = std::function<errors::Result<void>(std::string_view body)>;
  using XMLFn = std::function<errors::Result<void>(const pugi::xml_node& root)>;
  using TextFn = std::function<void(std::string_view body)>;

  Target() = default;

  // The first JSON value of the body into *out (a JSON value or a type with
  // from_json); the unit that uses it includes lib/httplib/network/json_decode.h.
  template <class T>
  static Target JSON(T* out) {
    Target t;
    t.json_ = network::IntoTarget<T>::Make(out);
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
  // The same target, accepting only this status: an answer the requester would
  // otherwise take (any answer for a Raw target) with another status fails with
  // the error UnexpectedStatus recognises, after its body has been taken.
  Target OnlyStatus(int status) const {
    Target t = *this;
    t.only_status_ = status;
    return t;
  }

  bool Empty() const { return !json_ && !xml_ && !text_ && !raw_; }
  std::string* RawBody() const { return raw_; }
  const JSONFn& JSONDecoder() const { return json_; }
  const XMLFn& XMLDecoder() const { return xml_; }
  const TextFn& TextParser() const { return text_; }
  // The one status accepted, 0 when any success status is.
  int AcceptedStatus() const { return only_status_; }

 private:
  JSONFn json_;
  XMLFn xml_;
  TextFn text_;
  std::string* raw_ = nullptr;
  int only_status_ = 0;
};

// The status of an answer (0 when none was received) and the error. Without an
// answer, Err is "unable to create request: %w" (Unbuilt set) or "request failed: %w".
using Reply = network::Reply;

// The payload of the error of an answer whose status is not the one its target
// accepts; the error reads "unexpected status code %d".
struct UnexpectedStatusCode {
  int Status = 0;
};

// True when the reply failed only because its status is not the one the target
// accepts (Reply::Status holds it), for callers that word that failure themselves.
inline bool UnexpectedStatus(const Reply& reply) { return reply.Err.As<UnexpectedStatusCode>() != nullptr; }

using Body = interface_options::Body;
using RequestOptions = std::vector<interface_options::Request>;

class Requester {
 public:
  virtual ~Requester() = default;

  // Builds, sends with the requester's credentials and decodes; a status outside
  // 200-399 gives an httperror::Error (except for a Raw target), and a status the
  // target does not accept the UnexpectedStatus error. Every camera call goes this
  // way.
  virtual Reply Request(const Context& ctx, std::string_view method, std::string_view url,
                        const std::optional<Body>& body, const Target& target, const RequestOptions& opts = {}) = 0;
  // The base URL with these path parts joined onto its path.
  virtual std::string URL(const std::vector<std::string>& parts) const = 0;
};

}  // namespace vexo::devicerequester
