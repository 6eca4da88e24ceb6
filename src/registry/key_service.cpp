#include "registry/key_service.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "apikey/apikey.hpp"
#include "base/encoding.hpp"

namespace velmo::registry {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

// Length of the white-space character that starts `s`, or 0 when it starts with anything else.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return isSpace(b0) ? 1 : 0;
  size_t n = b0 >= 0xE0 ? (b0 >= 0xF0 ? 4 : 3) : (b0 >= 0xC0 ? 2 : 0);
  if (n == 0 || s.size() < n) return 0;
  char32_t c = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return isSpace(c) ? n : 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t trailingSpace(std::string_view s) {
  // Step back over at most three continuation bytes to the start of the last character.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[s.size() - n]);
    if ((b & 0xC0) == 0x80) continue;
    return leadingSpace(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

Result<CreatedKey> APIKeyService::CreateKey(const Context& ctx, std::string_view owner_id,
                                            std::string_view app_id, std::string_view label) {
  const std::string_view trimmed = TrimUnicodeSpace(label);
  if (trimmed.empty()) return ErrLabelRequired;
  if (Result<App> app = apps_.GetApp(ctx, owner_id, app_id); !app.ok()) return app.status();

  CreatedKey created;
  // Count and insert under the app's lock, so concurrent creations cannot pass the limit.
  Status s = store_.WithAppLocked(ctx, app_id, [&](APIKeyStore& locked) -> Status {
    VELMO_ASSIGN_OR_RETURN(int64_t count, locked.CountByApp(ctx, app_id));
    if (count >= kMaxKeysPerApp) return ErrKeyLimitReached;
    VELMO_ASSIGN_OR_RETURN(apikey::Key key, apikey::Generate());
    created.key.id = NewUUID();
    created.key.app_id = app_id;
    created.key.label = trimmed;
    // The database keeps microseconds: the answer shows the time later reads will show.
    created.key.created_at = std::chrono::floor<std::chrono::microseconds>(clock_.Now());
    VELMO_RETURN_IF_ERROR(locked.Insert(ctx, created.key, key.hash));
    created.api_key = std::move(key.plaintext);
    return OkStatus();
  });
  if (!s.ok()) return s;
  return created;
}

Result<std::vector<APIKey>> APIKeyService::ListKeys(const Context& ctx, std::string_view owner_id,
                                                    std::string_view app_id) {
  if (Result<App> app = apps_.GetApp(ctx, owner_id, app_id); !app.ok()) return app.status();
  return store_.ListByApp(ctx, app_id);
}

Status APIKeyService::RevokeKey(const Context& ctx, std::string_view owner_id,
                                std::string_view app_id, std::string_view key_id) {
  if (Result<App> app = apps_.GetApp(ctx, owner_id, app_id); !app.ok()) return app.status();
  // Whether a row went is not looked at: revoking an unknown key of an owned app succeeds, and
  // so does one whose id is not a UUID (the column is a uuid).
  if (!IsUUID(key_id)) return OkStatus();
  Result<bool> deleted = store_.DeleteKey(ctx, app_id, key_id);
  return deleted.ok() ? OkStatus() : deleted.status();
}

Result<KeyOwner> APIKeyService::AuthenticateByAPIKey(const Context& ctx,
                                                     std::string_view plaintext) {
  Result<KeyOwner> owner = store_.ResolveByHash(ctx, apikey::Hash(plaintext));
  if (!owner.ok() && Is(owner.status(), ErrNotFound)) return ErrInvalidAPIKey;
  return owner;
}

}  // namespace velmo::registry
