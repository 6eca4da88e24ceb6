// Test helpers for code that writes answers: a ResponseWriter that records, and a request maker.
#pragma once

#include <string>
#include <string_view>

#include "servicekit/server/http.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::server::testing {

class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int code) override {
    if (wrote_header) return;
    wrote_header = true;
    status = code;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
  }

  Headers headers;
  int status = 200;
  bool wrote_header = false;
  std::string body;
};

// A request for `target` (path and query, escaped as on the wire).
inline Request MakeRequest(std::string_view method, std::string_view target) {
  Request r;
  r.method = std::string(method);
  if (!SetTarget(r, target).ok()) r.path = std::string(SplitTarget(target).raw_path);
  return r;
}

}  // namespace velmo::server::testing
