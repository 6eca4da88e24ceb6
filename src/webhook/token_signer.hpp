// Delivery signatures made with the webhook signing key ring.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "token/key_ring.hpp"
#include "webhook/service.hpp"

namespace velmo::webhook {

// The webhook Signer over a key ring's current key: its key id is the key's thumbprint, as
// published in the key set. Safe for concurrent use; `ring` must outlive it.
class tokenSigner final : public Signer {
 public:
  explicit tokenSigner(const token::KeyRing& ring) : ring_(ring) {}
  Result<Signature> Sign(std::string_view body) const override {
    // One key for both: the ring may change its current key between two reads of it.
    const token::Signer key = ring_.Current();
    VELMO_ASSIGN_OR_RETURN(std::string value, key.Sign(body));
    return Signature{key.KeyID(), std::move(value)};
  }

 private:
  const token::KeyRing& ring_;
};

}  // namespace velmo::webhook
