/*
 * Serves files from a directory tree over HTTP. FileServer::Serve makes the name a slash-rooted
 * path and resolves it with resolveIn, which runs realpath on root and target and keeps results
 * under the root. It then redirects to the canonical folder or file form and passes the stat
 * result to serveFound. serveContent answers conditional headers through checkPreconditions and
 * picks a type by extension or by sniffing 512 bytes. It honours one byte range and streams 64 KiB
 * pread chunks. ServeFile serves a given path directly, and the two Handle factories wrap
 * FileServer.
 */
#include "servicekit/server/fileserver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "servicekit/server/router.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::server {
namespace {

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Searched linearly and case-insensitively by the final extension, dot included, so the entries
// need no particular order.
constexpr ExtType kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// substr clamps to the string, so a shorter s simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool hasPrefixFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && EqualFold(s.substr(0, p.size()), p);
}

// An HTML tag opening from the sniffing table: it must be followed by a space or ">".
bool htmlTagAt(std::string_view data, std::string_view tag) {
  // A tag at the very end of the data, with no byte after it, is not taken as HTML.
  if (!hasPrefixFold(data, tag) || data.size() <= tag.size()) return false;
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Unlike the cookie code's space test, this excludes vertical tab.
bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Control bytes count as binary except tab, LF, FF, CR and ESC.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// The content type that the first 512 bytes suggest, in the manner browsers sniff.
std::string_view detectContentType(std::string_view data) {
  // HTML and XML are matched after leading whitespace is skipped, but the magic table below uses
  // the raw data. So "  <p>" sniffs as HTML, while leading spaces before "%PDF-" stop it matching.
  data = data.substr(0, 512);
  std::string_view text = data;
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (htmlTagAt(text, tag)) return "text/html; charset=utf-8";
  }
  if (hasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OTTO", "font/otf"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& m : kMagic) {
    if (hasPrefix(data, m.prefix)) return m.type;
  }
  // Checks the RIFF container and the fourth-character code at offset 8.
  if (data.size() >= 14 && hasPrefix(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // Any binary byte in the first 512 bytes makes the data octet-stream; otherwise it is taken as
  // UTF-8 text.
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The three date forms HTTP allows: IMF-fixdate, RFC 850 and asctime.
std::optional<time_t> parseHTTPTime(std::string_view s) {
  // Copied so that strptime gets a NUL-terminated string.
  std::string text(s);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    // The whole string must be consumed, so trailing text rejects a format; timegm reads the
    // fields as UTC.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { kOk, kInvalid, kNoOverlap };

std::optional<int64_t> parseCount(std::string_view s) {
  // Eighteen nines stay below 2^63, so the loop cannot overflow; longer numbers are refused as
  // invalid.
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses a Range header ("bytes=0-99,-20") against a body of `size` bytes.
RangeResult parseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!hasPrefix(header, kUnit)) return RangeResult::kInvalid;
  header.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view range_text = TrimOWS(header.substr(0, comma));
    if (!range_text.empty()) {
      size_t dash = range_text.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = TrimOWS(range_text.substr(0, dash));
      std::string_view last = TrimOWS(range_text.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The final `last` bytes. Zero of them is nothing to send.
        auto n = parseCount(last);
        if (!n) return RangeResult::kInvalid;
        if (*n == 0) {
          no_overlap = true;
        } else {
          // For size 100, "-20" gives start 80 and length 20; "-500" gives start 0 and length 100.
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        auto start = parseCount(first);
        if (!start) return RangeResult::kInvalid;
        // A start past the end overlaps nothing, but later ranges in the list can still hit.
        if (*start >= size) {
          no_overlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseCount(last);
            if (!end || *end < r.start) return RangeResult::kInvalid;
            // The end is clamped to the last byte: for size 100, "90-200" gives length 10 and
            // "10-19" gives length 10.
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// Closes the descriptor on every return path of serveContent; copying is deleted so it is never
// closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads up to `n` bytes at `offset`; fewer only at the end of the file or on an error.
std::string readAt(int fd, int64_t offset, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    // pread takes an explicit offset and leaves the file position alone. EINTR is retried; end of
    // file or any other error ends the read short.
    ssize_t k = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  buf.resize(got);
  return buf;
}

// ENOENT and ENOTDIR map to 404, EACCES and EPERM to 403, and anything else to 500.
void writeStatusError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) return HTTPError(w, "404 page not found", 404);
  if (err == EACCES || err == EPERM) return HTTPError(w, "403 Forbidden", 403);
  HTTPError(w, "500 Internal Server Error", 500);
}

// A redirect relative to the current URL, keeping the query.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.raw_query.empty()) {
    location += '?';
    location += r.raw_query;
  }
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Drops entity headers a handler may already have set, so the 304 carries none of them.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// If-Modified-Since: true when the client's copy is current. Compared to the second, as the
// header carries no more.
bool notModifiedSince(const Request& r, time_t mtime) {
  // An mtime of zero or less means the time is unknown, and the check never claims not-modified
  // then.
  if (!isGetOrHead(r) || mtime <= 0) return false;
  std::string_view ims = r.headers.Get("If-Modified-Since");
  if (ims.empty()) return false;
  auto t = parseHTTPTime(ims);
  // The client's date must be at or after mtime: mtime 1000 with If-Modified-Since at 1000 gives
  // true.
  return t && mtime <= *t;
}

struct Found {
  std::string path;
  struct stat st {};
};

// Checks the conditional headers; true when an answer (304 or 412) has been written. Leaves in
// `range` the Range header to honour (empty when If-Range says the client's copy is stale).
bool checkPreconditions(ResponseWriter& w, const Request& r, time_t mtime, std::string& range) {
  // No entity tags are produced, so If-Match can only hold for "*".
  if (std::string_view im = r.headers.Get("If-Match"); !im.empty()) {
    // Any tag other than "*" fails, since no entity tag is ever produced.
    if (TrimOWS(im) != "*") {
      w.WriteHeader(412);
      return true;
    }
  } else if (std::string_view ius = r.headers.Get("If-Unmodified-Since"); !ius.empty()) {
    auto t = parseHTTPTime(ius);
    // An unparseable date is ignored rather than failing the request.
    if (t && mtime > *t) {
      w.WriteHeader(412);
      return true;
    }
  }
  if (std::string_view inm = r.headers.Get("If-None-Match"); !inm.empty()) {
    // Only "*" can match; any other tag means "changed", and If-Modified-Since is then ignored.
    if (TrimOWS(inm) == "*") {
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    }
  } else if (notModifiedSince(r, mtime)) {
    writeNotModified(w);
    return true;
  }
  // If-Range is honoured only as a date exactly equal to mtime. An entity tag, an unparseable
  // value or an unknown mtime clears the range, so the whole file is sent.
  range = std::string(r.headers.Get("Range"));
  if (!range.empty() && isGetOrHead(r)) {
    if (std::string_view ir = r.headers.Get("If-Range"); !ir.empty()) {
      auto t = parseHTTPTime(ir);
      if (!t || mtime <= 0 || *t != mtime) range.clear();
    }
  }
  return false;
}

void serveContent(ResponseWriter& w, const Request& r, const Found& f) {
  // Opened before any header is written, so a file that vanished after stat still gets an
  // errno-based error page.
  Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return writeStatusError(w, errno);
  auto size = static_cast<int64_t>(f.st.st_size);
  time_t mtime = f.st.st_mtim.tv_sec;

  Headers& h = w.Header();
  // Set before the precondition checks, so 304 answers also carry Last-Modified.
  if (mtime > 0)
    h.Set("Last-Modified", FormatHTTPDate(std::chrono::system_clock::from_time_t(mtime)));
  std::string range;
  if (checkPreconditions(w, r, mtime, range)) return;

  // A Content-Type set by the handler is kept.
  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(f.path);
    // Sniffing costs one extra 512-byte read of the file's start.
    if (type.empty()) type = detectContentType(readAt(fd.fd, 0, 512));
    h.Set("Content-Type", type);
  }

  int code = 200;
  int64_t offset = 0;
  int64_t length = size;
  if (!range.empty()) {
    std::vector<ByteRange> ranges;
    RangeResult parsed = parseRange(range, size, ranges);
    // Both kInvalid and kNoOverlap give 416; only no-overlap also reports the full size in
    // Content-Range.
    if (parsed != RangeResult::kOk) {
      if (parsed == RangeResult::kNoOverlap)
        h.Set("Content-Range", "bytes */" + std::to_string(size));
      HTTPError(
          w,
          parsed == RangeResult::kNoOverlap ? "invalid range: failed to overlap" : "invalid range",
          416);
      return;
    }
    int64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    // Several ranges are answered with the whole file, as is a set larger than the file.
    if (ranges.size() == 1 && total <= size) {
      code = 206;
      offset = ranges[0].start;
      length = ranges[0].length;
      // For size 100 and range "80-", this gives "bytes 80-99/100".
      h.Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                 std::to_string(offset + length - 1) + "/" + std::to_string(size));
    }
  }
  h.Set("Accept-Ranges", "bytes");
  // Left out when a Content-Encoding is set, because the length here is that of the unencoded
  // file.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(code);
  // HEAD gets the same headers and lengths as GET, but no body.
  if (r.method == "HEAD") return;

  constexpr size_t kChunk = 64 * 1024;
  while (length > 0) {
    std::string chunk =
        readAt(fd.fd, offset, static_cast<size_t>(std::min<int64_t>(length, kChunk)));
    if (chunk.empty()) break;  // the file shrank underneath us; the length already went out
    w.Write(chunk);
    offset += static_cast<int64_t>(chunk.size());
    length -= static_cast<int64_t>(chunk.size());
  }
}

// A folder: its index.html when there is one. Folders are never listed: what the served tree
// holds is not for browsing.
void serveFound(ResponseWriter& w, const Request& r, const Found& f,
                const std::optional<Found>& index) {
  // Folders never reach serveContent themselves; only their index file does.
  if (!S_ISDIR(f.st.st_mode)) return serveContent(w, r, f);
  if (index) return serveContent(w, r, *index);
  HTTPError(w, "404 page not found", 404);
}

// Missing files and folders both give nullopt.
std::optional<Found> statFile(std::string path) {
  Found f;
  f.path = std::move(path);
  if (::stat(f.path.c_str(), &f.st) != 0 || S_ISDIR(f.st.st_mode)) return std::nullopt;
  return f;
}

std::string realPath(const std::string& path, int& err) {
  // realpath returns a malloc'd buffer, which unique_ptr hands to std::free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    err = errno;
    return {};
  }
  err = 0;
  return real.get();
}

// The last element of a slash-separated path, ignoring trailing slashes.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Splits on both '/' and '\'; "/a/../b" is true and "/a..b" is false. The loop runs to i == size
// so the final segment is tested too.
bool hasDotDotSegment(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) { return detectContentType(data); }

std::string_view TypeByExtension(std::string_view name) {
  // Only the last element is searched, so a dot in a folder name does not count: "/v1.2/readme"
  // has no type. The extension starts at the last dot, so "a.tar.gz" gives ".gz".
  name = baseName(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  for (const auto& t : kTypes) {
    if (EqualFold(t.ext, ext)) return t.type;
  }
  return {};
}

FileServer::FileServer(std::string root) : root_(std::move(root)) {}

namespace {

// Resolves `name` below `root`: 0 and `out` filled, or an errno value (ENOENT for anything
// refused).
int resolveIn(const std::string& root, std::string_view name, Found& out) {
  // NUL and backslash are refused before the filesystem is touched.
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return ENOENT;
  }
  int err = 0;
  // The root is resolved on every call, so a symlinked root is followed at request time.
  std::string real_root = realPath(root, err);
  if (err != 0) return err;
  std::string cleaned = CleanPath(name);
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // realpath follows symlinks, so the containment test below sees the real target: a link inside
  // the root that points outside it gives ENOENT.
  std::string real = realPath(real_root + cleaned, err);
  if (err != 0) return err;
  // The separator check keeps prefixes on a path boundary: root "/srv/www" admits "/srv/www/a" but
  // not "/srv/wwwx". A root that already ends in '/', as "/" does, needs no such check.
  bool inside = real == real_root || (hasPrefix(real, real_root) &&
                                      (real_root.back() == '/' || real[real_root.size()] == '/'));
  if (!inside) return ENOENT;
  if (::stat(real.c_str(), &out.st) != 0) return errno;
  out.path = std::move(real);
  return 0;
}

}  // namespace

// Every failure, whatever its errno, becomes nullopt.
std::optional<FileServer::Resolved> FileServer::Resolve(std::string_view name) const {
  Found f;
  if (resolveIn(root_, name, f) != 0) return std::nullopt;
  return Resolved{std::move(f.path), S_ISDIR(f.st.st_mode)};
}

void FileServer::Serve(ResponseWriter& w, const Request& r, std::string_view name) const {
  std::string upath;
  upath.reserve(name.size() + 1);
  if (name.empty() || name.front() != '/') upath.push_back('/');
  upath.append(name);
  constexpr std::string_view kIndex = "/index.html";
  // Any path ending in "/index.html" is redirected to its folder, so an index page has one URL.
  if (upath.size() >= kIndex.size() && upath.substr(upath.size() - kIndex.size()) == kIndex) {
    return localRedirect(w, r, "./");
  }
  Found f;
  if (int err = resolveIn(root_, upath, f); err != 0) return writeStatusError(w, err);
  bool is_dir = S_ISDIR(f.st.st_mode);
  // A folder asked for without a trailing slash is redirected to "name/", so relative links in its
  // index resolve inside it. A ':' gets "./" in front so the name is not read as a URL scheme.
  if (is_dir && upath.back() != '/') {
    std::string href = PathEscape(baseName(upath));
    if (href.find(':') != std::string::npos) href = std::string("./").append(href);
    return localRedirect(w, r, href + "/");
  }
  if (!is_dir && upath.back() == '/') {
    // A file asked for with a trailing slash is redirected to "../name".
    return localRedirect(w, r, "../" + PathEscape(baseName(upath)));
  }
  std::optional<Found> index;
  if (is_dir) {
    Found idx;
    // The index must resolve inside the root too, and must not itself be a folder.
    if (resolveIn(root_, upath + "index.html", idx) == 0 && !S_ISDIR(idx.st.st_mode)) {
      index = std::move(idx);
    }
  }
  serveFound(w, r, f, index);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& file) {
  // Only the request path is checked for ".." segments; the file argument is used as given.
  if (hasDotDotSegment(r.path)) return HTTPError(w, "invalid URL path", 400);
  Found f;
  f.path = file;
  if (::stat(file.c_str(), &f.st) != 0) return writeStatusError(w, errno);
  std::optional<Found> index;
  if (S_ISDIR(f.st.st_mode)) {
    // A folder needs a trailing slash in the request path, as in Serve, before its index is
    // served.
    if (r.path.empty() || r.path.back() != '/') return localRedirect(w, r, "./");
    index = statFile(file + "/index.html");
  }
  serveFound(w, r, f, index);
}

Handle StaticFilesHandler(std::string dir) {
  // The FileServer is captured by value and serves the route's "filepath" parameter.
  return [fs = FileServer(std::move(dir))](ResponseWriter& w, Request& r, const Params& params) {
    fs.Serve(w, r, ParamByName(params, "filepath"));
  };
}

Handle SinglePageFallbackHandler(std::string dir) {
  return [fs = FileServer(std::move(dir))](ResponseWriter& w, Request& r, const Params&) {
    // An existing path that is not a folder goes to the FileServer's call operator.
    if (auto found = fs.Resolve(r.path); found && !found->is_dir) return fs(w, r);
    // A path with no dot, such as "/settings/profile", is taken as a client route and answered
    // with app.html. A path with a dot that was not found, such as "/missing.js", gets NotFound.
    if (r.path.find('.') == std::string::npos) {
      // The console's entry page, whatever the method: the console routes on the client.
      auto entry = fs.Resolve("/app.html");
      if (!entry || entry->is_dir) return NotFound(w, r);
      return ServeFile(w, r, entry->path);
    }
    NotFound(w, r);
  };
}

}  // namespace velmo::server
