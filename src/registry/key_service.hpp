// The API-key service: owner-scoped key management and the resolution of a presented key to
// its app.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "registry/errors.hpp"
#include "registry/key_store.hpp"
#include "registry/registry.hpp"

namespace velmo::registry {

// An app holds at most this many keys, its first one included.
inline constexpr int64_t kMaxKeysPerApp = 10;

// The ownership check the key operations need (AppService provides it).
class AppOwnerCheck {
 public:
  virtual ~AppOwnerCheck() = default;
  // The owner's app, or ErrNotFound for a missing or foreign one.
  virtual Result<App> GetApp(const Context& ctx, std::string_view owner_id,
                             std::string_view app_id) = 0;
};

// A key just made, with its plaintext: the only time the plaintext is seen.
struct CreatedKey {
  APIKey key;
  std::string api_key;
};

// The owner-scoped key operations, as the console endpoints see them. A missing or foreign app
// fails with ErrNotFound. Safe for concurrent use.
class KeyManager {
 public:
  virtual ~KeyManager() = default;
  // Makes a key labelled `label` without its surrounding white space. Fails with
  // ErrLabelRequired (before anything else) when nothing is left of the label, ErrNotFound, or
  // ErrKeyLimitReached when the app already holds kMaxKeysPerApp keys.
  virtual Result<CreatedKey> CreateKey(const Context& ctx, std::string_view owner_id,
                                       std::string_view app_id, std::string_view label) = 0;
  // Every key of the app, oldest first.
  virtual Result<std::vector<APIKey>> ListKeys(const Context& ctx, std::string_view owner_id,
                                               std::string_view app_id) = 0;
  // Deletes the app's key; a key id the app does not hold is not an error.
  virtual Status RevokeKey(const Context& ctx, std::string_view owner_id, std::string_view app_id,
                           std::string_view key_id) = 0;
};

// Keeps no mutable state: safe for concurrent use when its parts are. Logs nothing.
class APIKeyService final : public KeyManager {
 public:
  // All three must outlive the service. `clock` stamps the creation time of new keys.
  APIKeyService(AppOwnerCheck& apps, APIKeyStore& store, const Clock& clock)
      : apps_(apps), store_(store), clock_(clock) {}

  Result<CreatedKey> CreateKey(const Context& ctx, std::string_view owner_id,
                               std::string_view app_id, std::string_view label) override;
  Result<std::vector<APIKey>> ListKeys(const Context& ctx, std::string_view owner_id,
                                       std::string_view app_id) override;
  Status RevokeKey(const Context& ctx, std::string_view owner_id, std::string_view app_id,
                   std::string_view key_id) override;

  // The app and realm that `plaintext` (any text) authenticates. Fails with ErrInvalidAPIKey
  // when no key of an existing app matches; other errors pass through unchanged. Every call
  // reads the store, so a revoked key fails with the next call.
  Result<KeyOwner> AuthenticateByAPIKey(const Context& ctx, std::string_view plaintext);

 private:
  AppOwnerCheck& apps_;
  APIKeyStore& store_;
  const Clock& clock_;
};

// `text` without leading and trailing Unicode white space. Invalid UTF-8 is not white space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace velmo::registry
