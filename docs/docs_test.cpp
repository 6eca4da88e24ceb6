#include "docs/docs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace velmo::docs {
namespace {

TEST(DocsTest, EmbeddedDocumentIsTheFileWithItsFixedFields) {
  std::ifstream in("docs/swagger.json", std::ios::binary);  // tests run from the project root
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(SwaggerJSON(), file.str());

  nlohmann::json d;
  ASSERT_TRUE(json::Parse(SwaggerJSON(), d));
  EXPECT_EQ(d["swagger"], "2.0");
  EXPECT_EQ(d["info"]["version"], "1.0");
  EXPECT_EQ(d["info"]["title"], "Velmo Auth API");
  EXPECT_EQ(d["host"], "localhost:8080");
  EXPECT_EQ(d["basePath"], "/api/v1");
  EXPECT_TRUE(d["schemes"].is_array());
  EXPECT_TRUE(d["schemes"].empty());
  EXPECT_TRUE(d["paths"].is_object());
  const auto& bearer = d["securityDefinitions"]["BearerAuth"];
  EXPECT_EQ(bearer["type"], "apiKey");
  EXPECT_EQ(bearer["name"], "Authorization");
  EXPECT_EQ(bearer["in"], "header");
  EXPECT_EQ(bearer["description"], "Type \"Bearer\" followed by a space and the JWT token.");
  // Every path is below the base path, so none repeats it.
  for (const auto& [path, item] : d["paths"].items()) {
    SCOPED_TRACE(path);
    EXPECT_NE(path.rfind("/api/v1", 0), 0u);
    EXPECT_TRUE(item.is_object());
  }
}

}  // namespace
}  // namespace velmo::docs
