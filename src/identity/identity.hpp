// Package identity: end-user accounts. An identity lives in exactly one realm and signs in with an
// email address and a password. The store (store.hpp) owns the identity table; the service
// (service.hpp) owns the rules: registration, password hashing and checking, changes and erasure.
#pragma once

#include <string>

#include "base/clock.hpp"

namespace velmo::identity {

// One row of the identity table. PasswordHash travels with every read; HTTP answers never show it.
struct Identity {
  std::string ID;            // random v4 UUID, canonical lower-case text
  std::string RealmID;       // the realm the identity belongs to
  std::string Email;         // exactly as stored: never trimmed or case-folded
  std::string PasswordHash;  // bcrypt, 60 characters
  bool EmailVerified = false;
  bool Disabled = false;
  std::string FullName;      // empty when never set
  TimePoint CreatedAt;       // from the service's clock, not the database's
};

}  // namespace velmo::identity
