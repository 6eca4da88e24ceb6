// Package identity: end-user accounts. An identity lives in exactly one realm and signs in with an
// email address and a password. The store (store.hpp) owns the identity table; the service
// (service.hpp) owns the rules: registration, password hashing and checking, changes and erasure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace velmo::identity {

// One row of the identity table. password_hash travels with every read; HTTP answers never show it.
struct Identity {
  std::string id;             // random v4 UUID, canonical lower-case text
  std::string realm_id;       // the realm the identity belongs to
  std::string email;          // as given, trimmed; letter case kept but ignored when compared
  std::string password_hash;  // bcrypt, 60 characters
  bool email_verified = false;
  bool disabled = false;
  std::string full_name;  // empty when never set
  TimePoint created_at;   // from the service's clock, not the database's
};

// Where a page of a realm's identities starts: just after the identity with this creation time
// and id (identities are listed by creation time, then id).
struct PagePosition {
  TimePoint created_at;
  std::string id;
};

// A search of a realm's identities for its administrator.
struct PageQuery {
  std::string email_contains;  // matched case-insensitively anywhere in the email; empty: all
  int limit = 50;              // the most identities on the page
  std::optional<PagePosition> after;  // nullopt: the first page
};

// One page of a search.
struct Page {
  std::vector<Identity> identities;
  bool more = false;  // further identities match after the last one
  int64_t total = 0;  // every identity the search matches, on any page
};

// The longest email address accepted, in bytes.
inline constexpr size_t kMaxEmailBytes = 254;

// `text` without Unicode white space at either end (the ASCII blanks and controls, NEL, no-break
// space and the Z-category spaces and separators).
std::string_view TrimSpace(std::string_view text);

// The address to store or look up for `raw`: `raw` with surrounding white space removed, when
// what remains has exactly one "@" with text on both sides, no white space or control character,
// and at most kMaxEmailBytes bytes; std::nullopt otherwise. Letter case is kept: the store compares
// addresses without regard to it. Every path that takes an address from outside goes through here.
std::optional<std::string_view> CleanEmail(std::string_view raw);

}  // namespace velmo::identity
