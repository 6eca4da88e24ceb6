// Reading the process configuration: one file plus the environment, once, at start.
//
// A program declares each setting once, with its environment variable, its default text and
// its key in a structured file, and the reader fills them all:
//
//   config::Fields fields;
//   fields.Section("Http", "http", [&](config::Fields& http) {
//     http.Int("Port", cfg.http.port, {.env = "SERVICE_PORT", .fallback = "", .key = "port"});
//   });
//   Status st = config::Read(path, fields);
//
// The file's format comes from its extension: ".env" (dotenv: every pair is written into the
// process environment, so the file wins over the environment), ".yaml"/".yml", ".json", ".toml"
// and ".edn" (these fill the settings from the file's keys). Then, setting by setting in
// declaration order: a variable that is set (even to empty text) replaces the file's value;
// otherwise a setting still at its zero value (empty text, 0) takes its default, unless the
// file gave that zero and the setting's tag keeps it (Tag::file_zero_is_value); otherwise the
// file's value stays.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "servicekit/config/duration.hpp"
#include "servicekit/config/integer.hpp"

namespace velmo::config {

// Where a setting comes from.
struct Tag {
  // The environment variable; empty for none.
  std::string_view env = {};
  // The default text, parsed like the variable's text; nullopt for none. An empty default
  // differs from none: for an integer it makes the setting required (empty text does not parse).
  std::optional<std::string_view> fallback = std::nullopt;
  // The key in a structured file. Empty: the field name, matched ignoring case, "_" and "-"
  // (so "BaseURL" is found as base_url, baseurl, base-url or BaseURL).
  std::string_view key = {};
  // A 0 or empty text that the structured file gives is kept as the value instead of counting
  // as absent: for settings where zero means something other than the default.
  bool file_zero_is_value = false;
};

// The declared settings of one record. Not thread-safe; used once at start.
class Fields {
 public:
  // Text is taken unchanged.
  void Text(std::string_view name, std::string& dst, Tag tag);
  // Integers by ParseInt (integer.hpp).
  void Int(std::string_view name, std::int64_t& dst, Tag tag);
  // A type with its own text parser; T{} is its zero value. A structured file may give the
  // value as text or as an integer (passed to `parse` in decimal).
  template <typename T>
  void Value(std::string_view name, T& dst, Tag tag, Result<T> (*parse)(std::string_view)) {
    add(
        name, tag,
        [&dst, parse](std::string_view text) -> Status {
          VELMO_ASSIGN_OR_RETURN(dst, parse(text));
          return OkStatus();
        },
        [&dst] { return dst == T{}; }, fileValue::kTextOrInteger);
  }
  // Durations by ParseDuration (duration.hpp) and switches by ParseBool (integer.hpp).
  void Period(std::string_view name, Duration& dst, Tag tag) {
    Value<Duration>(name, dst, tag, ParseDuration);
  }
  void Switch(std::string_view name, bool& dst, Tag tag) { Value<bool>(name, dst, tag, ParseBool); }
  // A nested record: `body` declares its fields, found under `key` in structured files (empty:
  // derived from `name` as for Tag::key).
  void Section(std::string_view name, std::string_view key,
               const std::function<void(Fields&)>& body);

 private:
  friend Status Read(std::string_view path, Fields& fields);

  enum class fileValue { kText, kInteger, kTextOrInteger };
  struct field {
    std::string name;
    Tag tag;
    // Keys from the file's root down to the setting; an empty key means "match the name".
    std::vector<std::pair<std::string, std::string>> path;  // (key, name)
    std::function<Status(std::string_view)> set;
    std::function<bool()> is_zero;
    fileValue kind;
  };

  void add(std::string_view name, Tag tag, std::function<Status(std::string_view)> set,
           std::function<bool()> is_zero, fileValue kind);
  // Fills the settings from a parsed structured file (null: none), then from the environment.
  Status apply(const nlohmann::json* file);

  std::vector<field> fields_;
  std::vector<std::pair<std::string, std::string>> prefix_;
};

// Reads the file at `path` and then the environment into `fields`. Fails with
//   open <path>: <reason>                       (missing or unreadable file)
//   file format '<ext>' doesn't supported by the parser
//   config file parsing error: <message>        (the file does not parse, or a value in it)
//   parsing field <name> env <variable>: <message>
// A ".env" file's variables are written into the environment even if a later step fails.
Status Read(std::string_view path, Fields& fields);

// The format key of a path: the text from the last "." of the final path element, lower case
// (".ini" for "app.INI"; empty when there is none).
std::string Extension(std::string_view path);

}  // namespace velmo::config
