// Fuzzes path cleaning, percent-decoding, query parsing and the router's decisions over the
// service's route table. Besides crashes it checks the properties callers rely on: a cleaned
// path is canonical, and every redirect the router gives lands on a route of the same method.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "servicekit/server/router.hpp"
#include "servicekit/server/url.hpp"

namespace {

using namespace velmo::server;

// Aborts so that a broken property shows up as a crash for the fuzzer; unlike assert, it does not
// depend on NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Status 0 means nothing was written yet, and only the first status is kept. `handled` is set only
// by this file's route handles and fallback, so it separates their answers from those the router
// writes itself (redirects, 405, OPTIONS).
class Writer final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
  }
  Headers headers;
  int status = 0;
  std::string body;
  bool handled = false;
};

// Built on first call and never destroyed, so each fuzz input reuses one router and no destructor
// runs at process exit.
const Router& TheRouter() {
  static Router* router = [] {
    auto* r = new Router();
    // The cast is valid because every Serve call in this file passes a Writer. The checks below
    // hold the pattern rules: a parameter is never empty, a catch-all keeps its leading "/", and a
    // `:name` value never spans segments.
    auto handle = [](ResponseWriter& w, Request&, const Params& params) {
      auto& out = static_cast<Writer&>(w);
      out.handled = true;
      for (const auto& p : params) {
        check(!p.value.empty());
        if (p.name == "filepath") check(p.value.front() == '/');
        if (p.name != "filepath") check(p.value.find('/') == std::string::npos);
      }
      w.WriteHeader(200);
    };
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/swagger/*filepath"},
        {"GET", "/.well-known/jwks.json"},
        {"GET", "/.well-known/openid-configuration"},
        {"GET", "/authorize"},
        {"POST", "/authorize"},
        {"GET", "/register"},
        {"POST", "/register"},
        {"GET", "/reset-password"},
        {"POST", "/reset-password"},
        {"GET", "/verify-email"},
        {"POST", "/verify-email"},
        {"POST", "/api/v1/token"},
        {"GET", "/api/v1/health"},
        {"POST", "/api/v1/register"},
        {"POST", "/api/v1/verify-email"},
        {"POST", "/api/v1/forgot-password"},
        {"POST", "/api/v1/reset-password"},
        {"POST", "/api/v1/login"},
        {"POST", "/api/v1/refresh"},
        {"GET", "/api/v1/me"},
        {"DELETE", "/api/v1/me"},
        {"POST", "/api/v1/apps"},
        {"GET", "/api/v1/apps"},
        {"GET", "/api/v1/apps/:id"},
        {"PATCH", "/api/v1/apps/:id"},
        {"DELETE", "/api/v1/apps/:id"},
        {"POST", "/api/v1/apps/:id/keys"},
        {"GET", "/api/v1/apps/:id/keys"},
        {"DELETE", "/api/v1/apps/:id/keys/:keyId"},
        {"GET", "/api/v1/realms"},
        {"GET", "/api/v1/realms/:id"},
        {"PATCH", "/api/v1/realms/:id"},
        {"DELETE", "/api/v1/realms/:id"},
        {"GET", "/api/v1/apps/:id/identities"},
        {"POST", "/api/v1/apps/:id/identities"},
        {"PATCH", "/api/v1/apps/:id/identities/:identityId"},
        {"DELETE", "/api/v1/apps/:id/identities/:identityId"},
        {"POST", "/api/v1/apps/:id/identities/:identityId/password"},
        {"DELETE", "/api/v1/apps/:id/identities/:identityId/sessions"},
        {"GET", "/api/v1/sessions"},
        {"DELETE", "/api/v1/sessions"},
        {"DELETE", "/api/v1/sessions/:familyId"},
        {"GET", "/api/v1/me/profile"},
        {"PUT", "/api/v1/me/profile"},
        {"PUT", "/api/v1/me/password"},
        {"DELETE", "/api/v1/me/account"},
        {"GET", "/metrics"},
        {"GET", "/static/*filepath"},
    };
    for (const auto& [method, pattern] : routes) r->Add(method, pattern, handle);
    // Reaching the fallback means no route matched, so no parameters may arrive.
    r->SetFallback([](ResponseWriter& w, Request&, const Params& params) {
      check(params.empty());
      static_cast<Writer&>(w).handled = true;
      w.WriteHeader(404);
    });
    return r;
  }();
  return *router;
}

// Checks that a cleaned path is canonical: it has a leading "/", no empty, "." or ".." segments
// anywhere including at the end, and cleaning it again changes nothing.
void checkCleanPath(std::string_view in) {
  std::string c = CleanPath(in);
  check(!c.empty() && c.front() == '/');
  check(c.find("//") == std::string::npos);
  check(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos);
  check(c.size() < 2 || c.substr(c.size() - 2) != "/.");
  check(c.size() < 3 || c.substr(c.size() - 3) != "/..");
  check(CleanPath(c) == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET",    "POST",    "PUT",     "PATCH",
                                                  "DELETE", "OPTIONS", "CONNECT", "HEAD"};
  // The first byte picks one of the eight methods (data[0] % 8), and the remaining bytes are the
  // request target.
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  checkCleanPath(input);
  auto path = PathUnescape(input);
  if (path.ok()) {
    // Each "%XX" decodes to one byte, so decoding can only shorten the input.
    check(path->size() <= input.size());
    check(*PathUnescape(PathEscape(*path)) == *path);
  }
  auto query = QueryUnescape(input);
  // Path and query decoding must accept or reject the same inputs.
  check(query.ok() == path.ok());
  (void)ParseQuery(input);

  Request r;
  r.method = std::string(method);
  // Targets that SetTarget rejects never reach the router, so they are skipped.
  if (!SetTarget(r, input).ok()) return 0;
  Writer w;
  TheRouter().Serve(w, r);
  check(w.status != 0);
  (void)TheRouter().Place(r);
  if (w.status == 301 || w.status == 307) {
    check(!w.handled);
    // GET redirects are permanent (301); any other method gets 307 so the method and body are
    // kept.
    check(w.status == (method == "GET" ? 301 : 307));
    std::string_view location = w.headers.Get("Location");
    check(!location.empty() && location.front() == '/');
    // No space, CR or LF may reach the header, so Location cannot split the response.
    check(location.find_first_of(" \r\n") == std::string_view::npos);
    // Following the redirect reaches a route (never the fallback, never another redirect).
    Request next;
    next.method = r.method;
    check(SetTarget(next, location).ok());
    Writer w2;
    TheRouter().Serve(w2, next);
    check(w2.handled && w2.status == 200);
  } else if (w.status == 405 || (method == "OPTIONS" && !w.handled)) {
    check(w.headers.Get("Allow").find("OPTIONS") != std::string_view::npos);
  } else {
    // Any other status must have come from a route or the fallback, not from the router.
    check(w.handled);
  }
  return 0;
}
