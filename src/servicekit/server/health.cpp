/*
 * Answers every health request with status 200 and a fixed JSON body.
 */
#include "servicekit/server/health.hpp"

namespace velmo::server {

void Health(ResponseWriter& w, Request&, const Params&) {
  w.WriteHeader(200);
  w.Write(R"({"status":"healthy"})");
}

}  // namespace velmo::server
