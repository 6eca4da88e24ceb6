// The router: exact routes with `:name` and `*name` parameters, the trailing-slash and
// cleaned-path redirects, OPTIONS and 405 answers with Allow, and a fallback for everything else.
// Built once at start-up, then only read: Serve is safe to call from many threads.
//
// Patterns: `:name` matches one non-empty path segment; `*name` ends a pattern and matches the
// rest of the path including its leading "/" ("/static/*filepath" gives "/app.js" for
// "/static/app.js"). A static segment wins over `:name` at the same place, which wins over
// `*name`; when the preferred branch has no route for the method, the others are still tried.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/admission.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::server {

// Where a route's handle runs. Blocking handles (database, bcrypt) run on the worker pool;
// kInline is for handles that never block (health), which the I/O thread may run directly.
enum class Dispatch { kWorker, kInline };

// An admission for a worker route, asked on the I/O thread before its handle is queued, with the
// request as read (method, path, headers; no body handling yet). When `admit` grants a place,
// the handle runs on a worker holding it; when it refuses, `refused` runs at once on the I/O
// thread instead, so a flood the route cannot serve is answered without a worker, a queue slot
// or any of the handle's work. Neither may block.
struct Gate {
  std::function<Admission(const Request&)> admit;
  Handle refused;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handle` for method and pattern. Registering the same method and pattern twice, or
  // a pattern that conflicts with an existing one (another parameter name at the same place, a
  // `*name` not at the end, a pattern not starting with "/"), aborts start-up (a programming
  // error).
  void Add(std::string_view method, std::string_view pattern, Handle handle,
           Dispatch dispatch = Dispatch::kWorker);
  // Convenience forms.
  void GET(std::string_view pattern, Handle handle, Dispatch dispatch = Dispatch::kWorker) {
    Add("GET", pattern, std::move(handle), dispatch);
  }
  void POST(std::string_view pattern, Handle handle) { Add("POST", pattern, std::move(handle)); }
  // A worker route behind `gates`, asked in order: the first that refuses answers, and the places
  // the earlier ones granted are given back. At most one gate of a route holds a counted place
  // (Admission::Take); the others grant Admission::Unbounded.
  void POST(std::string_view pattern, Handle handle, std::vector<Gate> gates) {
    AddGated("POST", pattern, std::move(handle), std::move(gates));
  }
  void PUT(std::string_view pattern, Handle handle, std::vector<Gate> gates) {
    AddGated("PUT", pattern, std::move(handle), std::move(gates));
  }
  void AddGated(std::string_view method, std::string_view pattern, Handle handle,
                std::vector<Gate> gates);
  void PUT(std::string_view pattern, Handle handle) { Add("PUT", pattern, std::move(handle)); }
  void PATCH(std::string_view pattern, Handle handle) { Add("PATCH", pattern, std::move(handle)); }
  void DELETE(std::string_view pattern, Handle handle) {
    Add("DELETE", pattern, std::move(handle));
  }
  // Registers a plain handler; the path parameters reach it through the request context
  // (ParamsFromContext).
  void AddHandler(std::string_view method, std::string_view pattern, Handler handler,
                  Dispatch dispatch = Dispatch::kWorker);

  // The handle for requests no route matches (and no method mismatch). Defaults to a plain 404.
  void SetFallback(Handle handle);

  // Where the request runs, decided on the I/O thread: `inline_now` when it matches a route
  // registered with Dispatch::kInline exactly, or a gated route one of whose gates refused (Serve
  // then runs `refusal`, that gate's answer); otherwise on a worker, holding `place` until the
  // handle returns.
  struct Placement {
    bool inline_now = false;
    const Handle* refusal = nullptr;
    Admission place;
  };
  Placement Place(const Request& r) const;

  // Dispatches one request, routing on r.path (the decoded path). Redirects keep r.raw_query.
  // Given a Placement's `refusal`, the route answers with it instead of its handle.
  void Serve(ResponseWriter& w, Request& r, const Handle* refusal = nullptr) const;

 private:
  struct Tree;
  void add(std::string_view method, std::string_view pattern, Handle handle, Dispatch dispatch,
           std::vector<Gate> gates);
  std::unique_ptr<Tree> tree_;
};

// Cleans a URL path: collapses repeated "/", resolves "." and "..", keeps a trailing "/", and
// always starts with "/" ("" becomes "/"). ".." never climbs above the root.
std::string CleanPath(std::string_view path);

// A route handle that calls a plain handler and ignores the path parameters.
Handle FromStdlib(Handler handler);
// A route handle that stores the path parameters in r.ctx (when there is at least one) before
// calling the plain handler; with none the request passes unchanged.
Handle WithParamsInContext(Handler handler);
// The parameters stored by WithParamsInContext; empty when none were stored.
const Params& ParamsFromContext(const Context& ctx);

// Standard plain answers, shared by the router and the file server.
// The reason phrase of an HTTP status ("Not Found"); empty for unknown codes.
std::string_view StatusText(int code);
// Writes `text` and a line break as "text/plain; charset=utf-8" with
// "X-Content-Type-Options: nosniff" and the status `code`.
void HTTPError(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Redirects to `url` with `code`. A path-only url is cleaned (keeping a final "/"); a relative
// one is taken relative to the directory of r.path. GET answers carry a short HTML body with
// the link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace velmo::server
