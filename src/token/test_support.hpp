// Helpers shared by the token package's tests.
#pragma once

#include <openssl/evp.h>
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

}  // namespace velmo::token::tokentest
