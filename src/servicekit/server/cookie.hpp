// Cookies and the date format they and other headers use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::server {

// t as an HTTP date (IMF-fixdate), e.g. "Mon, 02 Jan 2006 15:04:05 GMT"; sub-seconds dropped.
std::string FormatHTTPDate(TimePoint t);

// The value of the first cookie called name (case-sensitive) across every Cookie header whose
// value is well formed; surrounding double quotes are removed.
std::optional<std::string> RequestCookie(const Request& r, std::string_view name);

}  // namespace velmo::server
