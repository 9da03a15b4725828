// Request router. Rules:
//  - a decoded path holding a NUL or another control byte (0x00-0x1F, 0x7F) is
//    answered 400 "400 Bad Request" before anything else: no route, middleware or
//    not-found handler sees it;
//  - a route has one method and a path template; "{name}" matches one non-empty
//    path segment, "{name:.+}" the rest of the path (slashes included); the values
//    land in Request::path_vars;
//  - routes (and sub-routers) are tried in the order they were registered; the first
//    whose path and method match wins;
//  - a path that is not in clean form ("//", "." or ".." segments) is answered 301
//    with "Location" holding the cleaned path (query kept); a trailing slash stays;
//  - a path that matches only under other methods is answered 405 with an empty body;
//  - anything else goes to the not-found handler, by default 404 "404 page not found";
//  - middleware runs only for matched routes, the router's own before a sub-router's.
// A Router is a cheap handle; copies share the same routes. It is itself a Handler
// and works with any ResponseWriter. Register routes before serving; matching only
// reads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/platform/http/http.h"

namespace vexo::http {

class Router {
 public:
  Router();

  // Registers method + path (the path is relative to this router's prefix). Throws
  // std::invalid_argument for a malformed template (unbalanced braces, a "{x:.+}"
  // that is not last, a pattern other than ".+").
  Router& Handle(std::string method, const std::string& path, Handler h);
  Router& Get(const std::string& path, Handler h) { return Handle("GET", path, std::move(h)); }
  Router& Post(const std::string& path, Handler h) { return Handle("POST", path, std::move(h)); }

  // A sub-router for paths beginning with prefix; it sits at this point of the
  // registration order and has its own middleware.
  Router PathPrefix(const std::string& prefix);

  // Middleware for routes matched through this router.
  void Use(Middleware mw);

  // Answers the paths that match nothing (top-level router only).
  void SetNotFoundHandler(Handler h);

  struct Match {
    bool matched = false;          // a route matched path and method
    bool method_mismatch = false;  // the path matched only under other methods
    Handler handler;               // the route's handler wrapped in its middleware
    std::map<std::string, std::string> vars;
  };
  // Matches without serving (path as given, no cleaning).
  Match MatchRequest(std::string_view method, std::string_view path) const;

  void ServeHTTP(ResponseWriter& w, Request& req) const;
  void operator()(ResponseWriter& w, Request& req) const { ServeHTTP(w, req); }

  struct Node;

 private:
  explicit Router(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// The router's path cleaning: "" -> "/", a missing leading slash added, "." and ".."
// resolved, slashes collapsed, a trailing slash kept.
std::string CleanRoutePath(std::string_view p);

}  // namespace vexo::http
