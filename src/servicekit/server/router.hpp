// The router: exact routes with `:name` and `*name` parameters, the trailing-slash and
// cleaned-path redirects, OPTIONS and 405 answers with Allow, and a fallback for everything else.
// Built once at start-up, then only read: Serve is safe to call from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "servicekit/server/http.hpp"

namespace velmo::server {

// Where a route's handle runs. Blocking handles (database, bcrypt) run on the worker pool;
// kInline is for handles that never block (health), which the I/O thread may run directly.
enum class Dispatch { kWorker, kInline };

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handle` for method and pattern. Registering the same method and pattern twice, or
  // a pattern that conflicts with an existing one, aborts start-up (a programming error).
  void Add(std::string_view method, std::string_view pattern, Handle handle,
           Dispatch dispatch = Dispatch::kWorker);
  // Convenience forms.
  void GET(std::string_view pattern, Handle handle, Dispatch dispatch = Dispatch::kWorker) {
    Add("GET", pattern, std::move(handle), dispatch);
  }
  void POST(std::string_view pattern, Handle handle) { Add("POST", pattern, std::move(handle)); }

  // The handle for requests no route matches (and no method mismatch). Defaults to a plain 404.
  void SetFallback(Handle handle);

  // True when the request matches a route registered with Dispatch::kInline exactly.
  bool RunsInline(std::string_view method, std::string_view path) const;

  // Dispatches one request.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

// Cleans a URL path: collapses repeated "/", resolves "." and "..", keeps a trailing "/", and
// always starts with "/" ("" becomes "/"). ".." never climbs above the root.
std::string CleanPath(std::string_view path);

}  // namespace velmo::server
