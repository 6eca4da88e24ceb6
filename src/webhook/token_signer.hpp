// Delivery signatures made with the process's webhook signing key.
#pragma once

#include <string>
#include <string_view>

#include "token/signer.hpp"
#include "webhook/service.hpp"

namespace velmo::webhook {

// The webhook Signer over a token signer: its key id is the key's thumbprint, as published in
// the key set. Safe for concurrent use; `signer` must outlive it.
class tokenSigner final : public Signer {
 public:
  explicit tokenSigner(const token::Signer& signer) : signer_(signer) {}
  std::string KeyID() const override { return signer_.KeyID(); }
  Result<std::string> Sign(std::string_view body) const override { return signer_.Sign(body); }

 private:
  const token::Signer& signer_;
};

}  // namespace velmo::webhook
