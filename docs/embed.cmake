# Turns swagger.json into a C++ source holding its text. Run at build time:
#   cmake -DIN=swagger.json -DOUT=swagger_json.cpp -P embed.cmake
# Fails the build when the document is not JSON or lacks its fixed fields.
file(READ "${IN}" doc)
foreach(key swagger basePath host info)
  string(JSON value ERROR_VARIABLE err GET "${doc}" ${key})
  if(err)
    message(FATAL_ERROR "${IN}: ${err}")
  endif()
endforeach()
string(JSON kind ERROR_VARIABLE err TYPE "${doc}" paths)
if(err OR NOT kind STREQUAL "OBJECT")
  message(FATAL_ERROR "${IN}: \"paths\" must be an object")
endif()

# Raw string pieces below 16 KiB each: compilers need not accept longer literals.
set(delim "velmo_doc")
string(FIND "${doc}" ")${delim}" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the text )${delim}")
endif()
string(LENGTH "${doc}" size)
set(pieces "")
set(offset 0)
while(offset LESS size)
  string(SUBSTRING "${doc}" ${offset} 16384 piece)
  string(APPEND pieces "    R\"${delim}(${piece})${delim}\",\n")
  math(EXPR offset "${offset} + 16384")
endwhile()

file(WRITE "${OUT}.tmp" "// Generated from docs/swagger.json at build time; edit that file instead.
#include \"docs/docs.hpp\"

#include <string>

namespace velmo::docs {

std::string_view SwaggerJSON() {
  static constexpr std::string_view kPieces[] = {
${pieces}  };
  static const std::string kDoc = [] {
    std::string doc;
    for (std::string_view piece : kPieces) doc.append(piece);
    return doc;
  }();
  return kDoc;
}

}  // namespace velmo::docs
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
