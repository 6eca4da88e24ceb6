// The ".env" configuration format: lines of NAME=VALUE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::config {

struct EnvVar {
  std::string name;
  std::string value;
};

// Parses a dotenv text. Returns the variables in order of first appearance; a name given twice
// keeps its last value.
//
// The format: CR LF counts as LF. Blank lines and lines whose first non-space character is "#"
// are skipped. A statement is an optional "export" plus white space, a name of letters, digits,
// "_" and ".", then "=" or ":" (spaces around the name are dropped), then a value:
//  - "double quoted": may span lines; ends at the next " not preceded by a backslash; \n and \r
//    become LF and CR, \$ stays as written, a backslash before any other character is dropped,
//    and references are replaced;
//  - 'single quoted': same end rule, taken literally;
//  - unquoted: runs to the end of the line; cut at the last "#" that follows white space;
//    trimmed; "\$" gives "$"; references are replaced.
// After a closing quote only white space and a "#" comment may follow on that line.
// A reference is $NAME or ${NAME} with NAME of A-Z, 0-9 and "_"; it becomes the value that NAME
// was given earlier in this text (empty when none). "$(" is left unchanged.
//
// Fails with
//   unexpected character "<c>" in variable name near "<rest of text>"
//   unterminated quoted value <rest of line>
//   unexpected character "<c>" after quoted value near "<rest of line>"
//   empty variable name near "<rest of text>"
// Never reads the process environment.
Result<std::vector<EnvVar>> ParseDotenv(std::string_view text);

}  // namespace velmo::config
