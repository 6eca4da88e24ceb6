// Delivery signatures made with the webhook signing key ring.
#pragma once

#include <string>
#include <string_view>

#include "token/key_ring.hpp"
#include "webhook/service.hpp"

namespace velmo::webhook {

// The webhook Signer over a key ring's current key: its key id is the key's thumbprint, as
// published in the key set. Safe for concurrent use; `ring` must outlive it.
class tokenSigner final : public Signer {
 public:
  explicit tokenSigner(const token::KeyRing& ring) : ring_(ring) {}
  std::string KeyID() const override { return ring_.Current().KeyID(); }
  Result<std::string> Sign(std::string_view body) const override { return ring_.Sign(body); }

 private:
  const token::KeyRing& ring_;
};

}  // namespace velmo::webhook
