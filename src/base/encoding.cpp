/*
 * Byte encodings, random bytes, UUIDs, SHA-256, constant-time comparison, RFC 3339 formatting and
 * UTF-8 code-point counting. Encoding packs three bytes into 24 bits and emits four 6-bit
 * characters. Decoding goes through 256-entry tables and answers nullopt for any character outside
 * the alphabet or any nonzero leftover bits. The padded decoder strips the '=' and reuses the
 * strict unpadded one. Both UUID makers share one formatter that sets the version and variant
 * bits.
 */
#include "base/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace velmo {
namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A trailing 1 or 2 bytes become 2 or 3 characters, followed by "==" or "=" when pad is set; for
// example, 4 input bytes give 6 characters, or 8 with padding.
std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decoding tables: the 6-bit value of each byte, or -1 outside the alphabet. Token verification
// decodes three segments per request, so this loop is kept free of branches on the alphabet.
struct decodeTable {
  signed char v[256]{};
  constexpr explicit decodeTable(const char* alphabet) {
    // Every entry starts at -1, so any byte outside the alphabet reads as negative.
    for (signed char& e : v) e = -1;
    for (int i = 0; i < 64; ++i) {
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
  }
};
constexpr decodeTable kURLTable(kURLAlphabet);
constexpr decodeTable kStdTable(kStdAlphabet);

// Strict decoding: unused low bits of the last character must be zero, so that each byte string
// has exactly one accepted encoding.
std::optional<std::string> decode(std::string_view in, bool url) {
  // A remainder of one character holds only 6 bits, too few for a byte; remainders of 2 and 3
  // characters carry 1 and 2 bytes.
  if (in.size() % 4 == 1) return std::nullopt;
  const signed char* table = url ? kURLTable.v : kStdTable.v;
  // For example, 6 characters give 18 / 4 = 4 bytes (3 + 1), and 7 give 5 (3 + 2).
  std::string out(in.size() * 3 / 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t full = in.size() / 4 * 4;
  // Any -1 from the table sets the sign bit of bad, so a single check at the end rejects a bad
  // character anywhere without a branch per character.
  int bad = 0;
  for (size_t i = 0; i < full; i += 4) {
    const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    bad |= a | b | c | d;
    // The mask keeps each shift on values from 0 to 63 even when an entry was -1; such output is
    // discarded by the final check.
    const uint32_t v = (static_cast<uint32_t>(a & 63) << 18) |
                       (static_cast<uint32_t>(b & 63) << 12) |
                       (static_cast<uint32_t>(c & 63) << 6) | static_cast<uint32_t>(d & 63);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  const size_t rest = in.size() - full;
  if (rest > 0) {
    const int a = table[p[full]], b = table[p[full + 1]];
    // With rest 2, the 12 bits of a and b yield one byte and b's low 4 bits are left over; with
    // rest 3, 18 bits yield two bytes and c's low 2 bits are left over.
    const int c = rest == 3 ? table[p[full + 2]] : 0;
    bad |= a | b | c;
    const uint32_t v = (static_cast<uint32_t>(a & 63) << 18) |
                       (static_cast<uint32_t>(b & 63) << 12) | (static_cast<uint32_t>(c & 63) << 6);
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>((v >> 8) & 0xFF);
    // The bits below the last whole byte must be zero.
    if ((rest == 2 ? (v & 0xFFFF) : (v & 0xFF)) != 0) return std::nullopt;
  }
  if (bad < 0) return std::nullopt;
  return out;
}

// Length of the UTF-8 sequence that `lead` starts and the range its second byte must lie in
// (which rules out overlong forms, surrogates and code points past U+10FFFF); 0 for a byte that
// starts no sequence.
struct utf8Lead {
  size_t length;
  unsigned char second_lo;
  unsigned char second_hi;
};

// For example, a 0xE0 lead needs a second byte of at least 0xA0, since 0xE0 followed by 0x80 to
// 0x9F would encode a code point below U+0800.
utf8Lead leadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

std::optional<std::string> Base64URLDecode(std::string_view text) { return decode(text, true); }

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

std::optional<std::string> Base64Decode(std::string_view text) {
  // Padded input must be whole 4-character groups; up to two trailing '=' are stripped, so "abc="
  // decodes as "abc", and an '=' anywhere else fails as outside the alphabet.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), false);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A zero-length request skips the call; RAND_bytes returns 1 on success.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: cryptographic random source failed\n", stderr);
    std::abort();
  }
  return out;
}

namespace {

std::string formatUUID(std::string b) {
  // Byte 6's high nibble becomes 4 (version 4) and byte 8's top two bits become 10 (the RFC 4122
  // variant), leaving 122 random bits.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = HexEncode(b);
  std::string out;
  out.reserve(36);
  // The 32 hex digits are split 8-4-4-4-12 with four hyphens, 36 characters in all.
  out.append(h, 0, 8).append("-").append(h, 8, 4).append("-").append(h, 12, 4).append("-");
  out.append(h, 16, 4).append("-").append(h, 20, 12);
  return out;
}

}  // namespace

std::string NewUUID() { return formatUUID(RandomBytes(16)); }

std::string NewPublicUUID() {
  // 128 bits of seed per thread: ids from different threads and processes do not meet.
  thread_local std::mt19937_64 gen = [] {
    std::array<uint32_t, 4> seed{};
    std::memcpy(seed.data(), RandomBytes(sizeof(seed)).data(), sizeof(seed));
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  std::string b(16, '\0');
  for (size_t i = 0; i < 16; i += 8) {
    const uint64_t v = gen();
    std::memcpy(b.data() + i, &v, 8);
  }
  return formatUUID(std::move(b));
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout; the version and variant
    // digits are not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes time set by the length, not by where the bytes differ.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatRFC3339Nano(TimePoint t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch gives a negative remainder, which
  // the next step fixes by borrowing a second: -1.5 s gives secs -1 and frac -500000000, which
  // become secs -2 and frac 500000000.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // For example, frac 120000000 prints as ".120000000" and is trimmed to ".12"; a whole second
  // gets no fraction at all.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Local(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is the offset east of UTC in seconds; -19800 gives 5 hours and 30 minutes, written
  // "-05:30".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    char z[32];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    ++count;
    const utf8Lead lead = leadOf(static_cast<unsigned char>(s[i]));
    size_t len = lead.length;
    // For example, "E0 80 80" fails at the second byte, so 0xE0 counts alone, and each 0x80, being
    // of length 0, counts as one more: 3 in all.
    if (len > 1) {
      // A malformed sequence counts its first byte alone and resumes right after it.
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char lo = k == 1 ? lead.second_lo : 0x80;
        const unsigned char hi = k == 1 ? lead.second_hi : 0xBF;
        ok = c >= lo && c <= hi;
      }
      if (!ok) len = 1;
    }
    i += len == 0 ? 1 : len;
  }
  return count;
}

}  // namespace velmo
