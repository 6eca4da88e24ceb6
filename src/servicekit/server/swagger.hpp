// The Swagger UI for GET /swagger/*filepath: the last part of the path picks the answer.
// "index.html" is the UI page (which loads the API document from "/swagger/doc.json"),
// "doc.json" the document itself, an empty last part ("/swagger/") a 301 to the page, and any
// other name one of the UI's own files (scripts, style sheets, images) from the swagger-ui-dist
// folder. Immutable after construction; safe to use from many threads.
#pragma once

#include <string>
#include <string_view>

#include "servicekit/server/http.hpp"

namespace velmo::server {

// The folder holding the Swagger UI files (swagger-ui-bundle.js and friends): the first of
// "third_party/swagger-ui" below the working directory, then below the executable's folder or
// any of its four parents, then "swagger-ui" beside the executable. Empty when none has them.
std::string FindSwaggerAssets();

// The plain handler; it reads the "filepath" parameter from the request context
// (WithParamsInContext). `document` must outlive the handler; when it is empty, "doc.json"
// answers 500. With an empty `assets_dir` the UI's files answer 404.
Handler SwaggerHandler(std::string assets_dir, std::string_view document);

// The route handle for GET /swagger/*filepath serving `document` (which must outlive it) and the
// assets that FindSwaggerAssets locates (looked up once, here). The application passes its own
// API document in; the server kit knows none.
Handle SwaggerHandle(std::string_view document);

}  // namespace velmo::server
