// Content-Type values: their media type, and whether a request body is a form. One rule for
// every handler that reads forms, so a form is recognised the same way everywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::server {

inline constexpr Error ErrBadMediaType{"mime: invalid media type"};
inline constexpr Error ErrBadMediaParameter{"mime: invalid media parameter"};

inline constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

// The media type of a Content-Type value ("type/subtype; name=value ..."), lower-cased. A
// malformed type sets `err` to ErrBadMediaType and returns ""; a malformed or repeated parameter
// sets it to ErrBadMediaParameter but still returns the media type, so a form parser can read the
// body and report the failure. `err` is left alone when the value is well formed.
std::string ParseMediaType(std::string_view content_type, Status& err);

// Whether the request's Content-Type names a form body (application/x-www-form-urlencoded, in any
// case, with any parameters, even malformed ones).
bool IsFormBody(const Request& r);

}  // namespace velmo::server
