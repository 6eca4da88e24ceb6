// libFuzzer entry for the dotenv parser (and the integer parser and quoting it relies on).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "servicekit/config/dotenv.hpp"
#include "servicekit/config/integer.hpp"
#include "servicekit/config/quote.hpp"

namespace {

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vars = velmo::config::ParseDotenv(text);
  if (vars.ok()) {
    for (const auto& v : *vars) {
      // Only well-formed names may ever reach setenv.
      if (!validName(v.name)) std::abort();
    }
  }
  const std::string quoted = velmo::config::Quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  auto n = velmo::config::ParseInt(text.substr(0, 64));
  (void)n;
  return 0;
}
