/*
 * Tests the folder file server end to end against a temporary tree. The fixture builds a served
 * "root" beside an "outside" folder, plants symbolic links that point in and out, and gives every
 * entry one fixed modification time so Last-Modified and conditional answers can be compared
 * exactly. Each test drives requests through the FileServer call operator, the Router with
 * StaticFilesHandler, or SinglePageFallbackHandler, and checks status, body and headers on a
 * Recorder. The containment test also calls Resolve directly.
 */
#include "servicekit/server/fileserver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

constexpr std::string_view kModified = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
// SetUp stamps every file, link and folder with this time, so kModified is the expected
// Last-Modified everywhere.
constexpr time_t kModifiedUnix = 1700000000;

// A served folder ("root") beside a folder that must stay unreachable ("outside").
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created folder's name; an
    // ASSERT failure here stops the test before anything is written.
    char tmpl[] = "/tmp/velmo-fileserver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    Write("hello.txt", "hello world\n");
    Write("page.html", "<p>page</p>");
    // The upper-case extension checks that the extension lookup ignores case.
    Write("style.CSS", "body{}");
    // Leading spaces and no extension force sniffing, which must skip whitespace before finding
    // the tag.
    Write("noext", "  <html><body>sniffed</body></html>");
    // The explicit length keeps the trailing NUL, a binary byte that makes the sniffer answer
    // application/octet-stream.
    Write("blob.unknownext", std::string("\x01\x02\x03\x00", 4));
    Write("app.html", "<!doctype html><title>console</title>");
    Write("favicon.ico", "ICON");
    Write("sub/b.txt", "b");
    Write("sub/a <&>\".txt", "a");
    Write("sub/colon:name", "c");
    Write("sub/inner/x.js", "x");
    Write("withindex/index.html", "<h1>index</h1>");
    // "outside" sits next to root, so anything from it in a response means containment failed.
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "secret.txt") << "TOP SECRET";
    // An absolute link to a file outside, a relative link to a folder outside, and a relative link
    // that stays inside the root.
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "escape");
    fs::create_symlink("../outside", root_ / "escapedir");
    fs::create_symlink("hello.txt", root_ / "inner-link");
    // AT_SYMLINK_NOFOLLOW stamps each link itself rather than its target. The iterator does not
    // descend into linked folders by default, so nothing in "outside" is touched. The root is not
    // among its own entries and is stamped separately.
    for (const auto& e : fs::recursive_directory_iterator(root_)) SetTime(e.path());
    SetTime(root_);
  }
  // Removing base_ also removes "outside" and every link.
  void TearDown() override { fs::remove_all(base_); }

  void Write(const std::string& name, const std::string& content) {
    fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps bytes such as NUL exactly as given.
    std::ofstream(p, std::ios::binary) << content;
  }
  static void SetTime(const fs::path& p) {
    // Access and modification times both become kModifiedUnix with zero nanoseconds.
    struct timespec times[2] = {{kModifiedUnix, 0}, {kModifiedUnix, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // Builds the request, adds the headers in order, and serves it with a fresh FileServer over
  // root_. Building one per call works because the server is immutable.
  Recorder Get(std::string_view target,
               std::initializer_list<std::pair<std::string, std::string>> headers = {},
               std::string_view method = "GET") {
    Request r = MakeRequest(method, target);
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    Recorder w;
    FileServer(root_.string())(w, r);
    return w;
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(FileServerTest, ContentTypeAndHeaders) {
  struct Case {
    std::string_view target, type, body;
  };
  const Case cases[] = {
      {"/hello.txt", "text/plain; charset=utf-8", "hello world\n"},
      {"/page.html", "text/html; charset=utf-8", "<p>page</p>"},
      {"/style.CSS", "text/css; charset=utf-8", "body{}"},
      {"/noext", "text/html; charset=utf-8", "  <html><body>sniffed</body></html>"},
      {"/blob.unknownext", "application/octet-stream", std::string_view("\x01\x02\x03\x00", 4)},
      {"/inner-link", "text/plain; charset=utf-8", "hello world\n"},  // a link inside the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = Get(c.target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.Get("Last-Modified"), kModified);
    EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
  }
  // HEAD keeps the GET headers but no body: Content-Length stays 12, the size of "hello world\n".
  Recorder head = Get("/hello.txt", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "12");
}

TEST_F(FileServerTest, ExtensionsAndSniffing) {
  // "a.js.map" shows that only the last extension counts. "dir.d/noext" shows that a dot in a
  // folder name is no extension, and "a." shows that an empty extension gives no type.
  const std::pair<std::string_view, std::string_view> by_ext[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.JPG", "image/jpeg"},
      {"a.woff2", "font/woff2"},
      {"a.wasm", "application/wasm"},
      {"a.js.map", "application/json"},
      {"dir.d/noext", ""},
      {"a.", ""},
  };
  for (const auto& [name, type] : by_ext) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TypeByExtension(name), type);
  }
  // JSON without an extension sniffs as plain text. "<abbr>" shows that a known tag must end at
  // its name, so a mere "<a" prefix is not HTML.
  const std::pair<std::string_view, std::string_view> sniffed[] = {
      {"", "text/plain; charset=utf-8"},
      {"{\"status\":\"healthy\"}", "text/plain; charset=utf-8"},
      {"\n <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<abbr>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"GIF89a..", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {std::string_view("\x00\x61\x73\x6D\x01", 5), "application/wasm"},
      {"%PDF-1.7", "application/pdf"},
      {std::string_view("ab\x00", 3), "application/octet-stream"},
  };
  for (const auto& [data, type] : sniffed) {
    SCOPED_TRACE(data);
    // Each case overwrites the same file and fetches it again, so only the sniffer decides the
    // type.
    Write("sniffed", std::string(data));
    EXPECT_EQ(Get("/sniffed").headers.Get("Content-Type"), type);
  }
}

TEST_F(FileServerTest, Conditional) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // An If-None-Match tag that does not match wins over a matching date, and "*" matches any
  // existing file. If-Match with any tag gives 412, since the file carries no tag to match.
  const Case cases[] = {
      {"same time", "GET", {{"If-Modified-Since", std::string(kModified)}}, 304},
      {"later", "GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"earlier", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"rfc850 form", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"asctime form", "HEAD", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"garbage date", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"not for POST", "POST", {{"If-Modified-Since", std::string(kModified)}}, 200},
      {"other tag wins over date",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", std::string(kModified)}},
       200},
      {"star tag", "GET", {{"If-None-Match", "*"}}, 304},
      {"unmodified since earlier",
       "GET",
       {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       412},
      {"unmodified since now", "GET", {{"If-Unmodified-Since", std::string(kModified)}}, 200},
      {"if-match without tags", "GET", {{"If-Match", "\"x\""}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = MakeRequest(c.method, "/hello.txt");
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    Recorder w;
    FileServer(root_.string())(w, r);
    EXPECT_EQ(w.status, c.status);
    // A 304 must carry no body and neither Content-Type nor Content-Length.
    if (c.status == 304) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.headers.Has("Content-Type"));
      EXPECT_FALSE(w.headers.Has("Content-Length"));
    }
  }
  // A folder without index.html is not there to be asked about, conditionally or not.
  EXPECT_EQ(Get("/sub/", {{"If-Modified-Since", std::string(kModified)}}).status, 404);
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    std::string if_range;
    int status;
    std::string_view body;
    std::string_view content_range;
  };
  const Case cases[] = {
      {"bytes=0-4", "", 206, "hello", "bytes 0-4/12"},
      {"bytes=6-", "", 206, "world\n", "bytes 6-11/12"},
      {"bytes=-6", "", 206, "world\n", "bytes 6-11/12"},
      {"bytes=-100", "", 206, "hello world\n", "bytes 0-11/12"},
      {"bytes=6-1000", "", 206, "world\n", "bytes 6-11/12"},
      {"bytes= 11-11 ", "", 206, "\n", "bytes 11-11/12"},
      {"bytes=12-", "", 416, "invalid range: failed to overlap\n", "bytes */12"},
      {"bytes=-0", "", 416, "invalid range: failed to overlap\n", "bytes */12"},
      {"bytes=5-2", "", 416, "invalid range\n", ""},
      {"bytes=x-2", "", 416, "invalid range\n", ""},
      {"items=0-1", "", 416, "invalid range\n", ""},
      {"bytes=0-1,3-4", "", 200, "hello world\n", ""},  // several ranges: the whole file
      {"bytes=20-30,0-1", "", 206, "he", "bytes 0-1/12"},
      {"bytes=0-4", std::string(kModified), 206, "hello", "bytes 0-4/12"},
      {"bytes=0-4", "Mon, 13 Nov 2023 00:00:00 GMT", 200, "hello world\n", ""},
      {"bytes=0-4", "\"etag\"", 200, "hello world\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " / " + c.if_range);
    Recorder w = c.if_range.empty()
                     ? Get("/hello.txt", {{"Range", c.range}})
                     : Get("/hello.txt", {{"Range", c.range}, {"If-Range", c.if_range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Content-Range"), c.content_range);
    // A 416 body is the error text, so its length is not compared.
    if (c.status != 416) {
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // The range still applies to HEAD: 206 and Content-Length 5 for bytes 0-4, with no body.
  Recorder head = Get("/hello.txt", {{"Range", "bytes=0-4"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "5");
}

TEST_F(FileServerTest, FoldersAndRedirects) {
  // A folder without index.html is not listed.
  Recorder list = Get("/sub/");
  EXPECT_EQ(list.status, 404);
  EXPECT_EQ(list.body, "404 page not found\n");
  EXPECT_EQ(Get("/sub/inner/").status, 404);

  struct Case {
    std::string_view target;
    int status;
    std::string_view location;
    std::string_view body;
  };
  // Redirect targets are relative to the request path and keep the query. "/hello.txt/" goes up
  // one step to "../hello.txt", and an index.html request goes to its folder as "./".
  const Case cases[] = {
      {"/sub", 301, "sub/", ""},
      {"/sub/inner?x=1", 301, "inner/?x=1", ""},
      {"/hello.txt/", 301, "../hello.txt", ""},
      {"/withindex/", 200, "", "<h1>index</h1>"},
      {"/withindex/index.html", 301, "./", ""},
      {"/index.html?q", 301, "./?q", ""},
      {"/nothing", 404, "", "404 page not found\n"},
      {"/sub/nothing/", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = Get(c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    if (c.status != 301) {
      EXPECT_EQ(w.body, c.body);
    }
  }
}

// Requests arrive through the router, so the path is decoded exactly as in production.
TEST_F(FileServerTest, NothingOutsideTheRootIsReachable) {
  Router router;
  router.GET("/static/*filepath", StaticFilesHandler(root_.string()));
  // The cases cover literal, percent-encoded and backslash "..", an embedded NUL, and both outward
  // links. The last two show that inner ".." and inner links still work.
  const std::pair<std::string_view, int> cases[] = {
      {"/static/../outside/secret.txt", 404},
      {"/static/../../../../../../etc/passwd", 404},
      {"/static/%2e%2e/outside/secret.txt", 404},
      {"/static/%2E%2E%2Foutside%2Fsecret.txt", 404},
      {"/static/..%2f..%2f..%2fetc%2fpasswd", 404},
      {"/static/..\\outside\\secret.txt", 404},
      {"/static/%5c..%5coutside%5csecret.txt", 404},
      {"/static/hello.txt%00.png", 404},
      {"/static/escape", 404},                // a link to a file outside
      {"/static/escapedir/secret.txt", 404},  // through a linked folder outside
      {"/static/escapedir/", 404},
      {"/static/sub/../../outside/secret.txt", 404},
      {"/static/sub/../hello.txt", 200},  // ".." that stays inside is fine
      {"/static/inner-link", 200},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    Recorder w;
    Request r = MakeRequest("GET", target);
    router.Serve(w, r);
    EXPECT_EQ(w.status, status);
    // Bodies are also searched for the secret and for passwd content, so a leak fails even when
    // the status happens to match.
    EXPECT_EQ(w.body.find("TOP SECRET"), std::string::npos);
    EXPECT_EQ(w.body.find("root:"), std::string::npos);
  }
  FileServer server(root_.string());
  EXPECT_FALSE(server.Resolve("/escape"));
  // The explicit length of 11 puts a NUL inside the name, which Resolve must refuse.
  EXPECT_FALSE(server.Resolve(std::string_view("/hello.txt\0", 11)));
  ASSERT_TRUE(server.Resolve("/inner-link"));
  // Resolve returns the canonical target of an inner link, hello.txt's real path, not the link's
  // own path.
  EXPECT_EQ(server.Resolve("/inner-link")->path, fs::canonical(root_ / "hello.txt").string());
}

TEST_F(FileServerTest, StaticRouteServesBelowItsFolder) {
  Router router;
  // Rooted at "sub", so "/static/inner/x.js" maps to sub/inner/x.js and the extension sets the
  // JavaScript type.
  router.GET("/static/*filepath", StaticFilesHandler((root_ / "sub").string()));
  Recorder w;
  Request r = MakeRequest("GET", "/static/inner/x.js");
  router.Serve(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "x");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(FileServerTest, SinglePageFallback) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
  };
  const std::string_view app = "<!doctype html><title>console</title>";
  // A path without any dot gets app.html whatever the method. A folder such as "/sub" and the
  // outward link "/escape" are not files here, so they fall back too. Paths with a dot that name
  // no servable file, such as "/missing.js" and "/escapedir/secret.txt", get 404.
  const Case cases[] = {
      {"GET", "/dashboard/settings", 200, app},
      {"POST", "/dashboard", 200, app},
      {"DELETE", "/", 200, app},
      {"GET", "/sub", 200, app},  // a folder is not a file
      {"GET", "/favicon.ico", 200, "ICON"},
      {"GET", "/x/../favicon.ico", 200, "ICON"},
      {"GET", "/sub/b.txt", 200, "b"},
      {"GET", "/missing.js", 404, "404 page not found\n"},
      {"GET", "/sub/", 200, app},
      {"GET", "/escape", 200, app},  // the outside link is not a file here
      {"GET", "/escapedir/secret.txt", 404, "404 page not found\n"},
  };
  Handle fallback = SinglePageFallbackHandler(root_.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Recorder w;
    Request r = MakeRequest(c.method, c.target);
    // The fallback reads no route parameters, so an empty list is passed.
    fallback(w, r, {});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }

  // With the folder missing there is no app.html to serve, so even a dot-less path answers 404.
  Handle missing = SinglePageFallbackHandler((base_ / "no-such-folder").string());
  Recorder w;
  Request r = MakeRequest("GET", "/dashboard");
  missing(w, r, {});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace velmo::server
