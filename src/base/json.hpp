// The JSON writer every answer and log line goes through: compact output; "<", ">" and "&"
// escaped as \u003c, \u003e and \u0026 inside strings; control characters escaped; invalid UTF-8
// replaced by U+FFFD rather than passed on. Object members come out in the order the value holds
// them, so build records with ordered_json in field order and maps with json (sorted keys).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmo::json {

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

// Appends the compact encoding of `v` (no trailing line break).
void Append(std::string& out, const nlohmann::ordered_json& v);
void Append(std::string& out, const nlohmann::json& v);

// The compact encoding of `v` (no trailing line break).
std::string Encode(const nlohmann::ordered_json& v);
std::string Encode(const nlohmann::json& v);

// Parses `text`; nullopt-like failure reported through ok=false (never throws).
// Duplicate keys keep the last value, as most decoders do.
bool Parse(std::string_view text, nlohmann::json& out);
bool Parse(std::string_view text, nlohmann::ordered_json& out);

}  // namespace velmo::json
