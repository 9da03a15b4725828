/*
 * Compiles path templates into token lists and matches requests against a tree of nodes, each
 * holding its full prefix, its middleware and one ordered list of routes and sub-nodes.
 * Registration joins prefix and path, so a route is matched from the first byte of the path at
 * whatever depth it sits. A request passes the byte check, then the clean-form check, then a
 * depth-first walk; the handler found is wrapped in middleware as the recursion unwinds, innermost
 * node first. Copies of a router share the tree without a lock.
 */
#include "lib/platform/http/router.h"

#include <stdexcept>

#include "lib/platform/files/files.h"

namespace vexo::http {

// Not file-private: Router::Node, a member of the public Router, holds them.
namespace routing {

struct Token {
  enum class Kind { Literal, Var, Rest };
  Kind kind;
  std::string text;  // literal text or variable name
};

struct Route {
  std::string method;
  std::string path;
  std::vector<Token> tokens;
  Handler handler;
};

}  // namespace routing

namespace {

using routing::Route;
using routing::Token;

// Collects literal text until a variable or the end flushes it: "/a/{x}/b" gives Literal "/a/",
// Var "x", Literal "/b".
std::vector<Token> ParseTemplate(const std::string& tpl) {
  std::vector<Token> out;
  std::string lit;
  size_t i = 0;
  while (i < tpl.size()) {
    char c = tpl[i];
    // The jump to end + 1 below skips a variable's own closing brace, so one met here has no
    // opening brace.
    if (c == '}') throw std::invalid_argument("route " + tpl + ": unbalanced braces");
    if (c != '{') {
      lit += c;
      ++i;
      continue;
    }
    size_t end = tpl.find('}', i);
    size_t nested = tpl.find('{', i + 1);
    if (end == std::string::npos || (nested != std::string::npos && nested < end)) {
      throw std::invalid_argument("route " + tpl + ": unbalanced braces");
    }
    std::string inner = tpl.substr(i + 1, end - i - 1);
    std::string name = inner;
    std::string pattern;
    size_t colon = inner.find(':');
    if (colon != std::string::npos) {
      name = inner.substr(0, colon);
      pattern = inner.substr(colon + 1);
    }
    if (name.empty()) throw std::invalid_argument("route " + tpl + ": missing name or pattern in " + inner);
    if (!lit.empty()) {
      out.push_back({Token::Kind::Literal, lit});
      lit.clear();
    }
    if (pattern.empty()) {
      out.push_back({Token::Kind::Var, name});
    } else if (pattern == ".+") {
      // MatchTokens accepts as soon as it reaches a Rest token, so tokens after it would go
      // unchecked.
      if (end + 1 != tpl.size()) throw std::invalid_argument("route " + tpl + ": {" + inner + "} must end the path");
      out.push_back({Token::Kind::Rest, name});
    } else {
      throw std::invalid_argument("route " + tpl + ": unsupported pattern " + pattern);
    }
    i = end + 1;
  }
  if (!lit.empty()) out.push_back({Token::Kind::Literal, lit});
  return out;
}

using VarList = std::vector<std::pair<std::string_view, std::string_view>>;

// Matches tokens from i on against path from pos on. pos stays within path.size(), which keeps the
// subtraction below from wrapping. On success vars holds views into the tokens and the path, so
// both must outlive it.
bool MatchTokens(const std::vector<Token>& tokens, size_t i, std::string_view path, size_t pos, VarList& vars) {
  if (i == tokens.size()) return pos == path.size();
  const Token& t = tokens[i];
  switch (t.kind) {
    case Token::Kind::Literal:
      if (path.size() - pos < t.text.size() || path.compare(pos, t.text.size(), t.text) != 0) return false;
      return MatchTokens(tokens, i + 1, path, pos + t.text.size(), vars);
    case Token::Kind::Rest:
      if (pos >= path.size()) return false;
      vars.emplace_back(t.text, path.substr(pos));
      return true;
    case Token::Kind::Var: {
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      // Tries the longest value first and gives back a byte at a time, so text may follow a
      // variable inside a segment: "/{x}.log" on "/a.log" tries "a.log", "a.lo", "a.l", "a." and
      // then "a", which fits.
      for (size_t e = end; e > pos; --e) {
        vars.emplace_back(t.text, path.substr(pos, e - pos));
        if (MatchTokens(tokens, i + 1, path, e, vars)) return true;
        vars.pop_back();
      }
      return false;
    }
  }
  return false;
}

}  // namespace

struct Router::Node {
  std::string prefix;
  std::vector<Middleware> middleware;
  Handler not_found;
  // One of the two pointers is set; Match takes a null route to mean a sub-node.
  struct Entry {
    std::shared_ptr<Route> route;
    std::shared_ptr<Node> sub;
  };
  std::vector<Entry> entries;

  // True when a route matched path and method; sets mismatch when some route
  // matched the path under another method.
  bool Match(std::string_view method, std::string_view path, Router::Match& m) const {
    for (const auto& e : entries) {
      if (e.route) {
        VarList vars;
        if (!MatchTokens(e.route->tokens, 0, path, 0, vars)) continue;
        if (e.route->method != method) {
          m.method_mismatch = true;
          continue;
        }
        m.matched = true;
        // Clears what an earlier route with the same path but another method may have set.
        m.method_mismatch = false;
        m.vars.clear();
        for (const auto& [k, v] : vars) m.vars.emplace(std::string(k), std::string(v));
        m.handler = e.route->handler;
        Wrap(m);
        return true;
      }
      // Plain text comparison, not by segment: "/apix/v1" passes the prefix "/api", and the full
      // paths of the routes below decide.
      if (path.substr(0, e.sub->prefix.size()) != e.sub->prefix) continue;
      if (e.sub->Match(method, path, m)) {
        Wrap(m);
        return true;
      }
    }
    return false;
  }

  // Wraps from last to first, so middleware A, B gives A(B(handler)) and A runs first. This
  // happens on each match, so Use also affects routes registered before it.
  void Wrap(Router::Match& m) const {
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) m.handler = (*it)(m.handler);
  }
};

std::string CleanRoutePath(std::string_view p) {
  if (p.empty()) return "/";
  std::string s(p);
  if (s[0] != '/') s = "/" + s;
  std::string np = PathClean(s);
  // Cleaning drops the trailing slash: "//hc/" becomes "/hc" and then "/hc/" here. The root is
  // left alone, or it would become "//".
  if (s.back() == '/' && np != "/") np += '/';
  return np;
}

Router::Router() : node_(std::make_shared<Node>()) {}

Router& Router::Handle(std::string method, const std::string& path, Handler h) {
  auto r = std::make_shared<Route>();
  r->method = std::move(method);
  r->path = node_->prefix + path;
  // Throws before the route is added, so a bad template leaves the table as it was.
  r->tokens = ParseTemplate(r->path);
  r->handler = std::move(h);
  node_->entries.push_back({std::move(r), nullptr});
  return *this;
}

Router Router::PathPrefix(const std::string& prefix) {
  auto sub = std::make_shared<Node>();
  sub->prefix = node_->prefix + prefix;
  if (sub->prefix.find('{') != std::string::npos) throw std::invalid_argument("path prefix " + prefix + ": variables are not supported");
  // The entry and the returned router share the node: routes added to it later still take this
  // place in the order.
  node_->entries.push_back({nullptr, sub});
  return Router(sub);
}

void Router::Use(Middleware mw) { node_->middleware.push_back(std::move(mw)); }

void Router::SetNotFoundHandler(Handler h) { node_->not_found = std::move(h); }

Router::Match Router::MatchRequest(std::string_view method, std::string_view path) const {
  Match m;
  node_->Match(method, path, m);
  return m;
}

void Router::ServeHTTP(ResponseWriter& w, Request& req) const {
  const std::string& path = req.url.path;
  // Route variables become file names in some handlers; a NUL or another control
  // byte in them (decoded from "%00" and the like) is refused here for every route,
  // before cleaning or matching, so that no handler ever sees one.
  if (!files::CheckPathBytes(path)) {
    Error(w, "400 Bad Request", 400);
    return;
  }
  std::string clean = CleanRoutePath(path);
  if (clean != path) {
    URL loc;
    loc.path = clean;
    loc.raw_query = req.url.raw_query;
    w.Headers().Set("Location", loc.String());
    w.WriteHeader(301);
    return;
  }
  Match m = MatchRequest(req.method, path);
  if (m.matched) {
    req.path_vars = std::move(m.vars);
    m.handler(w, req);
    return;
  }
  if (m.method_mismatch) {
    w.WriteHeader(405);
    return;
  }
  if (node_->not_found) {
    node_->not_found(w, req);
    return;
  }
  Error(w, "404 page not found", 404);
}

}  // namespace vexo::http
