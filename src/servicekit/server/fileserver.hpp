// Serving files from a folder the way a standard HTTP file server does: content type by
// extension or by the first bytes, Last-Modified with If-Modified-Since/If-Unmodified-Since,
// single byte ranges with If-Range, HEAD, a folder's index.html (folders are never listed: one
// without it answers 404), and the usual redirects ("/x/" for a folder, "./" for
// ".../index.html"). Nothing outside the served folder is ever reached: the
// name is cleaned, names holding NUL or "\" are refused, and a symbolic link whose target lies
// outside the folder is treated as missing.
//
// Every type here is immutable after construction and safe to use from many threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "servicekit/server/http.hpp"

namespace velmo::server {

// The content type for the extension of `name` (".css" → "text/css; charset=utf-8"), or empty.
std::string_view TypeByExtension(std::string_view name);
// The content type that the first 512 bytes of `data` suggest, in the manner browsers sniff:
// HTML and XML by their leading tags, common binary formats by their magic numbers, text when no
// binary control bytes occur, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

class FileServer {
 public:
  // Serves the folder `root` (relative to the working directory or absolute). The folder may be
  // missing; requests then get 404.
  explicit FileServer(std::string root);

  // Serves r.path below the root.
  void operator()(ResponseWriter& w, Request& r) const { Serve(w, r, r.path); }
  // Serves `name`, a slash-separated path below the root (cleaned here). Redirects are relative,
  // so this works below any route prefix.
  void Serve(ResponseWriter& w, const Request& r, std::string_view name) const;

  struct Resolved {
    std::string path;  // the real path on disk, inside the root
    bool is_dir = false;
  };
  // Where `name` lives on disk, or nothing when it is missing, refused (NUL, "\", a symbolic
  // link leading out of the root) or unreadable.
  std::optional<Resolved> Resolve(std::string_view name) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Serves the file (or a folder's index.html) at `file`, a path chosen by the program: no redirects,
// no containment; a request path holding a ".." segment is refused with 400.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& file);

// Where the web console's build lives, relative to the working directory.
inline constexpr std::string_view kFrontendDir = "./frontend/build";
inline constexpr std::string_view kStaticDir = "./frontend/build/static";

// GET /static/*filepath: the parameter names a file below `dir`.
Handle StaticFilesHandler(std::string dir);

// The web console's fallback over `dir` for requests no route takes: an existing file below
// `dir` (not a folder) is served; else a path without any "." gets `dir`/app.html with status
// 200 whatever the method; else 404 "404 page not found".
Handle SinglePageFallbackHandler(std::string dir);

}  // namespace velmo::server
