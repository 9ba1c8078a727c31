// Applying a received batch of 10,000 events of one hub with Node::ingest_events (parent
// checks, ledger inserts under the hubs lock, the journal write), beside inserting the same
// events into a bare ledger and beside writing them to a journal alone. The counters give
// events per second; ingest overhead = ingest time / insert time, journal share = journal
// time / ingest time.
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/event_journal.hpp"
#include "app/node.hpp"
#include "crypto/identity.hpp"
#include "hub_rules/bodies.hpp"
#include "support/signed_event.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::app {
namespace {

using events::EventEnvelope;
using events::EventType;

// The size of the batch and also the number each benchmark expects to see applied, so a rejected
// event shows up as an error instead of a better rate.
constexpr std::size_t kEvents = 10'000;
// A fixed time keeps the hub id the same in each run; the node under test gets it as its clock
// too.
constexpr std::uint64_t kCreatedAt = 1'700'000'000'000;

template <typename Body, typename Writer>
core::Bytes encoded(Writer&& write, const Body& body) {
  core::Bytes out;
  write(out, body);
  return out;
}

// The same byte gives the same keys in each run. The hub's owner uses 0x44 and the receiving node
// 0x45, so the node ingests events signed by another identity.
crypto::IdentityKeys keys_from(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

struct Batch {
  events::HubId hub_id{};
  events::PeerId owner{};
  hub_rules::HubMetadata metadata;
  std::vector<EventEnvelope> events;
};

// The owner's hub as one chain: the genesis, eight channels, then channel updates and pins.
const Batch& batch() {
  // Built once, on the first call, and shared by the three benchmarks. They call batch() before
  // their loops, so signing 10,000 events is never timed.
  static const Batch made = [] {
    Batch out;
    const auto keys = keys_from(0x44);
    out.owner = keys.peer_id();
    out.metadata.name = "bench";
    out.metadata.created_at = kCreatedAt;
    out.hub_id = hub_rules::derive_hub_id(out.owner, out.metadata.name, kCreatedAt);
    std::vector<events::EventId> parents;
    auto add = [&](EventType type, core::Bytes body) {
      // An empty parent list makes the first event the root. Logical times follow the position:
      // the genesis has 1, the first channel 2.
      auto e = vovere::testing::signed_event(keys.signing_key, out.hub_id, type, std::move(body),
                                             parents, out.events.size() + 1);
      // The id has to be read before the event is moved into the list; it becomes the only parent
      // of the next event, which makes the history one chain.
      parents = {e.id()};
      out.events.push_back(std::move(e));
    };
    add(EventType::HubCreate, encoded(hub_rules::encode_hub_metadata, out.metadata));
    std::vector<core::Id32> channels;
    for (std::uint8_t i = 0; i < 8; ++i) {
      core::Id32 id{};
      id.fill(static_cast<std::uint8_t>(0xC0 + i));
      channels.push_back(id);
      add(EventType::ChannelCreate,
          encoded(hub_rules::encode_channel_body,
                  hub_rules::ChannelBody{id, {"channel", std::nullopt, i, hub_rules::ChannelType::Text}}));
    }
    while (out.events.size() < kEvents) {
      const std::size_t n = out.events.size();
      // The channel count is even, so updates (even n) land on channels 0, 2, 4 and 6 and pins
      // (odd n) on 1, 3, 5 and 7. The first event here has n = 9 and pins in channel 1.
      const auto& channel = channels[n % channels.size()];
      if (n % 2 == 0) {
        add(EventType::ChannelUpdate,
            encoded(hub_rules::encode_channel_body,
                    hub_rules::ChannelBody{channel, {"renamed", std::string("topic"), 1,
                                                     hub_rules::ChannelType::Text}}));
      } else {
        core::Id32 message{};
        // The event's position, lowest byte first, makes each pinned message id different: n = 301
        // gives 0x2D, 0x01, then zeros.
        for (int b = 0; b < 8; ++b) message[b] = static_cast<std::uint8_t>(n >> (8 * b));
        add(EventType::MessagePin,
            encoded(hub_rules::encode_pin_body, hub_rules::PinBody{channel, message}));
      }
    }
    return out;
  }();
  return made;
}

// The process id separates runs and the counter separates calls, so no iteration finds a journal
// left by an earlier one.
std::filesystem::path fresh_dir() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("vovere-ingest-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_NodeIngestEvents(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    auto node = std::make_unique<Node>(dir, keys_from(0x45), [] { return kCreatedAt; });
    // The node has to know the hub before the batch arrives. It gets just the id and the owner
    // here; the genesis in the batch carries the metadata.
    node->ensure_placeholder_hub(b.hub_id, b.owner);
    // Ingesting consumes the vector, so each iteration copies the shared batch while the timer is
    // paused.
    std::vector<EventEnvelope> events = b.events;
    state.ResumeTiming();
    const auto outcome = node->ingest_events(std::move(events));
    state.PauseTiming();
    if (outcome.applied != kEvents) state.SkipWithError("not every event was applied");
    // The node goes before its folder, so it is not still using the files when they are removed.
    node.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  // kIsRate divides the total by the measured time, without the paused parts: three iterations
  // taking 1.5 s in all give 30,000 / 1.5 = 20,000 events per second.
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
}
// Wall-clock time also counts waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_NodeIngestEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LedgerInsertSameEvents(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    state.PauseTiming();
    hub_rules::HubMetadata placeholder;
    // The ledger starts from placeholder metadata, as a hub does whose genesis has not arrived
    // yet.
    placeholder.name = std::string(kPlaceholderHubName);
    sync::HubLedger ledger(hub_rules::HubState(b.hub_id, b.owner, placeholder));
    std::vector<EventEnvelope> events = b.events;
    state.ResumeTiming();
    std::size_t applied = 0;
    // Each successful insert adds 1. The order matters, since each event names the one before it
    // as its parent.
    for (auto& e : events) applied += ledger.insert(std::move(e), true).has_value();
    state.PauseTiming();
    if (applied != kEvents) state.SkipWithError("not every event was applied");
    state.ResumeTiming();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LedgerInsertSameEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JournalWriteSameEvents(benchmark::State& state) {
  const Batch& b = batch();
  const auto keys = keys_from(0x45);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    EventJournal journal(dir / "events", keys.storage_key.copy());
    state.ResumeTiming();
    // The whole batch goes out in one append and is only read, so no copy is needed as in the
    // other two benchmarks.
    if (!append_event_journal(journal, b.hub_id, b.events)) state.SkipWithError("journal write failed");
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalWriteSameEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vovere::app
