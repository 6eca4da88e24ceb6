/*
 * Builds each log line as JSON by string concatenation. A Logger holds its fields already encoded
 * in a shared prefix string. write joins the level, that prefix, the call's fields, the local time
 * and the message, then hands the finished line to the current sink in one call. The sink and its
 * flush live in function-local statics, with direct writes to standard error as the default. The
 * context helpers store and fetch a Logger and a request id under keys private to this file.
 */
#include "servicekit/logs/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace velmo::logs {
namespace {

inline constexpr ContextKey kLoggerKey{"logs.logger"};
inline constexpr ContextKey kRequestIdKey{"logs.request_id"};

}  // namespace

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A partial write advances and retries, and EINTR retries. Any other error drops the rest of
    // the text silently.
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

Sink& sink() {
  // A function-local static is initialised on first use, so logging works even during other static
  // initialisation.
  static Sink s = WriteStderr;
  return s;
}

std::function<void()>& sinkFlush() {
  static std::function<void()> f;
  return f;
}

void appendField(std::string& out, std::string_view key, const nlohmann::ordered_json& value) {
  out += ',';
  json::AppendString(out, key);
  out += ':';
  json::Append(out, value);
}

}  // namespace

Field Err(const Status& status) { return Field{"error", status.text()}; }

Logger Logger::With(std::string_view key, const nlohmann::ordered_json& value) const {
  return With({Field{key, value}});
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  // The parent's prefix is copied into a new string, so loggers sharing the old prefix never see
  // the added fields.
  auto next = std::make_shared<std::string>(prefix_ ? *prefix_ : std::string());
  for (const auto& f : fields) appendField(*next, f.key, f.value);
  Logger l;
  l.prefix_ = std::move(next);
  return l;
}

Logger Logger::WithEncoded(std::string encoded) const {
  Logger l;
  // The parent's fields are inserted in front, so they come before the encoded ones.
  if (prefix_) encoded.insert(0, *prefix_);
  l.prefix_ = std::make_shared<const std::string>(std::move(encoded));
  return l;
}

void Logger::write(std::string_view level, std::string_view message,
                   std::initializer_list<Field> fields) const {
  std::string line;
  // The 160 spare bytes cover the level, time and message keys and a typical set of line fields.
  line.reserve(160 + (prefix_ ? prefix_->size() : 0) + message.size());
  line += "{\"level\":";
  json::AppendString(line, level);
  // The prefix starts with its own comma, so it can follow the level directly.
  if (prefix_) line += *prefix_;
  for (const auto& f : fields) appendField(line, f.key, f.value);
  line += ",\"time\":";
  json::AppendString(line, FormatRFC3339Local(std::chrono::system_clock::now()));
  line += ",\"message\":";
  json::AppendString(line, message);
  line += "}\n";
  sink()(line);
}

void Logger::Debug(std::string_view message, std::initializer_list<Field> fields) const {
  write("debug", message, fields);
}
void Logger::Info(std::string_view message, std::initializer_list<Field> fields) const {
  write("info", message, fields);
}
void Logger::Warn(std::string_view message, std::initializer_list<Field> fields) const {
  write("warn", message, fields);
}
void Logger::Error(std::string_view message, std::initializer_list<Field> fields) const {
  write("error", message, fields);
}

const Logger& Process() {
  // A default Logger has no prefix, so process lines carry only the level, time and message.
  static const Logger logger;
  return logger;
}

void SetSink(Sink s, std::function<void()> flush) {
  sink() = std::move(s);
  sinkFlush() = std::move(flush);
}
// Passing no flush clears the previous one, so FlushSink then does nothing.
void ResetSink() { SetSink(WriteStderr); }
void FlushSink() {
  if (sinkFlush()) sinkFlush()();
}

Context WithLogger(const Context& ctx, Logger logger) {
  return ctx.WithValue(kLoggerKey, std::move(logger));
}

Logger FromContext(const Context& ctx) {
  if (const auto* l = ctx.Value<Logger>(kLoggerKey)) return *l;
  return Process();
}

Context WithRequestId(const Context& ctx, std::string id) {
  return ctx.WithValue(kRequestIdKey, std::move(id));
}

std::string RequestIdFromContext(const Context& ctx) {
  if (const auto* id = ctx.Value<std::string>(kRequestIdKey)) return *id;
  // The fresh id is not stored, so each call without a stored id returns a different one.
  return NewPublicUUID();
}

}  // namespace velmo::logs
