/*
 * Serves the Swagger UI under one wildcard route. The handler from SwaggerHandler reads the
 * "filepath" route parameter, keeps only its last segment, and answers from that alone: a
 * redirect, the built-in HTML page, the API document text, or a file from the assets folder
 * through a FileServer. SwaggerHandle runs FindSwaggerAssets once, builds the handler and wraps it
 * so route parameters reach the request context. The document is held as a string_view, so its
 * text must outlive the handler.
 */
#include "servicekit/server/swagger.hpp"

#include <unistd.h>

#include <filesystem>

#include "servicekit/server/fileserver.hpp"
#include "servicekit/server/router.hpp"

namespace velmo::server {
namespace {

// The page loads its scripts and styles through relative "./" links, which resolve against the
// folder the page is served from, and fetches the document from the absolute "/swagger/doc.json".
constexpr std::string_view kIndexPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Velmo Auth API</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: "/swagger/doc.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)";

// The UI's own content types, which differ from the file server's for scripts and JSON.
std::string_view uiContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    // The size test comes first so the subtraction cannot wrap for a name shorter than the
    // extension.
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  // Other extensions fall back to the file server's mapping; the caller sets no header when this
  // is empty.
  return TypeByExtension(name);
}

bool hasAssets(const std::filesystem::path& dir) {
  std::error_code ec;
  // The bundle script alone marks a folder as holding the UI; the error_code overload turns a
  // missing path into false instead of throwing.
  return std::filesystem::is_regular_file(dir / "swagger-ui-bundle.js", ec);
}

}  // namespace

std::string FindSwaggerAssets() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path cwd_candidate = fs::current_path(ec) / "third_party" / "swagger-ui";
  if (!ec && hasAssets(cwd_candidate)) return cwd_candidate.string();
  // The executable's path comes from the /proc/self/exe link; when it cannot be read there is
  // nowhere else to look.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path dir = exe.parent_path();
  if (hasAssets(dir / "swagger-ui")) return (dir / "swagger-ui").string();
  // At most five folders are checked. For /opt/app/bin/server this checks /opt/app/bin, /opt/app,
  // /opt and /, and then the root check stops the walk.
  for (int up = 0; up <= 4 && !dir.empty(); ++up) {
    if (hasAssets(dir / "third_party" / "swagger-ui")) {
      return (dir / "third_party" / "swagger-ui").string();
    }
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

Handler SwaggerHandler(std::string assets_dir, std::string_view document) {
  return [files = FileServer(std::move(assets_dir)), document](ResponseWriter& w, Request& r) {
    std::string_view filepath = ParamByName(ParamsFromContext(r.ctx), "filepath");
    // For example, "a/b.js" gives "b.js", "b.js" gives itself, and "a/" gives an empty segment.
    std::string_view last = filepath.substr(filepath.rfind('/') + 1);  // npos + 1 == 0
    if (last.empty()) {
      // The redirect appends to the request's own path, so "/swagger/" goes to
      // "/swagger/index.html" and "/swagger/x/" goes to "/swagger/x/index.html".
      std::string page = r.path;
      if (page.empty() || page.back() != '/') page.push_back('/');
      return Redirect(w, r, page + "index.html", 301);
    }
    if (last == "index.html") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      return w.Write(kIndexPage);
    }
    if (last == "doc.json") {
      // An empty document counts as absent.
      if (document.empty()) return HTTPError(w, "500 Internal Server Error", 500);
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(200);
      return w.Write(document);
    }
    // Only plain file names of the UI folder; never hidden files or parent folders.
    if (last.front() == '.' || files.root().empty()) return NotFound(w, r);
    // Only the last segment reaches the file server, behind a single "/", so earlier segments are
    // never looked up.
    std::string name = std::string("/").append(last);
    auto found = files.Resolve(name);
    if (!found || found->is_dir) return NotFound(w, r);
    if (std::string_view type = uiContentType(last); !type.empty()) {
      w.Header().Set("Content-Type", type);
    }
    files.Serve(w, r, name);
  };
}

Handle SwaggerHandle(std::string_view document) {
  // The folder search happens once, when the route is built. If it finds nothing, every asset
  // request answers 404.
  return WithParamsInContext(SwaggerHandler(FindSwaggerAssets(), document));
}

}  // namespace velmo::server
