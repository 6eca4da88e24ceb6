// Table keys of a fixed size: the first 16 bytes of the SHA-256 of a text. A table keyed by
// them costs the same per entry whatever the clients send, and holds none of their text.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velmo {

using DigestKey = std::array<unsigned char, 16>;

// The key of `text`.
DigestKey MakeDigestKey(std::string_view text);

// For unordered containers: the key's first bytes, already uniformly spread.
struct DigestKeyHash {
  size_t operator()(const DigestKey& key) const;
};

}  // namespace velmo
