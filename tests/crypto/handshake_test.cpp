/*
 * Runs the handshake between a dialler and an acceptor in memory and checks that both end with
 * matching session keys. The dialler makes a signed binding and keeps a pending state; the
 * acceptor checks that binding and answers with its own binding and keys; the dialler then
 * finishes from the pending state. Each side also passes in the certificate hash it saw on the
 * link, which must equal the one the peer signed. Other tests cover the order of the checks, the
 * response prepared in advance, the wiping of used secrets and the two byte layouts of a binding.
 */
#include "crypto/handshake.hpp"

#include <gtest/gtest.h>

#include "crypto/identity.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace vovere::crypto {
namespace {

// One end of the link, with new random keys for each test. The certificate hash is taken over
// random bytes, since the handshake tests only depend on whether two hashes are equal.
struct Side {
  IdentityKeys keys = derive_identity_keys(random_array<32>());
  CertificateHash cert = sha256(random_array<64>());
};

// The dialler's keys mirror the answering side's: one's sending key is the other's receiving key.
void expect_mirrored(const SessionKeys& dialer, const SessionKeys& acceptor) {
  EXPECT_EQ(dialer.send, acceptor.recv);
  EXPECT_EQ(dialer.recv, acceptor.send);
  // These two have no direction, so both sides hold the same value and nothing is swapped.
  EXPECT_EQ(dialer.rekey, acceptor.rekey);
  EXPECT_EQ(dialer.media, acceptor.media);
}

// The helpers fix the roles and pass the true certificate hashes. Tests that need a wrong hash or
// a binding of their own call the handshake functions directly.
class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeStart initiate() {
    return handshake_initiate(dialer.keys.signing_key, dialer.keys.encryption_secret,
                              dialer.keys.encryption_public, dialer.cert);
  }
  // The second argument is the hash the acceptor saw for its peer, not its own; its own comes last
  // and goes into the answer.
  CryptoResult<HandshakeResponse> respond(const IdentityBinding& binding) {
    return handshake_respond(binding, dialer.cert, acceptor.keys.signing_key,
                             acceptor.keys.encryption_secret, acceptor.keys.encryption_public,
                             acceptor.cert);
  }

  Side dialer;
  Side acceptor;
};

TEST_F(HandshakeTest, BothRolesEndWithMirroredKeys) {
  auto start = initiate();
  // The peer id is the identity key itself, so a checked binding also tells who the peer is.
  EXPECT_EQ(start.binding.identity_key, dialer.keys.peer_id());
  EXPECT_EQ(start.binding.static_key, dialer.keys.encryption_public);
  EXPECT_EQ(start.binding.certificate_hash, dialer.cert);
  auto response = respond(start.binding);
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->binding.identity_key, acceptor.keys.peer_id());
  // The dialler gives the acceptor's hash here, the mirror of respond(), which gives the
  // dialler's.
  auto keys = handshake_finish(std::move(start.pending), response->binding, acceptor.cert);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  expect_mirrored(*keys, response->keys);
  // Mirroring alone would also hold if all the keys were equal, so the two directions, and rekey
  // and media, are checked to differ.
  EXPECT_FALSE(keys->send == keys->recv);
  EXPECT_FALSE(keys->rekey == keys->media);
  // The pending state is wiped once consumed.
  EXPECT_EQ(start.pending.ephemeral_secret.copy(), core::ByteArray<32>{});
  EXPECT_EQ(start.pending.static_secret.copy(), core::ByteArray<32>{});
}

// Identity, static keys and certificates are the same in both runs; only the ephemeral keys
// change, and that must be enough to change the session keys.
TEST_F(HandshakeTest, TwoHandshakesGiveDifferentKeys) {
  auto first = initiate();
  auto second = initiate();
  EXPECT_NE(first.binding.ephemeral_key, second.binding.ephemeral_key);
  auto r1 = respond(first.binding);
  auto r2 = respond(second.binding);
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(r1->keys.rekey == r2->keys.rekey);
  EXPECT_FALSE(r1->keys.media == r2->keys.media);
}

// The identity key is checked first, then the signature, then the certificate hash. Cases with
// several faults show this, because only the earliest one is reported.
TEST_F(HandshakeTest, BindingChecksRunInOrder) {
  auto good = initiate().binding;
  core::PeerId not_a_point;
  // Lowest byte first, 0xed, thirty times 0xff and 0x7f make 2^255 - 19, the field prime.
  not_a_point.fill(0xff);
  not_a_point[0] = 0xed;
  not_a_point[31] = 0x7f;  // y = p: not a field element

  struct Case {
    const char* name;
    IdentityBinding binding;
    CertificateHash seen;
    const char* error;
  };
  // Changes a copy, so each case starts from the same correctly signed binding and carries only
  // its own faults.
  auto with = [&](auto change) {
    IdentityBinding b = good;
    change(b);
    return b;
  };
  CertificateHash other_cert = sha256(random_array<64>());
  // In the last case the binding is untouched and its signature holds; only the hash seen on the
  // link differs. That is what ties a binding to one connection and stops it from being reused on
  // another.
  const Case cases[] = {
      {"bad key beats bad signature and certificate", with([&](IdentityBinding& b) {
         // Together with other_cert this case has three faults, and the key error must win.
         b.identity_key = not_a_point;
         b.signature[0] ^= 1;
       }),
       other_cert, "handshake failed: invalid identity key: not a valid Ed25519 point"},
      {"changed ephemeral key", with([](IdentityBinding& b) { b.ephemeral_key[3] ^= 1; }),
       dialer.cert, "handshake failed: identity binding signature invalid"},
      {"changed static key", with([](IdentityBinding& b) { b.static_key[31] ^= 1; }), dialer.cert,
       "handshake failed: identity binding signature invalid"},
      {"bad signature beats certificate", with([](IdentityBinding& b) { b.signature[63] ^= 1; }),
       other_cert, "handshake failed: identity binding signature invalid"},
      {"another identity key",
       with([&](IdentityBinding& b) { b.identity_key = acceptor.keys.peer_id(); }), dialer.cert,
       "handshake failed: identity binding signature invalid"},
      {"replayed on another link", good, other_cert,
       "handshake failed: peer transport certificate hash mismatch"},
  };
  for (const auto& c : cases) {
    auto response = handshake_respond(c.binding, c.seen, acceptor.keys.signing_key,
                                      acceptor.keys.encryption_secret,
                                      acceptor.keys.encryption_public, acceptor.cert);
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().display(), c.error) << c.name;
  }
}

TEST_F(HandshakeTest, FinishChecksTheResponderBinding) {
  auto start = initiate();
  auto response = respond(start.binding);
  ASSERT_TRUE(response);
  // The dialler's own hash is passed where the acceptor's belongs, so a valid answer fails on the
  // certificate check alone.
  auto wrong_cert = handshake_finish(std::move(start.pending), response->binding, dialer.cert);
  ASSERT_FALSE(wrong_cert);
  // text() gives the bare reason; display() puts "handshake failed: " in front of it, as the table
  // of binding cases shows.
  EXPECT_EQ(wrong_cert.error().text(), "peer transport certificate hash mismatch");
  // The secret is gone after a failure too, so a failed finish cannot be retried with the same
  // pending state; a new initiate is needed.
  EXPECT_EQ(start.pending.ephemeral_secret.copy(), core::ByteArray<32>{});
}

TEST_F(HandshakeTest, LowOrderEphemeralIsRefused) {
  // A correctly signed binding whose ephemeral key is the zero point.
  IdentityBinding binding;
  binding.ephemeral_key = {};
  binding.static_key = dialer.keys.encryption_public;
  binding.certificate_hash = dialer.cert;
  binding.identity_key = dialer.keys.peer_id();
  // Signed over these exact fields, so the signature and certificate checks pass and the refusal
  // has to come from the key agreement.
  binding.signature = sign_with_identity(dialer.keys.signing_key, binding.signed_message());
  auto response = respond(binding);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), CryptoErrorKind::HandshakeFailed);
}

// The acceptor can build and sign its answer before it has seen the dialler's binding. Preparing
// takes no encryption secret; that is needed only in the second step, once the dialler's keys are
// known.
TEST_F(HandshakeTest, APreparedResponseAgreesWithTheDialerAndIsWipedOnceUsed) {
  auto start = initiate();
  auto prepared = handshake_prepare_response(acceptor.keys.signing_key,
                                             acceptor.keys.encryption_public, acceptor.cert);
  // Copied before `prepared` is moved from, to compare later with the binding that the response
  // returns.
  const IdentityBinding answer = prepared.binding;
  EXPECT_EQ(answer.identity_key, acceptor.keys.peer_id());
  EXPECT_EQ(answer.static_key, acceptor.keys.encryption_public);
  EXPECT_EQ(answer.certificate_hash, acceptor.cert);
  EXPECT_TRUE(verify_identity_binding(answer));
  auto response = handshake_respond_prepared(std::move(prepared), start.binding, dialer.cert,
                                             acceptor.keys.encryption_secret);
  ASSERT_TRUE(response.has_value()) << response.error().display();
  // The answer must be the prepared one byte for byte, as it may already have been sent when the
  // dialler's binding arrives.
  EXPECT_EQ(response->binding.to_bytes(), answer.to_bytes());
  EXPECT_EQ(prepared.ephemeral_secret.copy(), core::ByteArray<32>{});
  auto keys = handshake_finish(std::move(start.pending), response->binding, acceptor.cert);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  expect_mirrored(*keys, response->keys);
}

// Both ways of answering must refuse the same bindings with the same error text, so the caller can
// use either without the peer or the logs seeing a difference.
TEST_F(HandshakeTest, APreparedResponseRefusesWhatTheOneStepResponseRefuses) {
  auto good = initiate().binding;
  IdentityBinding bad_signature = good;
  bad_signature.signature[10] ^= 1;
  IdentityBinding low_order;
  low_order.static_key = dialer.keys.encryption_public;
  low_order.certificate_hash = dialer.cert;
  low_order.identity_key = dialer.keys.peer_id();
  low_order.signature = sign_with_identity(dialer.keys.signing_key, low_order.signed_message());
  struct Case {
    const char* name;
    IdentityBinding binding;
    CertificateHash seen;
  };
  const Case cases[] = {
      {"bad signature", bad_signature, dialer.cert},
      {"replayed on another link", good, sha256(random_array<64>())},
      {"low-order ephemeral key", low_order, dialer.cert},
  };
  for (const auto& c : cases) {
    auto one_step = handshake_respond(c.binding, c.seen, acceptor.keys.signing_key,
                                      acceptor.keys.encryption_secret,
                                      acceptor.keys.encryption_public, acceptor.cert);
    // Made anew for each case, because a prepared response is used up by one call even when that
    // call fails.
    auto prepared = handshake_prepare_response(acceptor.keys.signing_key,
                                               acceptor.keys.encryption_public, acceptor.cert);
    auto two_step = handshake_respond_prepared(std::move(prepared), c.binding, c.seen,
                                               acceptor.keys.encryption_secret);
    ASSERT_FALSE(one_step) << c.name;
    ASSERT_FALSE(two_step) << c.name;
    EXPECT_EQ(two_step.error().display(), one_step.error().display()) << c.name;
    EXPECT_EQ(prepared.ephemeral_secret.copy(), core::ByteArray<32>{}) << c.name;
  }
}

// The three inputs differ from each other, so swapping any two in the derivation would be noticed.
// The role only decides which key sends: key_a is the initiator's sending key and the responder's
// receiving key.
TEST(SessionKeysTest, KnownAnswerAndRoleSwap) {
  core::ByteArray<32> dh1, dh2, dh3;
  dh1.fill(1);
  dh2.fill(2);
  dh3.fill(3);
  auto initiator = derive_session_keys(dh1, dh2, dh3, HandshakeRole::Initiator);
  auto responder = derive_session_keys(dh1, dh2, dh3, HandshakeRole::Responder);
  const char* key_a = "b82c0251ae47913f29c0823c724ec58f406171ad484d08d229679fad4ec9bdcf";
  const char* key_b = "d18f3749295f0d4bc8dce9abf399f673566463457395232347b0f534d4e19892";
  EXPECT_EQ(core::to_hex(initiator.send.copy()), key_a);
  EXPECT_EQ(core::to_hex(initiator.recv.copy()), key_b);
  EXPECT_EQ(core::to_hex(responder.send.copy()), key_b);
  EXPECT_EQ(core::to_hex(responder.recv.copy()), key_a);
  for (const auto* keys : {&initiator, &responder}) {
    EXPECT_EQ(core::to_hex(keys->rekey.copy()),
              "2c02c7dc55de5f26def53be9ae9d7bb4127df8180aeee59342ce9fe8ba43f284");
    EXPECT_EQ(core::to_hex(keys->media.copy()),
              "aba8c6c358765a18c629bf9309e196eb3f00debb336db435364499f40861069c");
  }
}

TEST(IdentityBindingLayout, RawAndWireForms) {
  IdentityBinding binding;
  // Counting bytes make a shifted or reversed signature visible, while each other field has its
  // own fill value to show where it starts.
  for (int i = 0; i < 64; ++i) binding.signature[i] = static_cast<std::uint8_t>(i);
  binding.ephemeral_key.fill(0xe0);
  binding.static_key.fill(0x50);
  binding.certificate_hash.fill(0xc0);
  binding.identity_key.fill(0x1d);
  // The raw form puts the 64-byte signature first, followed by four 32-byte fields at offsets 64,
  // 96, 128 and 160, for 192 bytes in all.
  auto raw = binding.to_bytes();
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[63], 63);
  EXPECT_EQ(raw[64], 0xe0);
  EXPECT_EQ(raw[96], 0x50);
  EXPECT_EQ(raw[128], 0xc0);
  EXPECT_EQ(raw[160], 0x1d);
  EXPECT_EQ(raw[191], 0x1d);
  EXPECT_EQ(IdentityBinding::from_bytes(raw), binding);
  // What is signed is the raw form without its first 64 bytes, so all four fields are covered and
  // the signature is not.
  auto signed_part = binding.signed_message();
  EXPECT_TRUE(std::equal(signed_part.begin(), signed_part.end(), raw.begin() + 64));

  core::Bytes wire;
  encode_identity_binding(wire, binding);
  // On the wire the four fields come first, then a length byte and the signature: 128 + 1 + 64 =
  // 193 bytes. Byte 128 holds the length, 0x40 or 64.
  ASSERT_EQ(wire.size(), 4 * 32 + 1 + 64);
  EXPECT_EQ(wire[0], 0xe0);
  EXPECT_EQ(wire[128], 0x40);
  EXPECT_EQ(wire[129], 0);
  core::Cursor in(wire);
  auto decoded = decode_identity_binding(in);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, binding);
  // The decoder must stop exactly at the end of the binding, so that fields after it can be read
  // from the same cursor.
  EXPECT_TRUE(in.empty());

  struct Bad {
    std::size_t length_byte;
    core::DecodeErrorKind error;
  };
  // Only 64 is accepted as the length. With 65 there are too few bytes left, yet the error is
  // Invalid and not Truncated, so the length is judged before the signature is read.
  for (auto bad : {Bad{63, core::DecodeErrorKind::Invalid}, Bad{65, core::DecodeErrorKind::Invalid},
                   Bad{0, core::DecodeErrorKind::Invalid}}) {
    core::Bytes altered = wire;
    altered[128] = static_cast<std::uint8_t>(bad.length_byte);
    core::Cursor c(altered);
    auto result = decode_identity_binding(c);
    ASSERT_FALSE(result.has_value()) << bad.length_byte;
    EXPECT_EQ(result.error().kind, bad.error);
  }
  // Here the length byte is right and the last signature byte is missing, which is the Truncated
  // case.
  core::Bytes truncated(wire.begin(), wire.end() - 1);
  core::Cursor t(truncated);
  EXPECT_EQ(decode_identity_binding(t).error().kind, core::DecodeErrorKind::Truncated);
}

}  // namespace
}  // namespace vovere::crypto
