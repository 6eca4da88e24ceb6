// Test helper: captures every log line written while it lives, then restores standard error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "servicekit/logs/logger.hpp"

namespace velmo::logs {

class LogCapture {
 public:
  LogCapture() {
    SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { ResetSink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines, each with its line break.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every captured line, concatenated.
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }
  // The messages of the captured lines, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      out.push_back(j.is_object() ? j.value("message", "") : "<unparsable>");
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace velmo::logs
