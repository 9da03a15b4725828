/*
 * Drives the router through whole requests and checks status, body, redirect target and which
 * middleware ran. Handlers answer with their own name and variables, so the body alone shows which
 * route won, and tagged middleware appends to a trace that the tests clear between requests.
 * Further tests cover matching without serving, registration order, malformed templates and path
 * cleaning on its own.
 */
#include "lib/platform/http/router.h"

#include <gtest/gtest.h>

#include "tests/support/response_recorder.h"

namespace vexo::http {
namespace {

// Writes the name, then " key=value" for each variable in the order path_vars yields them: "two"
// with x and y gives "two x=1 y=2".
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& req) {
    std::string out = name;
    for (const auto& [k, v] : req.path_vars) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

struct Result {
  int status;
  std::string body;
  std::string location;
  Header header;
};

// Parses the target as a server would, so "%20" reaches the router already decoded as a space.
Result Serve(const Router& r, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  req.url = URL::ParseRequestURI(target).value();
  support::ResponseRecorder w;
  r.ServeHTTP(w, req);
  // A recorder status of zero means that none was recorded, which counts as 200.
  return {w.status ? w.status : 200, w.body, w.header.Get("Location"), w.header};
}

// A router shaped like the agent's local one: a top-level route, nested prefixes,
// variables and a rest-of-path variable, middleware at two levels.
Router Build(std::vector<std::string>* trace) {
  Router r;
  // Three layers: the tag makes a middleware, the middleware wraps a handler, and only that
  // handler writes to the trace. Building the chain during a match therefore leaves no entry. The
  // vector must outlive the router, which keeps the pointer.
  auto mw = [trace](std::string tag) {
    return [trace, tag](Handler next) {
      return [trace, tag, next](ResponseWriter& w, Request& req) {
        trace->push_back(tag);
        next(w, req);
      };
    };
  };
  r.Use(mw("outer"));
  r.Get("/hc", Named("hc"));
  Router api = r.PathPrefix("/api");
  // This middleware belongs to the "/api" node, so it also covers the routes of v1 below it, but
  // not "/hc".
  api.Use(mw("api"));
  Router v1 = api.PathPrefix("/v1");
  v1.Get("/status/system", Named("system"));
  v1.Post("/diagnostics/ping", Named("ping"));
  v1.Get("/capabilities/{channel_id}", Named("caps"));
  v1.Get("/debug/log-files", Named("logs"));
  v1.Get("/debug/log-files/{target:.+}", Named("logfile"));
  v1.Post("/sync/{channel_id}", Named("sync"));
  v1.Get("/a/{x}/b/{y}", Named("two"));
  return r;
}

// The trace column checks the nesting order as well: "/hc" gives only "outer", routes under "/api"
// give "outer" and then "api", and answers made by the router itself give nothing.
TEST(HttpRouterTest, RuleTable) {
  std::vector<std::string> trace;
  Router r = Build(&trace);
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // handler name plus vars, or the fixed answer
    std::string location;  // for 301
    std::vector<std::string> trace;
  } cases[] = {
      {"GET", "/hc", 200, "hc", "", {"outer"}},
      {"GET", "/api/v1/status/system", 200, "system", "", {"outer", "api"}},
      {"POST", "/api/v1/diagnostics/ping", 200, "ping", "", {"outer", "api"}},
      {"GET", "/api/v1/capabilities/ch-1", 200, "caps channel_id=ch-1", "", {"outer", "api"}},
      {"GET", "/api/v1/a/1/b/2", 200, "two x=1 y=2", "", {"outer", "api"}},
      // one segment only, and never empty
      {"GET", "/api/v1/capabilities/ch-1/extra", 404, "404 page not found\n", "", {}},
      {"GET", "/api/v1/capabilities/", 404, "404 page not found\n", "", {}},
      // the rest of the path, slashes included
      {"GET", "/api/v1/debug/log-files", 200, "logs", "", {"outer", "api"}},
      {"GET", "/api/v1/debug/log-files/a/b.log", 200, "logfile target=a/b.log", "", {"outer", "api"}},
      // a trailing slash belongs to the rest of the path; the rest is never empty
      {"GET", "/api/v1/debug/log-files/a/", 200, "logfile target=a/", "", {"outer", "api"}},
      {"GET", "/api/v1/debug/log-files/", 404, "404 page not found\n", "", {}},
      // decoded path segments reach the variables
      {"GET", "/api/v1/capabilities/a%20b", 200, "caps channel_id=a b", "", {"outer", "api"}},
      // another method: 405, empty body, no middleware
      {"POST", "/api/v1/status/system", 405, "", "", {}},
      {"GET", "/api/v1/sync/1", 405, "", "", {}},
      {"DELETE", "/hc", 405, "", "", {}},
      // unclean paths: 301 to the cleaned path, query kept, trailing slash kept
      {"GET", "/api//v1/status/system", 301, "", "/api/v1/status/system", {}},
      {"GET", "/api/v1/./status/../status/system?x=1", 301, "", "/api/v1/status/system?x=1", {}},
      {"GET", "//hc/", 301, "", "/hc/", {}},
      // no match
      {"GET", "/nothing", 404, "404 page not found\n", "", {}},
      {"GET", "/hc/", 404, "404 page not found\n", "", {}},
      {"GET", "/api", 404, "404 page not found\n", "", {}},
      {"GET", "/apix/v1/status/system", 404, "404 page not found\n", "", {}},
  };
  for (const auto& c : cases) {
    // The middleware holds a pointer to this one vector, so entries of the previous case would
    // otherwise remain.
    trace.clear();
    auto got = Serve(r, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got.location, c.location) << c.method << " " << c.target;
    EXPECT_EQ(trace, c.trace) << c.method << " " << c.target;
    // Each 404 in this table comes from the router's default answer, as no not-found handler is
    // set here.
    if (c.status == 404) {
      EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(HttpRouterTest, ControlBytesInTheDecodedPathAre400BeforeAnyRoute) {
  std::vector<std::string> trace;
  Router r = Build(&trace);
  bool notFoundRan = false;
  // Installed to prove a negative: it must not run even for "/nothing%01", which matches no route.
  r.SetNotFoundHandler([&](ResponseWriter& w, Request&) {
    notFoundRan = true;
    Error(w, "custom", 404);
  });
  const char* targets[] = {
      "/api/v1/debug/log-files/root-secret.txt%00/logs/x",  // would match the rest-of-path route
      "/api/v1/debug/log-files/x/logs/a.log%00.gz",
      "/api/v1/capabilities/ch%0A1",                        // one segment variable
      "/api/v1/capabilities/ch%1F",
      "/api/v1/capabilities/ch%7F",
      "/hc%09",
      "/api//v1/x%0D",  // unclean too: refused, not redirected
      "/nothing%01",    // would go to the not-found handler
  };
  for (const char* t : targets) {
    // Under one of the two methods most of these paths would otherwise hit a route and under the
    // other get a 405, so both must give the same 400.
    for (const char* method : {"GET", "POST"}) {
      trace.clear();
      auto got = Serve(r, method, t);
      EXPECT_EQ(got.status, 400) << method << " " << t;
      EXPECT_EQ(got.body, "400 Bad Request\n") << method << " " << t;
      EXPECT_EQ(got.location, "") << t;
      EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8") << t;
      EXPECT_TRUE(trace.empty()) << t;
    }
  }
  EXPECT_FALSE(notFoundRan);
  // Bytes from 0x20 up pass as before.
  EXPECT_EQ(Serve(r, "GET", "/api/v1/capabilities/a%20%7E%80").body, "caps channel_id=a ~\x80");
}

TEST(HttpRouterTest, NotFoundHandlerAndMatchWithoutServing) {
  std::vector<std::string> trace;
  Router r = Build(&trace);
  r.SetNotFoundHandler([](ResponseWriter& w, Request& req) {
    w.WriteHeader(404);
    (void)w.Write("custom " + req.url.path);
  });
  auto got = Serve(r, "GET", "/dashboard");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "custom /dashboard");
  // Middleware is wrapped around matched routes only, so the custom handler runs without it.
  EXPECT_TRUE(trace.empty());
  // The router's own 405 comes before the not-found handler.
  EXPECT_EQ(Serve(r, "PUT", "/hc").status, 405);

  auto m = r.MatchRequest("GET", "/api/v1/capabilities/7");
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.vars.at("channel_id"), "7");
  // The path fits the template, but that route is registered for GET, so only the mismatch flag is
  // set.
  m = r.MatchRequest("PATCH", "/api/v1/capabilities/7");
  EXPECT_FALSE(m.matched);
  EXPECT_TRUE(m.method_mismatch);
  // The path enters the "/api" node but fails the "/api/v1" prefix, so no route is compared and
  // both flags stay false.
  m = r.MatchRequest("GET", "/api/v2/x");
  EXPECT_FALSE(m.matched || m.method_mismatch);
}

// "/x/fixed" fits all three routes. GET stops at the first, with id=fixed, although a literal
// route follows. POST passes two GET routes, each of which notes a mismatch, and the third then
// matches and clears it.
TEST(HttpRouterTest, FirstRegisteredRouteWinsAndLaterOnesStillMatchOtherMethods) {
  Router r;
  r.Get("/x/{id}", Named("var"));
  r.Get("/x/fixed", Named("fixed"));
  r.Post("/x/fixed", Named("post"));
  EXPECT_EQ(Serve(r, "GET", "/x/fixed").body, "var id=fixed");
  EXPECT_EQ(Serve(r, "POST", "/x/fixed").body, "post");
}

// One case for each check, in order: a variable that is not closed, a closing brace without an
// opening one, a rest variable followed by "/b", and a pattern other than ".+".
TEST(HttpRouterTest, MalformedTemplatesAreRejected) {
  Router r;
  EXPECT_THROW(r.Get("/a/{x", Named("")), std::invalid_argument);
  EXPECT_THROW(r.Get("/a/x}", Named("")), std::invalid_argument);
  EXPECT_THROW(r.Get("/a/{x:.+}/b", Named("")), std::invalid_argument);
  EXPECT_THROW(r.Get("/a/{x:[0-9]+}", Named("")), std::invalid_argument);
}

// "/a/../../b" climbs past the root and stays there, giving "/b". "/a/." ends in a dot, not a
// slash, so no trailing slash is put back, and "//" shrinks to a single "/".
TEST(HttpCleanRoutePathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "/"}, {"a", "/a"}, {"/a/", "/a/"}, {"//", "/"}, {"/a/../../b", "/b"}, {"/a/.", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanRoutePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vexo::http
