/*
 * Runs both ends of the link handshake, from signed bindings to session keys. The dialler calls
 * handshake_initiate, sends the binding and keeps the pending secrets; the other end checks that
 * binding, answers with its own and derives its keys; the dialler then checks the answer in
 * handshake_finish. The responder can make its half beforehand or during the call, and both ways
 * meet in respond_checked. The two ends must feed their three agreements to derive_session_keys in
 * the same order, or their keys differ.
 */
#include "crypto/handshake.hpp"

#include <cstring>

#include "crypto/hkdf.hpp"
#include "crypto/identity.hpp"
#include "crypto/primitives.hpp"
#include "crypto/random.hpp"

namespace vovere::crypto {

// The layout puts the three signed fields side by side at 64..160, in the order signed_message()
// uses. from_bytes() reads the same offsets, so the two change together.
core::ByteArray<IdentityBinding::kSize> IdentityBinding::to_bytes() const {
  core::ByteArray<kSize> out;
  std::memcpy(out.data(), signature.data(), 64);
  std::memcpy(out.data() + 64, ephemeral_key.data(), 32);
  std::memcpy(out.data() + 96, static_key.data(), 32);
  std::memcpy(out.data() + 128, certificate_hash.data(), 32);
  std::memcpy(out.data() + 160, identity_key.data(), 32);
  return out;
}

IdentityBinding IdentityBinding::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  IdentityBinding out;
  std::memcpy(out.signature.data(), bytes.data(), 64);
  std::memcpy(out.ephemeral_key.data(), bytes.data() + 64, 32);
  std::memcpy(out.static_key.data(), bytes.data() + 96, 32);
  std::memcpy(out.certificate_hash.data(), bytes.data() + 128, 32);
  std::memcpy(out.identity_key.data(), bytes.data() + 160, 32);
  return out;
}

// The identity key is not among these bytes; it enters as the key the signature is checked under.
// Changing the order or content here makes the signatures of peers with the old form fail.
core::ByteArray<96> IdentityBinding::signed_message() const {
  core::ByteArray<96> out;
  std::memcpy(out.data(), ephemeral_key.data(), 32);
  std::memcpy(out.data() + 32, static_key.data(), 32);
  std::memcpy(out.data() + 64, certificate_hash.data(), 32);
  return out;
}

// This order differs from to_bytes(): the signature comes last and carries a length.
void encode_identity_binding(core::Bytes& out, const IdentityBinding& binding) {
  core::encode_array(out, binding.ephemeral_key);
  core::encode_array(out, binding.static_key);
  core::encode_array(out, binding.certificate_hash);
  core::encode_array(out, binding.identity_key);
  core::encode_bytes(out, core::ByteView(binding.signature));
}

core::DecodeResult<IdentityBinding> decode_identity_binding(core::Cursor& in) {
  IdentityBinding out;
  VOVERE_TRY(out.ephemeral_key, core::decode_array<32>(in));
  VOVERE_TRY(out.static_key, core::decode_array<32>(in));
  VOVERE_TRY(out.certificate_hash, core::decode_array<32>(in));
  VOVERE_TRY(out.identity_key, core::decode_array<32>(in));
  VOVERE_TRY(std::uint64_t length, core::decode_length(in));
  // The length is checked before the signature is read, so a prefix of 63 or 65 is Invalid
  // whatever follows it.
  if (length != 64) return core::decode_fail(core::DecodeErrorKind::Invalid);
  VOVERE_TRY(out.signature, core::decode_array<64>(in));
  return out;
}

namespace {

IdentityBinding make_binding(const Ed25519KeyPair& signing_key,
                             const core::ByteArray<32>& ephemeral_public,
                             const core::ByteArray<32>& static_public,
                             const CertificateHash& certificate_hash) {
  IdentityBinding binding;
  binding.ephemeral_key = ephemeral_public;
  binding.static_key = static_public;
  binding.certificate_hash = certificate_hash;
  binding.identity_key = signing_key.public_key();
  // Signing comes last because signed_message() reads the three fields set above.
  binding.signature = sign_with_identity(signing_key, binding.signed_message());
  return binding;
}

// The seen hash is the caller's own observation of the peer's certificate. Comparing it with the
// signed one ties the binding to this link: a correctly signed binding presented over a link with
// another certificate is refused.
CryptoResult<void> check_binding(const IdentityBinding& binding, const CertificateHash& seen) {
  VOVERE_TRY_VOID(verify_identity_binding(binding));
  if (binding.certificate_hash != seen) {
    return crypto_fail(CryptoError::handshake_failed("peer transport certificate hash mismatch"));
  }
  return {};
}

}  // namespace

CryptoResult<void> verify_identity_binding(const IdentityBinding& binding) {
  // Testing the key first gives a malformed key its own error text instead of a signature error.
  if (!ed25519_public_key_is_valid(binding.identity_key)) {
    return crypto_fail(
        CryptoError::handshake_failed("invalid identity key: not a valid Ed25519 point"));
  }
  if (!ed25519_verify(binding.identity_key, binding.signed_message(), binding.signature)) {
    return crypto_fail(CryptoError::handshake_failed("identity binding signature invalid"));
  }
  return {};
}

HandshakeStart handshake_initiate(const Ed25519KeyPair& signing_key, KeyView static_secret,
                                  const core::ByteArray<32>& static_public,
                                  const CertificateHash& local_certificate_hash) {
  // The dialler's own half is made exactly as an answering side's.
  PreparedResponse own = handshake_prepare_response(signing_key, static_public, local_certificate_hash);
  return HandshakeStart{
      .pending = PendingHandshake{.ephemeral_secret = std::move(own.ephemeral_secret),
                                  .static_secret = SecretKey(static_secret)},
      .binding = own.binding,
  };
}

PreparedResponse handshake_prepare_response(const Ed25519KeyPair& signing_key,
                                            const core::ByteArray<32>& static_public,
                                            const CertificateHash& local_certificate_hash) {
  // Each call draws a new ephemeral secret, and its public half goes into the signed binding. The
  // secret and the binding therefore belong together and must not be mixed between calls.
  SecretKey ephemeral(random_array<32>());
  auto ephemeral_public = x25519_public_key(ephemeral);
  IdentityBinding binding =
      make_binding(signing_key, ephemeral_public, static_public, local_certificate_hash);
  return PreparedResponse{.ephemeral_secret = std::move(ephemeral), .binding = binding};
}

namespace {

// The responder's key agreement, once the initiator's binding has been checked.
CryptoResult<HandshakeResponse> respond_checked(PreparedResponse own,
                                                const IdentityBinding& initiator,
                                                KeyView static_secret) {
  SecretKey own_static(static_secret);
  // The order is ephemeral with ephemeral, then responder static with initiator ephemeral, then
  // responder ephemeral with initiator static. A failed agreement ends the call before any session
  // key is derived.
  VOVERE_TRY(SecretKey dh1, x25519(own.ephemeral_secret, initiator.ephemeral_key));
  VOVERE_TRY(SecretKey dh2, x25519(own_static, initiator.ephemeral_key));
  VOVERE_TRY(SecretKey dh3, x25519(own.ephemeral_secret, initiator.static_key));
  SessionKeys keys = derive_session_keys(dh1, dh2, dh3, HandshakeRole::Responder);
  return HandshakeResponse{.keys = std::move(keys), .binding = own.binding};
}

}  // namespace

CryptoResult<HandshakeResponse> handshake_respond(const IdentityBinding& initiator,
                                                  const CertificateHash& initiator_seen_hash,
                                                  const Ed25519KeyPair& signing_key,
                                                  KeyView static_secret,
                                                  const core::ByteArray<32>& static_public,
                                                  const CertificateHash& local_certificate_hash) {
  // A binding that does not check costs no key of our own.
  VOVERE_TRY_VOID(check_binding(initiator, initiator_seen_hash));
  return respond_checked(
      handshake_prepare_response(signing_key, static_public, local_certificate_hash), initiator,
      static_secret);
}

CryptoResult<HandshakeResponse> handshake_respond_prepared(
    PreparedResponse&& prepared, const IdentityBinding& initiator,
    const CertificateHash& initiator_seen_hash, KeyView static_secret) {
  // Moving the half into a local ties its lifetime to this call, so it is gone after a failed
  // check as well and the caller cannot use it for a second attempt.
  PreparedResponse own = std::move(prepared);
  VOVERE_TRY_VOID(check_binding(initiator, initiator_seen_hash));
  return respond_checked(std::move(own), initiator, static_secret);
}

CryptoResult<SessionKeys> handshake_finish(PendingHandshake&& pending,
                                           const IdentityBinding& responder,
                                           const CertificateHash& responder_seen_hash) {
  // Taken over before the check, so a refused answer also uses up the pending secrets; a retry
  // starts again from handshake_initiate.
  PendingHandshake own = std::move(pending);
  VOVERE_TRY_VOID(check_binding(responder, responder_seen_hash));
  VOVERE_TRY(SecretKey dh1, x25519(own.ephemeral_secret, responder.ephemeral_key));
  // This is the responder's dh2 seen from the other end: own ephemeral with responder static. dh3
  // below likewise pairs the own static with the responder's ephemeral. Swapping the two would
  // still compile but give keys the responder does not have.
  VOVERE_TRY(SecretKey dh2, x25519(own.ephemeral_secret, responder.static_key));
  VOVERE_TRY(SecretKey dh3, x25519(own.static_secret, responder.ephemeral_key));
  return derive_session_keys(dh1, dh2, dh3, HandshakeRole::Initiator);
}

SessionKeys derive_session_keys(KeyView dh1, KeyView dh2, KeyView dh3, HandshakeRole role) {
  // The three results are joined at offsets 0, 32 and 64, so their order is part of what both ends
  // must agree on. The extract step runs with an empty salt.
  SecretBytes<96> ikm;
  std::memcpy(ikm.data(), dh1.data(), 32);
  std::memcpy(ikm.data() + 32, dh2.data(), 32);
  std::memcpy(ikm.data() + 64, dh3.data(), 32);
  SecretKey prk = hkdf_extract({}, ikm);
  // Different labels make four unrelated keys from one prk. The labels have to match on both ends,
  // so altering one cuts off peers that use the old text.
  SecretKey a = hkdf_expand32(prk, "vovere-session-key-a-v1");
  SecretKey b = hkdf_expand32(prk, "vovere-session-key-b-v1");
  SessionKeys keys{
      .send = {},
      .recv = {},
      .rekey = hkdf_expand32(prk, "vovere-session-rekey-v1"),
      .media = hkdf_expand32(prk, "vovere-session-media-v1"),
  };
  // Key a carries traffic from initiator to responder and b the other way: the initiator sends
  // with a and the responder receives with a. If both ends passed the same role, both would send
  // with the same key and neither could read the other. The rekey and media keys do not depend on
  // the role.
  if (role == HandshakeRole::Initiator) {
    keys.send = std::move(a);
    keys.recv = std::move(b);
  } else {
    keys.send = std::move(b);
    keys.recv = std::move(a);
  }
  return keys;
}

}  // namespace vovere::crypto
