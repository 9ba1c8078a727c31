// The window actions against their unavoidable floors, each measured in turns in one run
// (counters: the action's time over the floor's):
// - "/rolecreate" on a node with 50 hubs of 20 channels, against Node::create_role alone
//   (rolecreate_over_create_role; refresh_share is the part the hub-list rebuild takes);
// - create_invite against the key pair, the secrets write, the authored event, the token and
//   the link encoding (invite_over_steps);
// - the join classifier over 10,000 pasted links with line breaks, against decode_invite_link
//   on the compact texts (classify_over_decode);
// - find_message_by_prefix in a channel of 10,000 cached messages, against a loop comparing
//   each id's leading bytes (lookup_over_loop);
// - "/identities" with 10,000 registry records, against copying the records (list_over_copy).
#include <chrono>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "gui/commands/actions.hpp"
#include "gui/state_support.hpp"
#include "hub_rules/identity.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/discovery/local_addresses.hpp"
#include "support/signed_event.hpp"

namespace vovere::gui::testing {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs f once and returns the time it took on the steady clock. The result of f is dropped, so a
// body must guard its own value against being optimised away.
template <typename F>
Clock::duration timed(F&& f) {
  const auto start = Clock::now();
  f();
  return Clock::now() - start;
}

// The command and the direct call add roles to the same hub in turn, so both meet nearly the same
// number of roles as the hub grows. The rebuild is timed by itself as a third figure and is not
// subtracted from the command's time.
void BM_RoleCreateOnManyHubs(benchmark::State& state) {
  StateFixture f;
  std::vector<core::HubId> hubs;
  for (int h = 0; h < 50; ++h) {
    auto hub = f.node->create_hub("hub " + std::to_string(h));
    for (int c = 0; c < 20; ++c)
      (void)f.node->create_channel(*hub, "channel " + std::to_string(c),
                                   hub_rules::ChannelType::Text);
    hubs.push_back(*hub);
  }
  // The list must be filled first: the selection and the id below both refer to its position 0.
  f.state->refresh_hub_lists();
  f.state->selected_hub = 0;
  // Taken from the list and not from hubs, so the floor works on the hub the command acts on,
  // whatever order the list has.
  const core::HubId selected = f.state->hub_list[0].hub_id;
  Clock::duration action{}, floor{}, refresh{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The floor appends x to this name, so pass 0 asks for r0 and r0x and no name comes twice.
    const std::string name = "r" + std::to_string(n++);
    action += timed([&] { (void)run_slash_command(*f.state, "/rolecreate " + name + " writer"); });
    floor += timed(
        [&] { (void)f.node->create_role(selected, name + "x", hub_rules::Permissions(0x70003)); });
    refresh += timed([&] { f.state->refresh_hub_lists(); });
    f.state->activity_log.clear();
    f.clear_commands();
  }
  state.counters["rolecreate_over_create_role"] = seconds(action) / seconds(floor);
  state.counters["refresh_share"] = seconds(refresh) / seconds(action);
}
// A fixed count bounds the growth of the state: 300 passes add up to 600 roles, and each
// repetition starts again from a new fixture.
BENCHMARK(BM_RoleCreateOnManyHubs)->Iterations(300)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_CreateInvite(benchmark::State& state) {
  StateFixture f;
  auto hub = *f.node->create_hub("Team");
  f.state->refresh_hub_lists();
  f.state->selected_hub = 0;
  Clock::duration action{}, floor{};
  for (auto _ : state) {
    action += timed([&] { (void)create_invite(*f.state); });
    // The floor goes through the steps by hand. The key is stored and the invite created before
    // the token is asked for, because that request names the same hub and invite id.
    floor += timed([&] {
      const auto invite = crypto::random_array<32>();
      storage::InviteKey key;
      crypto::random_bytes(key.secret_key);
      key.public_key = crypto::x25519_public_key(key.secret_key);
      key.created_at = f.clocks->system_ms();
      // 86,400,000 ms is 24 x 60 x 60 x 1000, one day. The stored key, the authored invite and the
      // link all take this same expiry.
      key.expires_at = key.created_at + 86'400'000;
      (void)f.node->store_invite_key(invite, key);
      (void)f.node->create_invite(hub, invite, 100, key.expires_at);
      auto token = f.node->channel_key_for_invite(hub, invite);
      auto link = net::discovery::encode_invite_link(
          f.local(), f.state->advertised_addr, hub, *token,
          net::discovery::local_endpoint_candidates(f.state->advertised_addr, f.state->listen_addr),
          key.expires_at, std::nullopt);
      // Without this the link would have no use, and its encoding could be dropped from the floor.
      benchmark::DoNotOptimize(link);
    });
    f.state->activity_log.clear();
    f.clear_commands();
  }
  state.counters["invite_over_steps"] = seconds(action) / seconds(floor);
}
BENCHMARK(BM_CreateInvite)->Iterations(100)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_ClassifyPastedLinks(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<std::string> pasted, compact;
  for (int i = 0; i < 10'000; ++i) {
    core::Bytes token(96);
    for (auto& b : token) b = static_cast<std::uint8_t>(rng());
    core::Id32 hub;
    for (auto& b : hub) b = static_cast<std::uint8_t>(rng());
    auto link = *net::discovery::encode_invite_link(
        hub, *core::SocketAddr::parse("192.0.2.1:4000"), hub, token,
        net::discovery::default_candidates(*core::SocketAddr::parse("192.0.2.1:4000")),
        1'800'000'000'000ULL, std::nullopt);
    compact.push_back(link);
    // The step is 62 because each break adds two characters: the first goes in at 60, the next at
    // 122, sixty link characters further on. A link of 130 characters becomes lines of 60, 60 and
    // 10; one of 120 gets a single break, as the grown length of 122 ends the loop.
    for (std::size_t at = 60; at < link.size(); at += 62) link.insert(at, "\r\n");
    pasted.push_back(std::move(link));
  }
  Clock::duration action{}, floor{};
  for (auto _ : state) {
    action += timed([&] {
      for (const auto& text : pasted) benchmark::DoNotOptimize(classify_join_text(text));
    });
    floor += timed([&] {
      for (const auto& text : compact)
        benchmark::DoNotOptimize(net::discovery::decode_invite_link(text));
    });
  }
  state.counters["classify_over_decode"] = seconds(action) / seconds(floor);
}
BENCHMARK(BM_ClassifyPastedLinks)->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_FindMessageByPrefix(benchmark::State& state) {
  StateFixture f;
  auto hub = *f.node->create_hub("Team");
  auto channel = f.node->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
  f.state->refresh_hub_lists();
  // The lookup receives the state and no channel, so the selection has to point at the channel
  // filled below.
  f.state->selected_hub = 0;
  f.state->selected_channel = 0;
  std::mt19937_64 rng(9);
  std::vector<CachedMessage> messages;
  for (int i = 0; i < 10'000; ++i) {
    CachedMessage m;
    m.author = "a";
    m.text = "t";
    m.time = static_cast<std::uint64_t>(i);
    MessageId id;
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    // Left random, two leading bytes match with a chance of 1 in 65,536, which over 10,000 ids
    // gives about a 14% chance of a stray match.
    id[0] = 0x00;  // no early match
    m.message_id = id;
    messages.push_back(std::move(m));
  }
  // The one match is the last message pushed, so a walk in that order passes the other 9,999
  // first.
  messages.back().message_id->at(0) = 0xfe;
  messages.back().message_id->at(1) = 0xdc;
  f.state->insert_cached_message(hub, channel, std::move(messages), true);
  // Read from the cache because messages has been moved from; the floor then walks the stored
  // data.
  const auto& cached = f.state->message_cache.at(ChannelKey{hub, channel});
  const std::uint8_t lead[] = {0xfe, 0xdc};
  Clock::duration action{}, floor{};
  for (auto _ : state) {
    action += timed([&] { benchmark::DoNotOptimize(find_message_by_prefix(*f.state, "FEDC")); });
    floor += timed([&] {
      std::optional<MessageId> found;
      for (const auto& m : cached) {
        if (m.message_id && std::memcmp(m.message_id->data(), lead, sizeof lead) == 0) {
          found = m.message_id;
          break;
        }
      }
      benchmark::DoNotOptimize(found);
    });
  }
  state.counters["lookup_over_loop"] = seconds(action) / seconds(floor);
}
BENCHMARK(BM_FindMessageByPrefix)->Iterations(2000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_ListIdentities(benchmark::State& state) {
  StateFixture f;
  for (int i = 0; i < bench::smoke_or(10'000, 500); ++i) {
    core::ByteArray<32> seed{};
    // The counter's bytes make each seed different: 258 begins 02 01 on a little-endian machine.
    std::memcpy(seed.data(), &i, sizeof i);
    seed[31] = 0x77;
    const auto keys = crypto::derive_identity_keys(seed);
    hub_rules::IdentityAnnounceBody body;
    body.display_name = "peer " + std::to_string(i);
    body.device_id = keys.peer_id();
    body.encryption_key = keys.encryption_public;
    // There are just 100 distinct times, so records tie: 10,000 of them give 100 per time, 500
    // give 5.
    body.announced_at = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i % 100);
    core::Bytes bytes;
    // The body carries the id and encryption key derived from the seed, and the event is signed
    // with the signing key of the same seed, so the two agree.
    hub_rules::encode_identity_announce(bytes, body);
    (void)f.node->receive_identity_event(vovere::testing::signed_event(
        keys.signing_key, std::nullopt, events::EventType::IdentityAnnounce, std::move(bytes), {},
        1));
  }
  Clock::duration action{}, floor{};
  for (auto _ : state) {
    action += timed([&] { (void)run_slash_command(*f.state, "/identities"); });
    floor += timed([&] { benchmark::DoNotOptimize(f.node->identity_records()); });
    f.state->activity_log.clear();
  }
  state.counters["list_over_copy"] = seconds(action) / seconds(floor);
}
BENCHMARK(BM_ListIdentities)->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vovere::gui::testing
