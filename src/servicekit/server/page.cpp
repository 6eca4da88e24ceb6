#include "servicekit/server/page.hpp"

#include <exception>
#include <utility>

namespace velmo::server {

Result<PageTemplate> PageTemplate::Parse(std::string_view name, std::string_view text) {
  kainjow::mustache::mustache parsed{std::string(text)};
  if (!parsed.is_valid()) {
    return Status::WithText(ErrPageTemplate,
                            "page template " + std::string(name) + ": " + parsed.error_message());
  }
  return PageTemplate(std::move(parsed));
}

Result<std::string> PageTemplate::Render(const PageData& data) const {
  // The engine's render is not const; each rendering works on a copy, so the parsed original
  // is never touched after start-up. The engine reports some failures by throwing.
  try {
    kainjow::mustache::mustache copy = parsed_;
    std::string out = copy.render(data);
    if (!copy.is_valid()) return Status::WithText(ErrPageRender, copy.error_message());
    return out;
  } catch (const std::exception& e) {
    return Status::WithText(ErrPageRender, e.what());
  }
}

}  // namespace velmo::server
