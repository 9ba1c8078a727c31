#pragma once
// A node in a temporary data folder with a settable clock, and helpers to sign events with
// any identity.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/node.hpp"
#include "crypto/identity.hpp"
#include "support/signed_event.hpp"
#include "support/temp_dir.hpp"

namespace vovere::app {

// Reaches the node's areas to poison them as a failing step would.
struct NodeTestAccess {
  template <typename Area>
  static void fail_in(Area& area) {
    area.with([](auto&) -> void { throw std::runtime_error("step failed on purpose"); });
  }
  static void poison_identities(Node& node) { fail_in(node.identities_); }
  static void poison_hubs(Node& node) { fail_in(node.hubs_); }
  static void poison_secrets(Node& node) { fail_in(node.secrets_); }
  static void poison_ratchets(Node& node) { fail_in(node.ratchets_); }
};

namespace testing {

using vovere::testing::TempDir;

inline crypto::IdentityKeys keys_from(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

inline core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// An event signed by `keys` on the given parents.
inline events::EventEnvelope signed_event(const crypto::IdentityKeys& keys,
                                        std::optional<events::HubId> hub, events::EventType type,
                                        core::Bytes body, std::vector<events::EventId> parents,
                                        std::uint64_t time) {
  return vovere::testing::signed_event(keys.signing_key, hub, type, std::move(body),
                                       std::move(parents), time);
}

class NodeTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 1'700'000'000'000;

  std::unique_ptr<Node> make_node(std::uint8_t seed = 1) {
    return std::make_unique<Node>(dir.path, keys_from(seed), [this] { return now.load(); });
  }
  void restart() {
    node.reset();
    node = make_node();
  }

  TempDir dir;
  std::atomic<std::uint64_t> now{kStart};
  std::unique_ptr<Node> node = make_node();
};

}  // namespace testing
}  // namespace vovere::app
