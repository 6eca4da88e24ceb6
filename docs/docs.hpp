// The API document: a Swagger 2.0 description of the JSON API under /api/v1, written by hand in
// docs/swagger.json (each endpoint's package adds its paths there) and built into the program,
// so serving it never depends on the working directory.
#pragma once

#include <string_view>

namespace velmo::docs {

// The document text, valid JSON (checked when the program is built). Safe to call from many
// threads.
std::string_view SwaggerJSON();

}  // namespace velmo::docs
