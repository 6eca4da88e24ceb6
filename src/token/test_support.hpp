// Helpers shared by the token package's tests.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "token/signer.hpp"

namespace velmo::token::tokentest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The throwaway test keys (tests run from the project root).
inline std::string KeyPEM(std::string_view name) {
  return ReadFile("src/token/testdata/" + std::string(name) + ".pem");
}

// Relabels the first block of a PEM text.
inline std::string Relabel(const std::string& pem, std::string_view label) {
  const auto body_start = pem.find('\n') + 1;
  const auto end = pem.find("-----END ");
  return "-----BEGIN " + std::string(label) + "-----\n" + pem.substr(body_start, end - body_start) +
         "-----END " + std::string(label) + "-----\n";
}

// A raw RSASSA-PKCS1-v1_5 signature of `data` with the named digest, straight from OpenSSL.
inline std::string RawSign(EVP_PKEY* key, const char* md, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit_ex(ctx, nullptr, md, nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      sig.clear();
    }
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

// A compact token of the given header and claim texts, signed with `key` and `md`.
inline std::string SignedToken(std::string_view header, std::string_view claims, EVP_PKEY* key,
                               const char* md = "SHA256") {
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  return input + "." + Base64URLEncode(RawSign(key, md, input));
}

// Runs a shell command; returns its exit status and standard output.
inline int RunCommand(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveCommand(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

// Verifies an RSASSA-PKCS1-v1_5 SHA-256 signature with the public key rebuilt from a published
// JWK, using OpenSSL directly rather than our own verifier. `sig_b64` is unpadded base64url.
inline bool VerifyWithJWK(const token::JWK& jwk, std::string_view body, std::string_view sig_b64) {
  auto n = Base64URLDecode(jwk.n);
  auto e = Base64URLDecode(jwk.e);
  auto sig = Base64URLDecode(sig_b64);
  if (!n || !e || !sig) return false;
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                           static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                           static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  bool ok = false;
  if (key != nullptr) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return ok;
}

}  // namespace velmo::token::tokentest
