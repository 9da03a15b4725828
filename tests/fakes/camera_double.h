// A stand-in for the camera's own HTTP API on loopback: scripted answers per
// method and path, Digest (MD5 / MD5-sess, qop auth, nonce counts checked) and
// Basic users, and a log of every request it got, unauthenticated probes included.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/http/router.h"
#include "tests/fakes/double_server.h"
#include "tests/fakes/scripted.h"

namespace vexo::fakes {

class CameraDouble {
 public:
  struct Options {
    std::string addr = "127.0.0.1:0";
    std::string realm = "AXIS_B8A44F000000";
    // Algorithm named in the challenge: "MD5", "MD5-sess", or "" (none named).
    std::string algorithm = "MD5";
    // qop offered in the challenge: "auth" or "" (the old RFC 2069 form).
    std::string qop = "auth";
    bool opaque = true;
  };
  // Whether a route demands credentials.
  enum class Access { Authenticated, Open };

  CameraDouble();
  explicit CameraDouble(Options opts);
  ~CameraDouble();

  errors::Result<void> Start();
  void Stop();
  std::string Addr() const;  // "127.0.0.1:41234"
  std::string URL() const;   // "http://127.0.0.1:41234"

  // Users; adding an existing name replaces its password.
  void AddDigestUser(const std::string& user, const std::string& password);
  void AddBasicUser(const std::string& user, const std::string& password);
  void RemoveUser(const std::string& user);

  // Scripted answers. `path` may omit the leading "/" ("axis-cgi/param.cgi") and may
  // use "{name}" variables. A later registration of the same method and path wins.
  void On(const std::string& method, const std::string& path, Answer answer, Access access = Access::Authenticated);
  void On(const std::string& method, const std::string& path, http::Handler handler,
          Access access = Access::Authenticated);
  void ClearRoutes();
  // Every registered route as "METHOD /path", in registration order.
  std::vector<std::string> Routes() const;

  RequestLog& Log() { return log_; }

  // The challenge header value this double sends (a fresh nonce each call).
  std::string NewChallenge();

 private:
  struct Route {
    std::string method;
    std::string path;
    http::Handler handler;
    Access access;
    http::Router matcher;  // this one route, for its path template
  };
  void Serve(http::ResponseWriter& w, http::Request& req);
  // The authenticated user and scheme, or nullopt.
  std::optional<std::pair<std::string, std::string>> Authenticate(const http::Request& req);

  Options opts_;
  DoubleServer server_;
  RequestLog log_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> digest_users_;
  std::map<std::string, std::string> basic_users_;
  std::map<std::string, uint32_t> nonces_;  // issued nonce -> highest nonce count seen
  std::string opaque_;
  std::vector<std::shared_ptr<Route>> routes_;
};

}  // namespace vexo::fakes
