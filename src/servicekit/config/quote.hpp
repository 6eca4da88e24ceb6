// Quoting of operator input inside error texts, so that a stray control character or broken
// UTF-8 in a configuration file shows up visibly instead of corrupting the log line.
#pragma once

#include <string>
#include <string_view>

namespace velmo::config {

// Returns `text` in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v, other
// control characters and invalid UTF-8 bytes as \xNN, non-printing code points as \uNNNN or
// \UNNNNNNNN; printable characters (including non-ASCII ones) stay as they are.
std::string Quote(std::string_view text);

}  // namespace velmo::config
