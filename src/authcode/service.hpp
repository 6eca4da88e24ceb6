// Package authcode: the short-lived, single-use authorization codes of the sign-in flow. The
// hosted sign-in issues a code bound to an app, its realm, the identity and the redirect URI;
// the app's server redeems it once at the token endpoint. Only a hash of each code is stored, so
// the database never holds a redeemable value.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "authcode/errors.hpp"
#include "authcode/store.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::authcode {

// How long an issued code can be redeemed.
inline constexpr std::chrono::seconds kCodeTTL{60};

// What a code stands for.
struct Grant {
  std::string app_id;          // the app the code was issued to
  std::string realm_id;        // the app's realm, in which the identity lives
  std::string identity_id;     // the identity that signed in
  std::string redirect_uri;    // the redirect URI of the authorize request, exactly as sent
  std::string scope;           // the granted scope, space-separated; empty: none asked for
  std::string nonce;           // the client's nonce, for its ID token; empty: none sent
  std::string code_challenge;  // the S256 PKCE challenge; empty: none sent
  TimePoint auth_time{};       // when the user signed in: the code's issue time (set by Redeem)
};

// Issuing and redeeming codes, as the sign-in pages and the token endpoint see it. Safe to call
// from many threads.
class Codes {
 public:
  virtual ~Codes() = default;

  // Stores a new code for `grant` and returns its text: 43 characters of unpadded base64url.
  // The text exists only in this result. A store failure is returned unchanged, and then no
  // code is handed out.
  virtual Result<std::string> Issue(const Context& ctx, const Grant& grant) = 0;

  // Spends `code` and returns its grant. Fails with ErrCodeInvalid when the code is unknown,
  // already used, expired, or was issued to another app or for another redirect URI (compared
  // byte for byte); a code refused for its app or redirect URI stays redeemable. Other store
  // failures are returned unchanged.
  virtual Result<Grant> Redeem(const Context& ctx, std::string_view code, std::string_view app_id,
                               std::string_view redirect_uri) = 0;
};

// The code service. Keeps no mutable state; safe for concurrent use when its store is.
class Service final : public Codes {
 public:
  // `store` and `clock` must outlive the service; every time it uses comes from `clock`.
  Service(Store& store, std::chrono::nanoseconds ttl, const Clock& clock)
      : store_(store), ttl_(ttl), clock_(clock) {}

  Result<std::string> Issue(const Context& ctx, const Grant& grant) override;
  Result<Grant> Redeem(const Context& ctx, std::string_view code, std::string_view app_id,
                       std::string_view redirect_uri) override;

 private:
  Store& store_;
  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
};

// The service over `store` with codes living `ttl` (the server uses kCodeTTL).
std::unique_ptr<Service> NewService(Store& store, std::chrono::nanoseconds ttl,
                                    const Clock& clock = SystemClock());

}  // namespace velmo::authcode
