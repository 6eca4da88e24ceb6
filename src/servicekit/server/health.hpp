// The health check route: answers without touching the database or any other part, so a load
// balancer can tell a running process from a dead one.
#pragma once

#include "servicekit/server/http.hpp"

namespace velmo::server {

// Always 200 with the body {"status":"healthy"}. Sets no content type of its own (the server's
// content detection makes it text/plain). Never blocks: safe to run on an I/O thread.
void Health(ResponseWriter& w, Request& r, const Params& params);

}  // namespace velmo::server
