// libFuzzer entry for the duration parser: operator input from the environment and files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "servicekit/config/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = velmo::config::ParseDuration(text);
  // Only an empty-looking "0" or a text with a digit can be a duration.
  if (d.ok() && text.find_first_of("0123456789") == std::string_view::npos) std::abort();
  return 0;
}
