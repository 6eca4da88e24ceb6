#include "docs/docs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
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

// Every route the server registers under the base path is described, method and all, so the
// document cannot fall behind the route table.
TEST(DocsTest, EveryAPIRouteOfTheServerIsDescribed) {
  std::ifstream in("src/app/main.cpp", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  const std::string main = file.str();
  ASSERT_FALSE(main.empty());
  nlohmann::json d;
  ASSERT_TRUE(json::Parse(SwaggerJSON(), d));

  const std::regex route(R"re(router\.(GET|POST|PUT|PATCH|DELETE)\(\s*"/api/v1([^"]*)")re");
  int seen = 0;
  for (auto it = std::sregex_iterator(main.begin(), main.end(), route);
       it != std::sregex_iterator(); ++it, ++seen) {
    std::string method = (*it)[1];
    for (char& c : method) c = static_cast<char>(c - 'A' + 'a');
    // ":id" in the route table is "{id}" in the document.
    const std::string path = std::regex_replace((*it)[2].str(), std::regex(":(\\w+)"), "{$1}");
    SCOPED_TRACE(method + " " + path);
    EXPECT_TRUE(d["paths"].contains(path) && d["paths"][path].contains(method));
  }
  EXPECT_GT(seen, 20);
}

}  // namespace
}  // namespace velmo::docs
