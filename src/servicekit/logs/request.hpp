// The request logger: the outermost wrapper of every logged route. It gives each request an id
// and a logger carrying the request's fields, stores both in the request context for everything
// the request calls, and writes one "Got request" line.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "servicekit/server/http.hpp"

namespace velmo::logs {

// An extra request field: a name and a text value derived from the request and its path
// parameters. Must be safe to call from many threads.
using ExtraField = std::function<std::pair<std::string, std::string>(const server::Request&,
                                                                     const server::Params&)>;

// Wraps `next`: for each request, builds the request logger from the process logger with the
// fields endpoint, method, ip, queryParams, pathParams and requestId (then each extra field in
// order), stores the logger and the request id in the request's context, logs "Got request" at
// info level and calls `next` with the same writer. The values of the parameters token, code,
// client_secret, password and refresh_token (names in any letter case) read "REDACTED" in the
// endpoint, queryParams and pathParams. The id is the X-Request-Id header when
// present and non-empty, else an id already in the context, else a new random UUID.
server::Handle LogRequest(server::Handle next, std::vector<ExtraField> extra = {});

// The host part of "host:port" or "[v6]:port"; empty text when `addr` cannot be split.
std::string HostOfAddr(std::string_view addr);

}  // namespace velmo::logs
