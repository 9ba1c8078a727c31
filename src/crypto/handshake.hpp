#pragma once
// The transport-binding handshake: each end signs a fresh X25519 ephemeral key, its static
// X25519 key and the hash of the TLS certificate it presents; three X25519 agreements then
// give the link's session keys.

#include <cstdint>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

using CertificateHash = core::ByteArray<32>;

// 192 bytes: signature over bytes 64..160, ephemeral key, static key, certificate hash,
// identity key.
struct IdentityBinding {
  Ed25519Signature signature{};
  core::ByteArray<32> ephemeral_key{};
  core::ByteArray<32> static_key{};
  CertificateHash certificate_hash{};
  core::PeerId identity_key{};

  static constexpr std::size_t kSize = 192;

  core::ByteArray<kSize> to_bytes() const;
  static IdentityBinding from_bytes(std::span<const std::uint8_t, kSize> bytes);
  // The 96 signed bytes: ephemeral key, static key, certificate hash.
  core::ByteArray<96> signed_message() const;

  bool operator==(const IdentityBinding&) const = default;
};

// The wire form inside Hello and HelloAck: the four 32-byte keys raw, then the signature as
// a byte string that must be 64 bytes long (Invalid otherwise).
void encode_identity_binding(core::Bytes& out, const IdentityBinding& binding);
core::DecodeResult<IdentityBinding> decode_identity_binding(core::Cursor& in);

enum class HandshakeRole : std::uint8_t {
  Responder = 0,  // accepted the link
  Initiator = 1,  // dialled the link
};

// Both ends derive the same four keys; one end's send is the other's recv.
struct SessionKeys {
  SecretKey send;
  SecretKey recv;
  SecretKey rekey;  // seeds the direct-message session
  SecretKey media;  // the link's media root
};

// The initiator's secrets between its two steps.
struct PendingHandshake {
  SecretKey ephemeral_secret;
  SecretKey static_secret;
};

struct HandshakeStart {
  PendingHandshake pending;
  IdentityBinding binding;
};

struct HandshakeResponse {
  SessionKeys keys;
  IdentityBinding binding;
};

HandshakeStart handshake_initiate(const Ed25519KeyPair& signing_key, KeyView static_secret,
                                  const core::ByteArray<32>& static_public,
                                  const CertificateHash& local_certificate_hash);

// Checks in order: identity key, signature, certificate hash.
CryptoResult<HandshakeResponse> handshake_respond(const IdentityBinding& initiator,
                                                  const CertificateHash& initiator_seen_hash,
                                                  const Ed25519KeyPair& signing_key,
                                                  KeyView static_secret,
                                                  const core::ByteArray<32>& static_public,
                                                  const CertificateHash& local_certificate_hash);

// The responder's half that needs nothing of the initiator: its ephemeral key and its signed
// binding. A responder can make it while it waits for the initiator's binding.
struct PreparedResponse {
  SecretKey ephemeral_secret;
  IdentityBinding binding;
};

PreparedResponse handshake_prepare_response(const Ed25519KeyPair& signing_key,
                                            const core::ByteArray<32>& static_public,
                                            const CertificateHash& local_certificate_hash);

// handshake_respond with the half made beforehand; consumes and wipes it, also on failure.
// The checks and the result are those of handshake_respond.
CryptoResult<HandshakeResponse> handshake_respond_prepared(
    PreparedResponse&& prepared, const IdentityBinding& initiator,
    const CertificateHash& initiator_seen_hash, KeyView static_secret);

// Consumes and wipes the pending state, also on failure.
CryptoResult<SessionKeys> handshake_finish(PendingHandshake&& pending,
                                           const IdentityBinding& responder,
                                           const CertificateHash& responder_seen_hash);

CryptoResult<void> verify_identity_binding(const IdentityBinding& binding);

SessionKeys derive_session_keys(KeyView dh1, KeyView dh2, KeyView dh3, HandshakeRole role);

}  // namespace vovere::crypto
