// Byte encodings used across the service, random bytes, and identifiers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace velmo {

// Unpadded base64url (RFC 4648 section 5).
std::string Base64URLEncode(std::string_view bytes);
// Decodes unpadded base64url; nullopt on any character outside the alphabet, on padding, or on a
// length that no encoding produces.
std::optional<std::string> Base64URLDecode(std::string_view text);

// Standard base64 with padding (RFC 4648 section 4), for HTTP Basic credentials and MIME.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);

// `n` bytes from the operating system's cryptographic random source (OpenSSL's DRBG).
// Aborts the process if the source fails: continuing without randomness is never safe.
std::string RandomBytes(size_t n);

// A random version 4 UUID in canonical lower-case text.
std::string NewUUID();
// A version 4 UUID for naming things that are not secrets (request ids): unique like NewUUID,
// but drawn from a per-thread generator seeded once from the system's randomness, so it costs
// no system call and may be guessed by someone who saw earlier ones.
std::string NewPublicUUID();
// True when `text` is a UUID in canonical 8-4-4-4-12 hexadecimal form (either case).
bool IsUUID(std::string_view text);

// The number of code points in UTF-8 text `s`; each byte that starts no well-formed sequence
// counts as one.
size_t CodePointCount(std::string_view s);

// SHA-256 of `data`, raw 32 bytes.
std::string SHA256(std::string_view data);

// Constant-time equality of two byte strings (length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// RFC 3339 with the fraction of the second as needed (trailing zeros dropped), in UTC ("Z").
std::string FormatRFC3339Nano(TimePoint t);
// RFC 3339 to the second with the local zone offset, as log lines carry it.
std::string FormatRFC3339Local(TimePoint t);

}  // namespace velmo
