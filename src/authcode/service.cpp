#include "authcode/service.hpp"

#include <utility>

#include "base/encoding.hpp"

namespace velmo::authcode {
namespace {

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
  row.CodeHash = hashCode(code);
  row.AppID = grant.AppID;
  row.RealmID = grant.RealmID;
  row.IdentityID = grant.IdentityID;
  row.RedirectURI = grant.RedirectURI;
  row.Scope = grant.Scope;
  row.Nonce = grant.Nonce;
  row.CodeChallenge = grant.CodeChallenge;
  row.ExpiresAt = now + std::chrono::duration_cast<TimePoint::duration>(ttl_);
  row.CreatedAt = now;
  VELMO_RETURN_IF_ERROR(store_.Create(ctx, row));
  return code;
}

Result<Grant> Service::Redeem(const Context& ctx, std::string_view code, std::string_view app_id,
                              std::string_view redirect_uri) {
  // The same instant bounds the expiry check and stamps used_at.
  VELMO_ASSIGN_OR_RETURN(Code row,
                         store_.Consume(ctx, hashCode(code), app_id, redirect_uri, clock_.Now()));
  return Grant{.AppID = std::move(row.AppID),
               .RealmID = std::move(row.RealmID),
               .IdentityID = std::move(row.IdentityID),
               .RedirectURI = std::move(row.RedirectURI),
               .Scope = std::move(row.Scope),
               .Nonce = std::move(row.Nonce),
               .CodeChallenge = std::move(row.CodeChallenge),
               .AuthTime = row.CreatedAt};
}

}  // namespace velmo::authcode
