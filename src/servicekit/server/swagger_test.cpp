/*
 * Tests the Swagger handler against a temporary assets folder made for each test, routing requests
 * through a real Router so the "filepath" parameter and the router's own redirects take part. A
 * table of targets checks status, Content-Type, Location and, where given, the body. Further tests
 * cover the built-in page, an empty document with no assets folder, and SwaggerHandle with
 * whatever assets FindSwaggerAssets finds on the machine.
 */
#include "servicekit/server/swagger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "servicekit/server/router.hpp"
#include "servicekit/server/router_testing.hpp"

namespace velmo::server {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::Recorder;

// The exact bytes of this text must come back from doc.json.
constexpr std::string_view kDoc = R"({"swagger":"2.0","basePath":"/api/v1"})";

class SwaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so after the call tmpl holds the new folder's name.
    char tmpl[] = "/tmp/velmo-swagger-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Each file holds "content of <name>", so the table can check bodies. ".hidden" exists on
    // disk, so its 404 comes from the handler's rule for leading dots and not from a missing file.
    for (const char* name :
         {"swagger-ui-bundle.js", "swagger-ui-standalone-preset.js", "swagger-ui.css",
          "favicon-16x16.png", "oauth2-redirect.html", ".hidden"}) {
      std::ofstream(dir_ / name) << "content of " << name;
    }
    // A subfolder, so that a folder name is shown to answer 404.
    fs::create_directory(dir_ / "folder");
    // The folder is passed in directly, so these tests do not depend on FindSwaggerAssets.
    router_.AddHandler("GET", "/swagger/*filepath", SwaggerHandler(dir_.string(), kDoc));
  }
  // remove_all deletes the folder together with its files and subfolder.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one GET through the router and returns what was written.
  Recorder Get(std::string_view target) {
    Recorder w;
    Request r = MakeRequest("GET", target);
    router_.Serve(w, r);
    return w;
  }

  fs::path dir_;
  Router router_;
};

TEST_F(SwaggerTest, Answers) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view type;
    std::string_view location;
    std::string_view body;  // checked when not empty
  };
  // "/swagger" without a slash is redirected by the router before the handler runs. The 404 rows
  // cover a missing file, a leading dot, a folder, "..", and escaped slashes in the name.
  const Case cases[] = {
      {"/swagger/", 301, "text/html; charset=utf-8", "/swagger/index.html", ""},
      {"/swagger", 301, "text/html; charset=utf-8", "/swagger/", ""},  // the router's slash fix
      {"/swagger/doc.json", 200, "application/json; charset=utf-8", "", kDoc},
      {"/swagger/swagger-ui-bundle.js", 200, "application/javascript", "",
       "content of swagger-ui-bundle.js"},
      {"/swagger/swagger-ui-standalone-preset.js", 200, "application/javascript", "", ""},
      {"/swagger/swagger-ui.css", 200, "text/css; charset=utf-8", "", "content of swagger-ui.css"},
      {"/swagger/favicon-16x16.png", 200, "image/png", "", ""},
      {"/swagger/oauth2-redirect.html", 200, "text/html; charset=utf-8", "", ""},
      {"/swagger/missing.js", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/swagger/.hidden", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/swagger/folder", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/swagger/..", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/swagger/..%2f..%2f..%2fetc%2fpasswd", 404, "text/plain; charset=utf-8", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = Get(c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    // An empty expected body means the body is not checked, so some rows only check status and
    // type.
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
  }
}

TEST_F(SwaggerTest, IndexPageLoadsTheUIAndTheDocument) {
  // The second target shows that only the last segment decides the answer.
  for (std::string_view target : {"/swagger/index.html", "/swagger/any/index.html"}) {
    SCOPED_TRACE(target);
    Recorder w = Get(target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    // These parts tie the page to the route: the document URL, plus the asset names that the
    // folder must hold.
    for (std::string_view part : {"url: \"/swagger/doc.json\"", "./swagger-ui-bundle.js",
                                  "./swagger-ui-standalone-preset.js", "./swagger-ui.css"}) {
      EXPECT_NE(w.body.find(part), std::string::npos) << part;
    }
  }
}

// With an empty folder and an empty document, doc.json answers 500, and asset names answer 404
// through the empty-root check.
TEST(SwaggerDocumentTest, EmptyDocumentIs500AndMissingAssetsAre404) {
  Router router;
  router.AddHandler("GET", "/swagger/*filepath", SwaggerHandler("", ""));
  Recorder doc;
  Request r = MakeRequest("GET", "/swagger/doc.json");
  router.Serve(doc, r);
  EXPECT_EQ(doc.status, 500);
  Recorder css;
  Request c = MakeRequest("GET", "/swagger/swagger-ui.css");
  router.Serve(css, c);
  EXPECT_EQ(css.status, 404);
}

// The real route: the document it is given and the assets installed by scripts/setup.
TEST(SwaggerHandleTest, GivenDocumentAndInstalledAssets) {
  Router router;
  // router.GET takes the wrapped handle, which puts route parameters into the request context
  // itself.
  router.GET("/swagger/*filepath", SwaggerHandle(kDoc));
  Recorder doc;
  Request r = MakeRequest("GET", "/swagger/doc.json");
  router.Serve(doc, r);
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, kDoc);

  // doc.json needs no assets, so that part runs everywhere; only the asset check is skipped when
  // no folder is found.
  if (FindSwaggerAssets().empty()) GTEST_SKIP() << "swagger-ui-dist not installed";
  Recorder js;
  Request j = MakeRequest("GET", "/swagger/swagger-ui-bundle.js");
  router.Serve(js, j);
  EXPECT_EQ(js.status, 200);
  // The size tells the installed bundle apart from the small files the fixture writes.
  EXPECT_GT(js.body.size(), 100000u);
}

}  // namespace
}  // namespace velmo::server
