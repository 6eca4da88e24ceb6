// libFuzzer entry for the EDN reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "servicekit/config/edn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = velmo::config::ParseEdn(text);
  // Run only returns a root that readMap has set to an object, so an accepted result of any other
  // kind is reported by aborting.
  if (tree.ok() && !tree->is_object()) std::abort();
  return 0;
}
