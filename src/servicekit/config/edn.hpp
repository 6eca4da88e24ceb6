// A small reader for configuration files in EDN (extensible data notation).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.hpp"

namespace velmo::config {

// Reads one EDN map (the whole text, comments and commas allowed) into a JSON object: keyword
// keys lose their ":", string keys stay as they are; values are maps, strings, integers
// (an optional sign, decimal digits, an optional "N"), true, false and nil (null). Anything
// else, a duplicate key, nesting deeper than 32 maps or trailing text fails with a message
// that names the line and column ("edn: ... at line L, column C").
Result<nlohmann::json> ParseEdn(std::string_view text);

}  // namespace velmo::config
