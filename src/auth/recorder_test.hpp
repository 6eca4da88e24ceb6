// A ResponseWriter that records the answer, for handler and guard tests.
#pragma once

#include <string>

#include "servicekit/server/http.hpp"

namespace velmo::auth::testing {

class Recorder final : public server::ResponseWriter {
 public:
  server::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (!wrote_header) {
      status = s;
      wrote_header = true;
    }
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
  }

  server::Headers headers;
  int status = 200;
  bool wrote_header = false;
  std::string body;
};

}  // namespace velmo::auth::testing
