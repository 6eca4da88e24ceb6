// Cookies of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "servicekit/server/http.hpp"

namespace velmo::server {

// The value of the first cookie called name (case-sensitive) across every Cookie header whose
// value is well formed; surrounding double quotes are removed.
std::optional<std::string> RequestCookie(const Request& r, std::string_view name);

}  // namespace velmo::server
