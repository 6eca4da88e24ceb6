// Structured JSON logging. Every line is one JSON object on standard error:
//   {"level":..., <logger fields>, <line fields>, "time":..., "message":...}
// Code serving a request logs through FromContext(ctx), so each line carries the request's id
// and fields; background work logs through Process().
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::logs {

// One named value on a log line. Values are written as JSON in the order the value holds them:
// pass maps as std::map or nlohmann::json (sorted keys), records as ordered_json in field order.
// An unordered map would come out in hash order.
struct Field {
  std::string_view key;
  nlohmann::ordered_json value;
};

// The field `error` holding the failure's text.
Field Err(const Status& status);

// A logger with its own fields. Cheap to copy; safe for concurrent use.
class Logger {
 public:
  Logger() = default;

  // A logger with this logger's fields followed by `key`.
  Logger With(std::string_view key, const nlohmann::ordered_json& value) const;
  // A logger with this logger's fields followed by `fields`, in order.
  Logger With(std::initializer_list<Field> fields) const;
  // A logger with this logger's fields followed by `encoded`: `,"key":value` pairs already
  // written as JSON (json::AppendString, json::Append). For the request logger, which builds
  // its fields for every request.
  Logger WithEncoded(std::string encoded) const;

  void Debug(std::string_view message, std::initializer_list<Field> fields = {}) const;
  void Info(std::string_view message, std::initializer_list<Field> fields = {}) const;
  void Warn(std::string_view message, std::initializer_list<Field> fields = {}) const;
  void Error(std::string_view message, std::initializer_list<Field> fields = {}) const;

 private:
  void write(std::string_view level, std::string_view message,
             std::initializer_list<Field> fields) const;
  // The logger's fields, already encoded as `,"key":value` pairs.
  std::shared_ptr<const std::string> prefix_;
};

// The process logger every background task uses.
const Logger& Process();

// Where lines go: standard error unless replaced (tests capture lines here). Each call receives
// one whole line with its trailing line break. Not safe to change while other threads log.
using Sink = std::function<void(std::string_view line)>;
// `flush`, when given, writes out whatever the sink holds back (see FlushSink).
void SetSink(Sink sink, std::function<void()> flush = {});
// Restores standard error.
void ResetSink();
// Writes out the lines the sink holds back, for a process about to end without running
// destructors (std::_Exit). Safe to call from any thread.
void FlushSink();
// Writes `text` to standard error in as few write(2) calls as it takes, so that a line written
// whole never interleaves with another. The default sink.
void WriteStderr(std::string_view text);

Context WithLogger(const Context& ctx, Logger logger);
// The logger stored in ctx; a copy of the process logger when there is none.
Logger FromContext(const Context& ctx);

Context WithRequestId(const Context& ctx, std::string id);
// The id stored in ctx; a new random UUID on every call when there is none (not stored).
std::string RequestIdFromContext(const Context& ctx);

}  // namespace velmo::logs
