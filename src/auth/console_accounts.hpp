// Who may hold a console session. Console accounts are the identities of a Console Realm (a realm
// without owner); an end user of an app's realm is never one, whatever it signs in with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::auth {

class ConsoleAccounts {
 public:
  virtual ~ConsoleAccounts() = default;
  // Whether `realm_id` names a Console Realm. False for a text that names no realm; a failure of
  // the lookup is returned. Safe to call from many threads.
  virtual Result<bool> IsConsoleRealm(const Context& ctx, std::string_view realm_id) = 0;
  // Whether `identity_id` names an identity of a Console Realm that is not disabled. False for a
  // text that names no identity; a failure of the lookup is returned. Safe to call from many
  // threads.
  virtual Result<bool> IsConsoleAccount(const Context& ctx, std::string_view identity_id) = 0;
  // The ids of every Console Realm, oldest first. Safe to call from many threads.
  virtual Result<std::vector<std::string>> ConsoleRealmIDs(const Context& ctx) = 0;
};

}  // namespace velmo::auth
