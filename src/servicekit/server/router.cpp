/*
 * Routes requests through a tree keyed by path segment. Each node has static children, at most one
 * ":param" child and one "*catch-all" child, plus the per-method routes of patterns that end
 * there. Registration builds the tree and aborts the process on a bad or repeated pattern. Place
 * looks up the route to choose where it runs and asks its gates for admission. Serve looks it up
 * again and calls the handle with its parameters. When nothing matches, Serve tries redirects,
 * then Allow-based OPTIONS and 405 answers, then the fallback.
 */
#include "servicekit/server/router.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "servicekit/server/url.hpp"

namespace velmo::server {
namespace {

// WithParamsInContext stores the parameters under this key, and ParamsFromContext reads them back.
inline constexpr ContextKey kParamsKey{"router params"};

// What one method on one pattern runs: the handle, where it runs, and the gates that Place asks in
// order.
struct Route {
  Handle handle;
  Dispatch dispatch = Dispatch::kWorker;
  std::vector<Gate> gates;
};

// Static children keep registration order. A param child takes any nonempty segment. A catch-all
// takes the rest of the path, including its leading slash.
struct Node {
  std::string segment;  // static text, as registered
  std::vector<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  std::vector<std::pair<std::string, Route>> routes;  // by method

  // Scans the methods registered at this node. Returns nullptr when the node has no route for
  // `method`.
  const Route* RouteFor(std::string_view method) const {
    for (const auto& [m, route] : routes) {
      if (m == method) return &route;
    }
    return nullptr;
  }
};

// Pattern errors surface while routes are being registered, so they are printed and the process
// aborts instead of returning an error.
[[noreturn]] void badPattern(std::string_view method, std::string_view pattern,
                             std::string_view why) {
  std::fprintf(stderr, "router: %.*s %.*s: %.*s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(why.size()),
               why.data());
  std::abort();
}

// Walks the tree along one path. `rest` is the text after a "/" (so the path "/" gives "").
// Parameters and, when `spelled` is given, the path as the routes spell it are built up on the
// way and rolled back when a branch fails. `accept` decides whether a terminal node will do.
template <typename Accept>
const Node* walk(const Node& n, std::string_view rest, bool fold, const Accept& accept,
                 Params* params, std::string* spelled) {
  size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  bool last = slash == std::string_view::npos;
  std::string_view after = last ? std::string_view() : rest.substr(slash + 1);
  // The length `spelled` is restored to when a branch fails.
  size_t spelled_size = spelled != nullptr ? spelled->size() : 0;

  // Appends the segment to `spelled`, then either tests the child as terminal (on the last
  // segment) or recurses with the rest. On failure it truncates `spelled`, so the next sibling
  // starts from the same prefix.
  auto descend = [&](const Node& child, std::string_view text) -> const Node* {
    if (spelled != nullptr) {
      spelled->push_back('/');
      spelled->append(text);
    }
    const Node* found = nullptr;
    if (last) {
      if (accept(child)) found = &child;
    } else {
      found = walk(child, after, fold, accept, params, spelled);
    }
    if (found == nullptr && spelled != nullptr) spelled->resize(spelled_size);
    return found;
  };

  // Exact spellings first, so a case-insensitive walk prefers the route that matches as typed.
  for (const auto& child : n.statics) {
    if (child->segment == seg) {
      if (const Node* f = descend(*child, child->segment)) return f;
    }
  }
  if (fold) {
    for (const auto& child : n.statics) {
      // Segments that match exactly were already tried above, so they are skipped here.
      if (child->segment != seg && EqualFold(child->segment, seg)) {
        if (const Node* f = descend(*child, child->segment)) return f;
      }
    }
  }
  // A parameter never binds an empty segment. With the pattern /users/:id, the path /users/ does
  // not match.
  if (n.param && !seg.empty()) {
    if (params != nullptr) params->push_back({n.param_name, std::string(seg)});
    if (const Node* f = descend(*n.param, seg)) return f;
    // Unbinds the parameter so that a catch-all tried next does not carry it.
    if (params != nullptr) params->pop_back();
  }
  if (n.catch_all && accept(*n.catch_all)) {
    // `rest` always follows a "/" inside the path, so the byte before it is that slash.
    std::string_view remainder(rest.data() - 1, rest.size() + 1);
    if (params != nullptr) params->push_back({n.catch_all_name, std::string(remainder)});
    if (spelled != nullptr) spelled->append(remainder);
    return n.catch_all.get();
  }
  return nullptr;
}

// The path with its final "/" removed or added; empty when there is nothing to toggle.
std::string toggleSlash(std::string_view path) {
  // "/a/" gives "/a", "/a" gives "/a/", and both "/" and "" give empty text.
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  if (path.empty() || path.back() == '/') return {};
  std::string out(path);
  out.push_back('/');
  return out;
}

// Bytes that may not appear raw in a header value or a URL.
std::string escapeUnsafeBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Control bytes, space, DEL and bytes at or above 0x80 become %XX in upper-case hex, so a
    // space becomes %20. Every other byte, including '%', is copied as is.
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Writes a redirect to `location` as given (only unsafe bytes escaped), with a short HTML body
// for GET.
void writeRedirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  std::string target = escapeUnsafeBytes(location);
  Headers& h = w.Header();
  // When the handler already set a Content-Type, neither the HTML type nor the HTML body is added.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", target);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // HEAD gets the HTML type but no body.
  if (!had_type && r.method == "GET") {
    // The target is HTML-escaped because it is placed inside an attribute value.
    std::string body = "<a href=\"" + HTMLEscape(target) + "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace

// Holds the route tree, the sorted method list used for Allow values, and the handle that runs
// when nothing else answers.
struct Router::Tree {
  Node root;
  std::vector<std::string> methods;  // every method with at least one route, sorted
  Handle fallback;

  const Route* Lookup(std::string_view method, std::string_view path, Params* params) const {
    // A path that does not start with '/', such as "*", never matches a route.
    if (path.empty() || path.front() != '/') return nullptr;
    const Route* route = nullptr;
    // accept records the route of the node it is given. walk returns as soon as accept succeeds,
    // so `route` belongs to the node walk returns.
    auto accept = [&](const Node& n) {
      route = n.RouteFor(method);
      return route != nullptr;
    };
    return walk(root, path.substr(1), false, accept, params, nullptr) != nullptr ? route : nullptr;
  }

  // The path as the matching route spells it, letters compared without regard to case.
  std::string LookupFold(std::string_view method, std::string_view path) const {
    if (path.empty() || path.front() != '/') return {};
    auto accept = [&](const Node& n) { return n.RouteFor(method) != nullptr; };
    std::string spelled;
    // Static segments are spelled as registered, while parameters and catch-alls keep the
    // request's text. With a route /About and the path /about, the result is "/About".
    if (walk(root, path.substr(1), true, accept, nullptr, &spelled) == nullptr) return {};
    return spelled;
  }

  // The Allow value for `path`: the other methods with a route here plus OPTIONS, or empty.
  std::string Allowed(std::string_view path, std::string_view request_method) const {
    std::vector<std::string_view> allowed;
    for (const auto& m : methods) {
      // The request's own method is skipped because Allowed runs only after that method found no
      // route. OPTIONS is added once, below.
      if (m == request_method || m == "OPTIONS") continue;
      // For the path "*", every registered method counts.
      if (path == "*" || Lookup(m, path, nullptr) != nullptr) allowed.push_back(m);
    }
    if (allowed.empty()) return {};
    // With GET and POST routes on /items and a DELETE request, the result is "GET, OPTIONS, POST".
    allowed.emplace_back("OPTIONS");
    std::sort(allowed.begin(), allowed.end());
    std::string out;
    for (auto m : allowed) {
      if (!out.empty()) out += ", ";
      out += m;
    }
    return out;
  }
};

// The default fallback answers 404 through NotFound.
Router::Router() : tree_(std::make_unique<Tree>()) {
  tree_->fallback = [](ResponseWriter& w, Request& r, const Params&) { NotFound(w, r); };
}

Router::~Router() = default;

void Router::Add(std::string_view method, std::string_view pattern, Handle handle,
                 Dispatch dispatch) {
  add(method, pattern, std::move(handle), dispatch, {});
}

void Router::AddGated(std::string_view method, std::string_view pattern, Handle handle,
                      std::vector<Gate> gates) {
  add(method, pattern, std::move(handle), Dispatch::kWorker, std::move(gates));
}

// Walks the pattern one segment at a time, creating nodes as needed. Every pattern reaching the
// same position must use the same parameter or catch-all name there, so /u/:id together with
// /u/:name/x aborts.
void Router::add(std::string_view method, std::string_view pattern, Handle handle,
                 Dispatch dispatch, std::vector<Gate> gates) {
  if (method.empty()) badPattern(method, pattern, "empty method");
  if (pattern.empty() || pattern.front() != '/') badPattern(method, pattern, "must start with /");
  Node* n = &tree_->root;
  std::string_view rest = pattern.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) badPattern(method, pattern, "parameter without a name");
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(name);
      } else if (n->param_name != name) {
        badPattern(method, pattern, "conflicts with parameter :" + n->param_name);
      }
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string_view name = seg.substr(1);
      if (name.empty()) badPattern(method, pattern, "catch-all without a name");
      if (!last) badPattern(method, pattern, "catch-all must end the pattern");
      if (!n->catch_all) {
        n->catch_all = std::make_unique<Node>();
        n->catch_all_name = std::string(name);
      } else if (n->catch_all_name != name) {
        badPattern(method, pattern, "conflicts with catch-all *" + n->catch_all_name);
      }
      n = n->catch_all.get();
    } else {
      // An empty segment, such as the one from a trailing "/", becomes a static node with empty
      // text. That makes "/a/" and "/a" distinct routes.
      Node* next = nullptr;
      for (auto& child : n->statics) {
        if (child->segment == seg) next = child.get();
      }
      if (next == nullptr) {
        n->statics.push_back(std::make_unique<Node>());
        next = n->statics.back().get();
        next->segment = std::string(seg);
      }
      n = next;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  if (n->RouteFor(method) != nullptr) badPattern(method, pattern, "registered twice");
  n->routes.emplace_back(std::string(method), Route{std::move(handle), dispatch, std::move(gates)});
  auto& methods = tree_->methods;
  // Keeps `methods` sorted and free of duplicates.
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    methods.emplace_back(method);
    std::sort(methods.begin(), methods.end());
  }
}

void Router::AddHandler(std::string_view method, std::string_view pattern, Handler handler,
                        Dispatch dispatch) {
  // Plain handlers receive their parameters through the request context.
  Add(method, pattern, WithParamsInContext(std::move(handler)), dispatch);
}

void Router::SetFallback(Handle handle) { tree_->fallback = std::move(handle); }

// Decides, before Serve, where a request runs. With no route, the default Placement is returned.
// Inline routes skip the gates. Gates are asked in order, and the first refusal makes the request
// run inline with that gate's refused handle. A counted admission is kept in p.place.
Router::Placement Router::Place(const Request& r) const {
  Placement p;
  const Route* route = tree_->Lookup(r.method, r.path, nullptr);
  if (route == nullptr) return p;
  if (route->dispatch == Dispatch::kInline) {
    p.inline_now = true;
    return p;
  }
  for (const Gate& gate : route->gates) {
    Admission admitted = gate.admit(r);
    if (!admitted) {
      p.inline_now = true;
      p.refusal = &gate.refused;
      // Releases any place taken by an earlier gate, so a refused request holds none.
      p.place.Release();
      return p;
    }
    if (admitted.Counted()) p.place = std::move(admitted);
  }
  return p;
}

void Router::Serve(ResponseWriter& w, Request& r, const Handle* refusal) const {
  const std::string& path = r.path;
  Params params;
  if (const Route* route = tree_->Lookup(r.method, path, &params)) {
    // After a refusal from Place, the gate's handle answers instead of the route, still given the
    // route's parameters.
    if (refusal != nullptr) return (*refusal)(w, r, params);
    route->handle(w, r, params);
    return;
  }

  // No redirect is offered for CONNECT or for "/" itself.
  if (r.method != "CONNECT" && path != "/") {
    // Only GET gets 301. Other methods get 307, so the client repeats the same method and body.
    int code = r.method == "GET" ? 301 : 307;
    auto redirect = [&](std::string_view to) {
      std::string location = PathEscape(to);
      if (!r.raw_query.empty()) {
        location += '?';
        location += r.raw_query;
      }
      // Exactly the path that matched: cleaning it again could land elsewhere.
      writeRedirect(w, r, location, code);
    };
    // First tries the path as received with its final slash toggled, e.g. /items/ to /items when
    // only /items is routed.
    if (std::string fixed = toggleSlash(path);
        !fixed.empty() && tree_->Lookup(r.method, fixed, nullptr) != nullptr) {
      return redirect(fixed);
    }
    // Next tries the cleaned path matched without regard to case, then the same with its slash
    // toggled. /a/../Items cleans to /Items and redirects to /items when /items is routed.
    std::string cleaned = CleanPath(path);
    std::string spelled = tree_->LookupFold(r.method, cleaned);
    if (spelled.empty()) {
      if (std::string toggled = toggleSlash(cleaned); !toggled.empty()) {
        spelled = tree_->LookupFold(r.method, toggled);
      }
    }
    if (!spelled.empty()) return redirect(spelled);
  }

  // An OPTIONS request on a path with other methods is answered with 200, an Allow header and no
  // body.
  if (r.method == "OPTIONS") {
    if (std::string allow = tree_->Allowed(path, r.method); !allow.empty()) {
      w.Header().Set("Allow", allow);
      w.WriteHeader(200);
      return;
    }
  }
  if (std::string allow = tree_->Allowed(path, r.method); !allow.empty()) {
    w.Header().Set("Allow", allow);
    HTTPError(w, StatusText(405), 405);
    return;
  }
  // `params` is empty here, because a failed lookup unbinds every parameter it pushed.
  tree_->fallback(w, r, params);
}

// Resolves "." and ".." and collapses repeated slashes, always giving a path that starts with '/'.
// A ".." at the root stays at the root. A trailing slash is kept, including after a final ".", but
// not after a final "..". For example, "a//b/./c/.." gives "/a/b", "/../x/" gives "/x/", and ""
// gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  bool trailing = !path.empty() && path.back() == '/';
  size_t i = 0;
  // The `<=` makes sure the segment after the last slash, even an empty one, is processed.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    bool at_end = slash == path.size();
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      if (at_end) trailing = false;
    } else if (seg == ".") {
      trailing = trailing || at_end;
    } else if (!seg.empty()) {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

// Adapts a Handler to a Handle by dropping the parameters.
Handle FromStdlib(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r, const Params&) {
    handler(w, r);
  };
}

Handle WithParamsInContext(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r, const Params& params) {
    // The context changes only when there are parameters. Otherwise ParamsFromContext returns its
    // empty list.
    if (!params.empty()) r.ctx = r.ctx.WithValue(kParamsKey, params);
    handler(w, r);
  };
}

const Params& ParamsFromContext(const Context& ctx) {
  // Static, so the returned reference stays valid.
  static const Params kNone;
  const auto* p = ctx.Value<Params>(kParamsKey);
  return p != nullptr ? *p : kNone;
}

// Reason phrases for the codes listed here. Any other code gives empty text.
std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

void HTTPError(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  // Drops a Content-Length set for some other body, so it is not sent with this error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { HTTPError(w, "404 page not found", 404); }

// Sends URLs with a scheme, and "//host" forms, as given. Any other target is made absolute
// against the directory of the request path and cleaned, with its query set aside and appended
// again. For the path /a/b and the url "c?x=1", the result is "/a/c?x=1".
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  // A "://" counts as a scheme only when it comes before the first '/' or '?'. When the URL has
  // neither, find_first_of gives npos and any "://" counts.
  bool has_scheme =
      target.find("://") != std::string::npos && target.find("://") < target.find_first_of("/?");
  if (!has_scheme && target.rfind("//", 0) != 0) {
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    if (target.empty() || target.front() != '/') {
      // Relative to the directory of the current path.
      std::string_view dir = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
      dir = dir.substr(0, dir.rfind('/') + 1);
      target = std::string(dir) + target;
    }
    target = CleanPath(target) + query;
  }
  writeRedirect(w, r, target, code);
}

}  // namespace velmo::server
