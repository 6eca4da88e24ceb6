// The api_key table. Only implementations of APIKeyStore read or write it (apart from the first
// key, which the app store writes with the app).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "registry/registry.hpp"

namespace velmo::registry {

// An app and its realm, as a key resolves to them.
struct KeyOwner {
  std::string app_id;
  std::string realm_id;
};

// One operation per statement. No ownership checks; database errors other than the ones named
// are returned unchanged. Implementations keep no state of their own and are safe for
// concurrent use.
class APIKeyStore {
 public:
  virtual ~APIKeyStore() = default;

  // Stores `key` (all four fields) with its hash.
  virtual Status Insert(const Context& ctx, const APIKey& key, std::string_view hash) = 0;
  // The number of keys the app holds.
  virtual Result<int64_t> CountByApp(const Context& ctx, std::string_view app_id) = 0;
  // Every key of the app, oldest first, ties in id order.
  virtual Result<std::vector<APIKey>> ListByApp(const Context& ctx, std::string_view app_id) = 0;
  // Deletes the app's key `key_id`; true when a row went. A key of another app matches nothing.
  virtual Result<bool> DeleteKey(const Context& ctx, std::string_view app_id,
                                 std::string_view key_id) = 0;
  // The app (and its realm) that holds a key with this hash, or ErrNotFound. The keys of a
  // public client authenticate nothing and are not found either.
  virtual Result<KeyOwner> ResolveByHash(const Context& ctx, std::string_view hash) = 0;

  // Runs `fn` with a store that works inside one transaction holding the app's row lock, so
  // that callers doing count-then-insert for one app run one after another and cannot pass a
  // limit together. The first Insert through that store commits the transaction (a failed
  // commit is that Insert's error); when `fn` returns without one, everything is rolled back.
  // Fails with ErrNotFound when the app does not exist; otherwise returns what `fn` returns.
  virtual Status WithAppLocked(const Context& ctx, std::string_view app_id,
                               const std::function<Status(APIKeyStore&)>& fn) = 0;
};

}  // namespace velmo::registry
