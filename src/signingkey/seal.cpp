#include "signingkey/seal.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/encoding.hpp"
#include "signingkey/errors.hpp"

namespace velmo::signingkey {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<Sealer> Sealer::FromBase64(std::string_view text) {
  std::optional<std::string> key = Base64Decode(text);
  if (!key || key->size() != kKeySize) return ErrBadEncryptionKey;
  return Sealer(std::move(*key));
}

Result<std::string> Sealer::Seal(std::string_view plaintext, std::string_view context) const {
  std::string out = RandomBytes(kNonceSize);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  cipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  const bool ok =
      c != nullptr &&
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(out)) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(context), static_cast<int>(context.size())) ==
          1 &&
      EVP_EncryptUpdate(c.get(), bytes(out) + kNonceSize, &n, bytes(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), bytes(out) + kNonceSize + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(out) + kNonceSize + plaintext.size()) == 1;
  ERR_clear_error();
  if (!ok) return Status::Message("signingkey: sealing failed");
  return out;
}

Result<std::string> Sealer::Open(std::string_view sealed, std::string_view context) const {
  if (sealed.size() < kNonceSize + kTagSize) return ErrUnsealFailed;
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  cipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  const bool ok =
      c != nullptr &&
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(sealed)) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(context), static_cast<int>(context.size())) ==
          1 &&
      EVP_DecryptUpdate(c.get(), bytes(out), &n, bytes(body), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) ==
          1 &&
      EVP_DecryptFinal_ex(c.get(), bytes(out) + n, &tail) == 1;
  ERR_clear_error();
  if (!ok) return ErrUnsealFailed;
  return out;
}

}  // namespace velmo::signingkey
