// HTML pages from templates parsed once at start. The engine HTML-escapes every value it
// places, in text and in attribute values alike; templates never use the unescaped forms for
// anything that comes from outside.
#pragma once

#include <kainjow/mustache.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::server {

// A built-in template does not parse; the text names the template.
inline constexpr Error ErrPageTemplate{"page template does not parse"};
// A parsed template could not be filled in.
inline constexpr Error ErrPageRender{"page template execution failed"};

// The values a page is filled in with.
using PageData = kainjow::mustache::data;

// One parsed template. Immutable after parsing: Render is safe to call from many threads.
class PageTemplate {
 public:
  // Fails with ErrPageTemplate, naming `name` and what is wrong.
  static Result<PageTemplate> Parse(std::string_view name, std::string_view text);

  // The page for `data`. Fails with ErrPageRender; nothing of the page is returned then.
  Result<std::string> Render(const PageData& data) const;

 private:
  explicit PageTemplate(kainjow::mustache::mustache parsed) : parsed_(std::move(parsed)) {}
  kainjow::mustache::mustache parsed_;
};

}  // namespace velmo::server
