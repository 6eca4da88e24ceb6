/*
 * Issues and redeems codes. Issue draws 32 random bytes, stores only their hash together with the
 * grant and the expiry, and returns the text. Redeem hashes the presented text the same way and
 * lets the store's Consume settle validity and spending in one step.
 */
#include "authcode/service.hpp"

#include <utility>

#include "base/encoding.hpp"

namespace velmo::authcode {
namespace {

// 32 bytes encode to 43 unpadded base64url characters: 32 × 4 / 3 = 42.67, rounded up.
constexpr size_t kCodeBytes = 32;

// The hash under which a code is stored and looked up, the same at issue and at redemption.
std::string hashCode(std::string_view code) { return Base64URLEncode(SHA256(code)); }

}  // namespace

std::unique_ptr<Service> NewService(Store& store, std::chrono::nanoseconds ttl,
                                    const Clock& clock) {
  return std::make_unique<Service>(store, ttl, clock);
}

Result<std::string> Service::Issue(const Context& ctx, const Grant& grant) {
  std::string code = Base64URLEncode(RandomBytes(kCodeBytes));
  const TimePoint now = clock_.Now();
  Code row;
  row.code_hash = hashCode(code);
  row.app_id = grant.app_id;
  row.realm_id = grant.realm_id;
  row.identity_id = grant.identity_id;
  row.redirect_uri = grant.redirect_uri;
  row.scope = grant.scope;
  row.nonce = grant.nonce;
  row.code_challenge = grant.code_challenge;
  // ttl_ is converted to the clock's duration. With kCodeTTL of 60 s, a code issued at T expires
  // at T + 60 s and is refused from that instant on, because Consume requires expires_at > now.
  row.expires_at = now + std::chrono::duration_cast<TimePoint::duration>(ttl_);
  row.created_at = now;
  VELMO_RETURN_IF_ERROR(store_.Create(ctx, row));
  return code;
}

Result<Grant> Service::Redeem(const Context& ctx, std::string_view code, std::string_view app_id,
                              std::string_view redirect_uri) {
  // The same instant bounds the expiry check and stamps used_at.
  VELMO_ASSIGN_OR_RETURN(Code row,
                         store_.Consume(ctx, hashCode(code), app_id, redirect_uri, clock_.Now()));
  return Grant{.app_id = std::move(row.app_id),
               .realm_id = std::move(row.realm_id),
               .identity_id = std::move(row.identity_id),
               .redirect_uri = std::move(row.redirect_uri),
               .scope = std::move(row.scope),
               .nonce = std::move(row.nonce),
               .code_challenge = std::move(row.code_challenge),
               .auth_time = row.created_at};
}

}  // namespace velmo::authcode
