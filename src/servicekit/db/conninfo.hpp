// Connection strings as they may be shown: for the start-up line and other logs.
#pragma once

#include <string>
#include <string_view>

namespace velmo::db {

// `conn_string` (URL or key=value form, as NewPostgresPool takes it) read as the client library
// reads it and written back in key=value form without the password and without the pool's own
// setting: every option the string sets, in the library's order. Empty when the string does not
// parse, rather than risk showing a secret.
std::string RedactedConnString(std::string_view conn_string);

}  // namespace velmo::db
