/*
 * Reads one configuration file into memory, picks a parser by the lower-cased extension, and turns
 * YAML, JSON, TOML or EDN into an nlohmann::json tree; a dotenv file instead writes its pairs into
 * the process environment and passes no tree. Fields collects one record per setting through Text,
 * Int, Value and nested Section calls: a key path from the root, a setter closure that parses text
 * into the caller's variable, and a zero test. apply walks each path in the tree, feeds the value
 * to the setter as text, then lets set environment variables override and fills fallbacks. The
 * closures hold references to the caller's variables, so those must outlive apply.
 */
#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "servicekit/config/dotenv.hpp"
#include "servicekit/config/edn.hpp"
#include "servicekit/config/integer.hpp"
#include "servicekit/config/reader.hpp"

namespace velmo::config {
namespace {

using nlohmann::json;

// Bounds on what a structured file may expand to: YAML aliases can make a small text stand
// for an enormous tree.
constexpr int kMaxDepth = 64;
// Counted over every node visited, with an aliased subtree counted each time it is expanded: five
// levels of ten-fold aliases reach 11, 111, 1111, 11111 and 111111 nodes, so the last level alone
// exceeds this bound.
constexpr size_t kMaxNodes = 100000;

Status parseError(std::string_view message) {
  return Status::Message("config file parsing error: " + std::string(message));
}

// strerror texts start with a capital ("No such file or directory"); this gives "no such file or
// directory" in error messages. Only an ASCII first letter changes.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reads in 16 KiB chunks until read returns 0, retrying on EINTR. errno is saved before close so
// close cannot change the reported reason. A directory opens with O_RDONLY but its read fails,
// giving "read <path>: is a directory".
Result<std::string> readFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Message("open " + p + ": " + lowerFirst(std::strerror(errno)));
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Status::Message("read " + p + ": " + lowerFirst(std::strerror(err)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// "failed_logins_limit", "FailedLoginsLimit" and "failed-logins-limit" all become
// "failedloginslimit". Only ASCII letters are lowered.
std::string normalizeKey(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// A JSON object member by its declared key (exact) or, when none is declared, by the field
// name with case, "_" and "-" ignored. Sets `found_key` to the key as written in the file.
const json* member(const json& object, const std::string& key, const std::string& name,
                   std::string& found_key) {
  // A declared key is matched exactly and case-sensitively, with no fallback to name matching.
  if (!key.empty()) {
    const auto it = object.find(key);
    if (it == object.end()) return nullptr;
    found_key = key;
    return &*it;
  }
  const std::string wanted = normalizeKey(name);
  // When two members normalize alike, the first one in the object's iteration order is taken.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (normalizeKey(it.key()) == wanted) {
      found_key = it.key();
      return &*it;
    }
  }
  return nullptr;
}

// ---- YAML ----

Status yamlToJson(const YAML::Node& node, json& out, int depth, size_t& nodes) {
  // `nodes` is shared by reference across the whole recursion, so the bound covers the full
  // expanded document, not one branch.
  if (++nodes > kMaxNodes) return parseError("document too large");
  if (depth > kMaxDepth) return parseError("document nested too deeply");
  switch (node.Type()) {
    // An undefined node is treated like a null one.
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = nullptr;
      return OkStatus();
    case YAML::NodeType::Scalar:
      // YAML scalars stay text; each setting parses its own type.
      out = node.Scalar();
      return OkStatus();
    case YAML::NodeType::Sequence: {
      out = json::array();
      for (const auto& item : node) {
        json v;
        VELMO_RETURN_IF_ERROR(yamlToJson(item, v, depth + 1, nodes));
        out.push_back(std::move(v));
      }
      return OkStatus();
    }
    case YAML::NodeType::Map: {
      out = json::object();
      for (const auto& kv : node) {
        // JSON keys are strings, so a sequence or map used as a key is refused.
        if (!kv.first.IsScalar()) return parseError("map keys must be scalars");
        json v;
        VELMO_RETURN_IF_ERROR(yamlToJson(kv.second, v, depth + 1, nodes));
        // If a map repeats a key, the later value replaces the earlier one.
        out[kv.first.Scalar()] = std::move(v);
      }
      return OkStatus();
    }
  }
  return OkStatus();
}

Result<json> parseYaml(const std::string& text) {
  // yaml-cpp reports failures by throwing; nothing of it escapes this function.
  try {
    // An empty text loads as a null node, which becomes JSON null and apply reads as a file
    // without settings.
    const YAML::Node root = YAML::Load(text);
    json out;
    size_t nodes = 0;
    VELMO_RETURN_IF_ERROR(yamlToJson(root, out, 0, nodes));
    return out;
  } catch (const YAML::Exception& e) {
    return parseError(e.what());
  } catch (const std::exception& e) {
    // Any other standard exception also becomes a parse error, so none leaves this function.
    return parseError(e.what());
  }
}

// ---- JSON ----

// Builds the tree like nlohmann's own DOM parser but keeps the parse error's text instead of
// throwing it.
class jsonBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // The false turns off exceptions in the base parser, so a syntax error reaches parse_error
  // below.
  explicit jsonBuilder(json& tree) : json_sax_dom_parser(tree, false) {}
  // Hides the base's parse_error rather than overriding it: sax_parse is a template over the
  // handler type, so with a jsonBuilder pointer it calls this one. Returning false stops the
  // parse.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto close = error_.find("] ");
        error_.rfind("[json.", 0) == 0 && close != std::string::npos)
      error_.erase(0, close + 2);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

Result<json> parseJson(const std::string& text) {
  json root;
  jsonBuilder builder(root);
  // The final true asks for a strict parse, so content after the top-level value is an error.
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
  // Both the return value and the recorded text are checked; "invalid JSON" covers a failed parse
  // that left no message.
  if (!ok || !builder.error().empty()) {
    return parseError(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return root;
}

// ---- TOML ----

Status tomlToJson(const toml::node& node, json& out, int depth) {
  // Only depth is bounded here; TOML has no aliases that could multiply nodes.
  if (depth > kMaxDepth) return parseError("document nested too deeply");
  switch (node.type()) {
    case toml::node_type::table: {
      out = json::object();
      for (auto&& [key, value] : *node.as_table()) {
        json v;
        VELMO_RETURN_IF_ERROR(tomlToJson(value, v, depth + 1));
        out[std::string(key.str())] = std::move(v);
      }
      return OkStatus();
    }
    case toml::node_type::array: {
      out = json::array();
      for (const auto& item : *node.as_array()) {
        json v;
        VELMO_RETURN_IF_ERROR(tomlToJson(item, v, depth + 1));
        out.push_back(std::move(v));
      }
      return OkStatus();
    }
    case toml::node_type::string:
      out = node.as_string()->get();
      return OkStatus();
    case toml::node_type::integer:
      // TOML integers stay JSON integers; apply later dumps them as decimal text, so port = 8080
      // reaches the setter as "8080". Floats stay floats and apply refuses them.
      out = node.as_integer()->get();
      return OkStatus();
    case toml::node_type::floating_point:
      out = node.as_floating_point()->get();
      return OkStatus();
    case toml::node_type::boolean:
      out = node.as_boolean()->get();
      return OkStatus();
    default: {
      // Dates and times: kept as their TOML text.
      std::ostringstream s;
      node.visit([&s](const auto& v) { s << v; });
      out = s.str();
      return OkStatus();
    }
  }
}

Result<json> parseToml(const std::string& text, std::string_view path) {
  // toml++ is built with exceptions here; they stop at this function.
  try {
    // Passing the path lets toml++ tie its source positions to the file.
    const toml::table table = toml::parse(text, path);
    json out;
    VELMO_RETURN_IF_ERROR(tomlToJson(table, out, 0));
    return out;
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return parseError(std::string(e.description()) + " (line " + std::to_string(begin.line) +
                      ", column " + std::to_string(begin.column) + ")");
  } catch (const std::exception& e) {
    return parseError(e.what());
  }
}

// ---- dotenv ----

Status loadDotenv(const std::string& text) {
  // The whole text is parsed before any variable is set, so a parse error leaves the environment
  // untouched.
  auto vars = ParseDotenv(text);
  if (!vars.ok()) return parseError(vars.status().message());
  // The environment cannot hold a NUL byte; refuse rather than cut a value short.
  for (const auto& v : *vars) {
    // Every value is checked before the first setenv, so a refused NUL also changes nothing.
    if (v.value.find('\0') != std::string::npos) {
      return parseError("value of " + v.name + " holds a NUL byte");
    }
  }
  for (const auto& v : *vars) {
    // Overwrite is on, so the file's value replaces one already in the environment. A failure part
    // way leaves the earlier variables set.
    if (::setenv(v.name.c_str(), v.value.c_str(), 1) != 0) {
      return Status::Message("setenv " + v.name + ": " + lowerFirst(std::strerror(errno)));
    }
  }
  return OkStatus();
}

}  // namespace

// Text settings take a file value only as a string; a number in the file is refused for them.
void Fields::Text(std::string_view name, std::string& dst, Tag tag) {
  add(
      name, tag,
      [&dst](std::string_view text) {
        dst.assign(text);
        return OkStatus();
      },
      [&dst] { return dst.empty(); }, fileValue::kText);
}

// Text from the file, the environment or the fallback all go through ParseInt, which takes
// "0x1f90" but refuses "0587" and "". A file integer arrives as its decimal text.
void Fields::Int(std::string_view name, std::int64_t& dst, Tag tag) {
  add(
      name, tag,
      [&dst](std::string_view text) -> Status {
        VELMO_ASSIGN_OR_RETURN(dst, ParseInt(text));
        return OkStatus();
      },
      [&dst] { return dst == 0; }, fileValue::kInteger);
}

// Pushes this section's (key, name) so every field that `body` declares copies it into its path;
// popping afterwards keeps later siblings outside the section.
void Fields::Section(std::string_view name, std::string_view key,
                     const std::function<void(Fields&)>& body) {
  prefix_.emplace_back(std::string(key), std::string(name));
  body(*this);
  prefix_.pop_back();
}

void Fields::add(std::string_view name, Tag tag, std::function<Status(std::string_view)> set,
                 std::function<bool()> is_zero, fileValue kind) {
  // The path is copied from the prefix at declaration time, then this field's own pair is
  // appended: Port inside Http gets [("http","Http"), ("port","Port")].
  field f{std::string(name), tag, prefix_, std::move(set), std::move(is_zero), kind};
  f.path.emplace_back(std::string(tag.key), std::string(name));
  fields_.push_back(std::move(f));
}

// The file pass runs completely before the environment pass, so an environment value always lands
// after the file's.
Status Fields::apply(const json* file) {
  // Which settings the file gave, for those whose zero from the file is their value.
  std::vector<bool> from_file(fields_.size(), false);
  // An empty YAML document is null: a file without settings.
  if (file != nullptr && !file->is_null()) {
    for (size_t index = 0; index < fields_.size(); ++index) {
      field& f = fields_[index];
      const json* node = file;
      std::string where;
      // A level that is missing ends the walk with node null, and the setting counts as not given.
      // `where` collects the keys as written in the file, e.g. "http.port", for error texts.
      for (size_t i = 0; node != nullptr && i < f.path.size(); ++i) {
        // A non-map on the way is an error, not absence: "http: 5" fails with "http: expected a
        // map", and a top-level sequence fails with "top level: expected a map".
        if (!node->is_object()) {
          return parseError((where.empty() ? std::string("top level") : where) +
                            ": expected a map");
        }
        std::string found;
        node = member(*node, f.path[i].first, f.path[i].second, found);
        if (!where.empty()) where += '.';
        where += found;
      }
      // Absent or null leaves from_file false, so the fallback can still apply.
      if (node == nullptr || node->is_null()) continue;
      std::string text;
      if (node->is_string()) {
        text = node->get<std::string>();  // YAML gives every scalar as text
      } else if (node->is_number_integer() && f.kind != fileValue::kText) {
        // Gives decimal text; an unsigned value such as 18446744073709551615 is passed on and
        // refused by ParseInt as out of range.
        text = node->dump();
      } else {
        return parseError(where + (f.kind == fileValue::kText ? ": expected text"
                                   : f.kind == fileValue::kInteger
                                       ? ": expected an integer"
                                       : ": expected text or an integer"));
      }
      if (Status st = f.set(text); !st.ok()) return parseError(where + ": " + st.text());
      // Set even when the file gave 0 or "", so file_zero_is_value can tell a given zero from an
      // absent one.
      from_file[index] = true;
    }
  }

  for (size_t index = 0; index < fields_.size(); ++index) {
    field& f = fields_[index];
    // A variable set to empty text yields "" rather than null, so it counts as set and replaces
    // the file's value. The name is copied to get a NUL-terminated string.
    const char* value = f.tag.env.empty() ? nullptr : std::getenv(std::string(f.tag.env).c_str());
    const bool kept_zero = from_file[index] && f.tag.file_zero_is_value;
    Status st;
    if (value != nullptr) {
      st = f.set(value);
    } else if (f.tag.fallback.has_value() && f.is_zero() && !kept_zero) {
      st = f.set(*f.tag.fallback);
    }
    if (!st.ok()) {
      // The message names the variable even when the failing text came from the fallback or was
      // never set, as for a missing Port.
      return Status::Message("parsing field " + f.name + " env " + std::string(f.tag.env) + ": " +
                             st.text());
    }
  }
  return OkStatus();
}

// Only the final path element is searched, from its end: "dir.d/config" gives "", ".env" gives
// ".env", "app." gives ".". Only ASCII letters are lowered.
std::string Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

Status Read(std::string_view path, Fields& fields) {
  VELMO_ASSIGN_OR_RETURN(const std::string text, readFile(path));
  const std::string ext = Extension(path);
  // Starts as an empty tree; each format branch below replaces it.
  Result<json> tree = json();
  if (ext == ".env") {
    // Dotenv fills the environment first, then apply runs with no tree, so settings come only from
    // variables and fallbacks.
    VELMO_RETURN_IF_ERROR(loadDotenv(text));
    return fields.apply(nullptr);
  } else if (ext == ".yaml" || ext == ".yml") {
    tree = parseYaml(text);
  } else if (ext == ".json") {
    tree = parseJson(text);
  } else if (ext == ".toml") {
    tree = parseToml(text, path);
  } else if (ext == ".edn") {
    // EDN errors are wrapped with the parse-error prefix here; the other parsers add it
    // themselves.
    tree = ParseEdn(text);
    if (!tree.ok()) return parseError(tree.status().message());
  } else {
    return Status::Message("file format '" + ext + "' doesn't supported by the parser");
  }
  if (!tree.ok()) return tree.status();
  return fields.apply(&*tree);
}

}  // namespace velmo::config
