// The hosted pages that emailed links open: confirming an address and choosing a new password,
// what follows a success, and the page for a link that does not work. The templates are parsed
// once, when the server starts, and only read afterwards. Every value placed into a page is
// HTML-escaped, in element text and in quoted attribute values alike.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "servicekit/server/page.hpp"

namespace velmo::email {

// A page template that does not parse. The failure's text names the page and the cause.
inline constexpr const Error& ErrPageTemplate = server::ErrPageTemplate;
// A page template that could not be executed with its data.
inline constexpr const Error& ErrPageRender = server::ErrPageRender;

// The page for a link that does not work ("email-error").
struct errorPageData {
  std::string title;
  std::string message;
};

// The password form ("reset"); the verification page ("verify") uses only Token.
struct resetPageData {
  std::string token;  // posted back in a hidden field
  std::string error;  // shown in an alert above the form when not empty
};

// The five pages as whole HTML documents. Each call returns the complete page or fails with
// ErrPageRender, and nothing of the page is returned then. Implementations are immutable and
// safe to call from many threads.
class Pages {
 public:
  virtual ~Pages() = default;
  virtual Result<std::string> Verify(const resetPageData& data) const = 0;
  virtual Result<std::string> VerifyDone() const = 0;
  virtual Result<std::string> Reset(const resetPageData& data) const = 0;
  virtual Result<std::string> ResetDone() const = 0;
  virtual Result<std::string> Error(const errorPageData& data) const = 0;
};

// The pages from the built-in templates, parsed under the names "verify", "verify-done",
// "reset", "reset-done" and "email-error". Fails with ErrPageTemplate, which should stop the
// server at start.
Result<std::unique_ptr<Pages>> NewPages();

}  // namespace velmo::email
