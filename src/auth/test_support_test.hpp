// Shared pieces of the guard and session tests: signing keys (generated once per test binary, as
// key generation is slow) and an API-key authenticator with fixed keys.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <string>

#include "auth/app_key.hpp"
#include "auth/console_accounts.hpp"
#include "token/signer.hpp"

namespace velmo::auth::testing {

// The signer tests issue with; issuer "iss".
inline const token::Signer& TestSigner() {
  static const token::Signer* signer = [] {
    Result<token::Signer> s = token::SignerFromPEM("", "iss");
    if (!s.ok()) std::abort();
    return new token::Signer(std::move(*s));
  }();
  return *signer;
}

// Another key, which no test verifier trusts.
inline const token::Signer& OtherSigner() {
  static const token::Signer* signer = [] {
    Result<token::Signer> s = token::SignerFromPEM("", "iss");
    if (!s.ok()) std::abort();
    return new token::Signer(std::move(*s));
  }();
  return *signer;
}

// The test signer's private key as PEM text, to build signers on another clock.
inline const std::string& TestKeyPEM() {
  static const std::string pem = [] {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, TestSigner().Key(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
  }();
  return pem;
}

// A signer with the test key that reads `clock` (which must outlive it).
inline token::Signer SignerOn(const Clock& clock) {
  Result<token::Signer> s = token::SignerFromPEM(TestKeyPEM(), "iss", clock);
  if (!s.ok()) std::abort();
  return std::move(*s);
}

// The default lifetimes: access 5 minutes, token 7 days, family 30 days, grace 10 seconds.
inline constexpr std::string_view kAppA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline constexpr std::string_view kAppB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline constexpr std::string_view kRealmA = "11111111-1111-4111-8111-111111111111";
inline constexpr Error ErrKeyStoreDown{"key store down"};

// "key-a" belongs to app A and "key-b" to app B, both of realm A; "broken" fails with
// ErrKeyStoreDown; anything else is ErrInvalidAPIKey.
class FakeKeys final : public AppKeyAuthenticator {
 public:
  Result<APIKeyApp> AuthenticateByAPIKey(const Context&, const std::string& key) override {
    ++calls;
    if (key == "key-a") return APIKeyApp{std::string(kAppA), std::string(kRealmA)};
    if (key == "key-b") return APIKeyApp{std::string(kAppB), std::string(kRealmA)};
    if (key == "broken") return ErrKeyStoreDown;
    return ErrInvalidAPIKey;
  }
  int calls = 0;
};

// Realm "app-realm" has an owner and identity "end-user" is of such a realm; "broken" fails both
// lookups with ErrKeyStoreDown; every other realm and identity is the console's.
class FakeConsoleAccounts final : public ConsoleAccounts {
 public:
  Result<bool> IsConsoleRealm(const Context&, std::string_view realm_id) override {
    if (realm_id == "broken") return ErrKeyStoreDown;
    return realm_id != "app-realm";
  }
  Result<bool> IsConsoleAccount(const Context&, std::string_view identity_id) override {
    if (identity_id == "broken") return ErrKeyStoreDown;
    return identity_id != "end-user";
  }
  // `console_realms`, or `realms_error` when it is set.
  Result<std::vector<std::string>> ConsoleRealmIDs(const Context&) override {
    if (!realms_error.ok()) return realms_error;
    return console_realms;
  }
  std::vector<std::string> console_realms{"console-realm"};
  Status realms_error;
};

}  // namespace velmo::auth::testing
