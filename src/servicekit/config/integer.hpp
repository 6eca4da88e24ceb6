// Integer and switch settings as operators write them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace velmo::config {

// Parses a signed 64-bit integer: an optional sign, then decimal digits, or a base prefix
// "0x"/"0X" (hex), "0o"/"0O" (octal), "0b"/"0B" (binary), or a leading "0" (octal). "_" may
// separate digits (and follow a prefix). Fails with
//   strconv.ParseInt: parsing "<text>": invalid syntax
//   strconv.ParseInt: parsing "<text>": value out of range
// where <text> is the input quoted by Quote.
Result<std::int64_t> ParseInt(std::string_view text);

// Parses a switch: "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE",
// "False". Fails with
//   strconv.ParseBool: parsing "<text>": invalid syntax
Result<bool> ParseBool(std::string_view text);

}  // namespace velmo::config
