#pragma once
// HMAC-SHA-256 and HKDF-SHA-256 (RFC 2104, RFC 5869), on OpenSSL.

#include <span>
#include <string_view>

#include "core/bytes.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

core::ByteArray<32> hmac_sha256(core::ByteView key, core::ByteView data);

// HKDF-Extract. An empty salt means the RFC default: 32 zero bytes.
SecretKey hkdf_extract(core::ByteView salt, core::ByteView ikm);

// HKDF-Expand into `out` (at most 8160 bytes; longer requests abort as a program error).
void hkdf_expand(core::ByteView prk, core::ByteView info, std::span<std::uint8_t> out);

// One 32-byte HKDF-Expand output.
SecretKey hkdf_expand32(core::ByteView prk, core::ByteView info);
inline SecretKey hkdf_expand32(core::ByteView prk, std::string_view info) {
  return hkdf_expand32(prk, core::as_bytes(info));
}

// Extract then expand.
void hkdf_sha256(core::ByteView salt, core::ByteView ikm, core::ByteView info,
                 std::span<std::uint8_t> out);

}  // namespace vovere::crypto
