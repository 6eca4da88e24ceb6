// Percent-decoding of request paths and query text, and the query parser. Query parsing follows
// the common web convention: pairs split on "&", name and value on the first "=", "+" is a space,
// and a name may repeat. Form bodies (application/x-www-form-urlencoded) use the same format.
// Everything here is pure and safe to call from many threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::server {

// A "%" not followed by two hex digits. The failure's text quotes the bad escape.
inline constexpr Error ErrInvalidEscape{"invalid URL escape"};
// A query pair whose name contains ";" (an old separator that is no longer accepted).
inline constexpr Error ErrQuerySemicolon{"invalid semicolon separator in query"};

// Decodes "%XX" escapes of a path; "+" stays "+". Fails with ErrInvalidEscape.
Result<std::string> PathUnescape(std::string_view s);
// Decodes "%XX" escapes of a query component and turns "+" into a space. Fails with
// ErrInvalidEscape.
Result<std::string> QueryUnescape(std::string_view s);

// Escapes a query component: unreserved characters stay, a space becomes "+", the rest "%XX".
std::string QueryEscape(std::string_view s);
// Escapes a path: unreserved characters and "/" (and the sub-delimiters a path may hold) stay.
std::string PathEscape(std::string_view s);

// Parsed query values: each name once, in order of first appearance, with all its values in
// order of appearance.
class QueryValues {
 public:
  // The first value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name` (empty when absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  void Add(std::string name, std::string value);

  const std::vector<std::pair<std::string, std::vector<std::string>>>& All() const {
    return entries_;
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// Parses "a=1&b=2&a=3". Empty pairs ("a=1&&b=2") are skipped. A pair that fails to decode
// (ErrInvalidEscape) or whose name holds ";" (ErrQuerySemicolon) is skipped too; the values of
// every good pair are returned either way, and `error` (when given) receives the first failure.
QueryValues ParseQuery(std::string_view raw_query, Status* error = nullptr);

// A request target split at the first "?". An absolute-form target ("http://host/p?q") yields
// the path of the URL ("/p"); "*" (OPTIONS) stays as it is.
struct RequestTarget {
  std::string_view raw_path;
  std::string_view raw_query;
};
RequestTarget SplitTarget(std::string_view target);

// Fills r.target, r.raw_path, r.raw_query and the decoded r.path from `target`. Fails with
// ErrInvalidEscape when the path holds a bad escape (answer 400).
Status SetTarget(Request& r, std::string_view target);

}  // namespace velmo::server
