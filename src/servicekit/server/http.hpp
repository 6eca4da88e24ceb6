// The request and response types every handler sees. They are plain data, independent of the
// HTTP library underneath, so handler code never pulls in Beast.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace velmo::server {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// s without the spaces and tabs (HTTP's optional whitespace) at either end.
std::string_view TrimOWS(std::string_view s);

// Escapes & < > " and ' for HTML text and attribute values.
std::string HTMLEscape(std::string_view s);

// A path parameter extracted by the router: name and value, in pattern order.
struct Param {
  std::string name;
  std::string value;
};
using Params = std::vector<Param>;

// The value of the parameter `name`, or empty text.
std::string_view ParamByName(const Params& params, std::string_view name);

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as received: path and "?query"
  std::string path;       // the percent-decoded path
  std::string raw_path;   // the path as received (still escaped)
  std::string raw_query;  // the text after "?", empty when none
  Headers headers;
  std::string body;         // already bounded by the server's own limit
  std::string remote_addr;  // "host:port" of the peer ("[::1]:port" for IPv6)
  int version = 11;         // 10 or 11
  Context ctx;              // request context; cancelled when the client goes away
};

// Builds a response. Status defaults to 200; the first WriteHeader wins, as does writing a body
// before any WriteHeader (which fixes the status at 200).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

// A route handle: response writer, request, path parameters.
using Handle = std::function<void(ResponseWriter&, Request&, const Params&)>;
// A plain handler without path parameters.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// A JSON answer as the JSON API writes it: Content-Type "application/json", `status`, then the
// compact encoding (json::Encode: < > & escaped) and a line feed.
void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// `t` as an HTTP date (IMF-fixdate, "Mon, 02 Jan 2006 15:04:05 GMT"), whole seconds, whatever
// the process locale.
std::string FormatHTTPDate(TimePoint t);

// The JSON API's error answer: WriteJSON of {"error": message}.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);

// The answer while password checks are overloaded (the hashing queue is full): 503 with
// "Retry-After: 1" and {"error":"service overloaded"}.
void WriteOverloaded(ResponseWriter& w);

// A JSON request body as one object: nullopt when it runs past `limit`, does not parse (as one
// JSON value, nothing after it), or is neither an object nor null; a JSON null reads as an empty
// object.
std::optional<nlohmann::json> DecodeJSONObject(std::string_view body, size_t limit);

// A JSON request body whose members of interest are all text: fills each named member that is
// present and not null; unknown keys are ignored. False when DecodeJSONObject refuses the body or
// a named member is neither text nor null; the members that are text are filled even then.
bool DecodeTextMembers(std::string_view body, size_t limit,
                       std::initializer_list<std::pair<std::string_view, std::string*>> members);

}  // namespace velmo::server
