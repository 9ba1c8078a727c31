/*
 * Feeds outcomes of connection attempts into the cascade and checks the actions it answers with,
 * and the bookkeeping sets it leaves behind. A fixture holds those sets and the callbacks that
 * tell the cascade who is connected, which relays exist and whether a relay takes a request;
 * several results can go through one fixture, since the sets carry over from one to the next.
 * Nothing here dials or sleeps: links are idle objects and clock readings are plain numbers. The
 * last two tests check retry delays and punch targets in the same way.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "establish/cascade.hpp"
#include "net/byte_stream.hpp"

namespace vovere::establish {
namespace {

namespace act = cascade_action;

core::SocketAddr at(std::string_view text) { return core::SocketAddr::parse(text).value(); }

PeerId peer(std::uint8_t b) {
  PeerId id;
  id.fill(b);
  return id;
}

template <typename T>
std::vector<T> only(const std::vector<CascadeAction>& actions) {
  std::vector<T> out;
  for (const auto& a : actions) {
    if (auto* x = std::get_if<T>(&a)) out.push_back(*x);
  }
  return out;
}

// The callbacks capture this, so a Fixture must stay where it was built; copying or moving it
// would leave them reading the old object.
struct Fixture {
  EstablishSets sets;
  CascadeInputs in;
  std::vector<PeerId> relays;
  std::set<PeerId> full_relays;
  std::set<PeerId> connected;
  std::vector<std::pair<std::uint64_t, PeerId>> requests;
  std::uint64_t next_id = 1;

  Fixture() {
    in.advertised = at("203.0.113.5:5000");
    in.is_connected = [this](const PeerId& p) { return connected.contains(p); };
    in.relay_candidates = [this](const PeerId&) { return relays; };
    in.queue_relay_request = [this](const PeerId& relay, const PeerId&,
                                    const std::vector<PeerId>& all) -> std::optional<std::uint64_t> {
      EXPECT_EQ(all, relays);
      // The id is drawn before the full check, so a relay that refuses still uses one up.
      const auto id = next_id++;
      if (full_relays.contains(relay)) return std::nullopt;
      requests.emplace_back(id, relay);
      return id;
    };
  }
  std::vector<CascadeAction> handle(EstablishResult r) {
    return handle_connection_result(std::move(r), sets, in);
  }
};

// A link that is handed around, never used.
class IdleStream final : public net::ByteStream {
 public:
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{}; }
  asio::awaitable<IoResult> write_some(asio::const_buffer) override { co_return IoResult{}; }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  void close() override {}
};

// A result with a link is a success and one with nullptr a failure; the tests choose the outcome
// that way.
LinkPtr a_link() {
  return std::make_shared<AcceptedConnection>(AcceptedConnection{
      LinkTransport::Tcp, net::PeerLink::tls(std::make_unique<IdleStream>(), {}), {}, {}, {}, {}});
}

TEST(Cascade, MemberResults) {
  struct Case {
    std::uint32_t attempt;
    std::uint32_t max_attempts;
    std::optional<std::chrono::milliseconds> next_delay;
  };
  // The delay doubles from 1 s: attempt 0 gives 1 s and attempt 3 gives 2^3 = 8 s. Attempts count
  // from 0, so 4 of 5 and 0 of 1 are the last ones and schedule nothing.
  for (const auto& c : {Case{0, 5, std::chrono::seconds(1)}, Case{3, 5, std::chrono::seconds(8)},
                        Case{4, 5, std::nullopt}, Case{0, 1, std::nullopt}}) {
    Fixture f;
    f.sets.member_reconnects_in_flight.insert(peer(7));
    auto actions = f.handle(MemberResult{peer(7), {at("192.0.2.1:1")}, c.attempt, c.max_attempts,
                                         nullptr, "timed out"});
    EXPECT_FALSE(f.sets.member_reconnects_in_flight.contains(peer(7)));
    ASSERT_FALSE(actions.empty());
    EXPECT_TRUE(std::holds_alternative<act::Knock>(actions[0])) << "knock comes first";
    auto delayed = only<act::DelayedReconnect>(actions);
    if (c.next_delay) {
      ASSERT_EQ(delayed.size(), 1u) << c.attempt;
      EXPECT_EQ(delayed[0].delay, *c.next_delay);
      // The action carries the number of the attempt that failed, not of the next one.
      EXPECT_EQ(delayed[0].attempt, c.attempt);
    } else {
      EXPECT_TRUE(delayed.empty()) << c.attempt;
    }
    EXPECT_TRUE(only<act::StatusText>(actions).empty());
  }
  Fixture f;
  auto actions = f.handle(MemberResult{peer(7), {}, 0, 5, a_link(), ""});
  auto handed = only<act::HandOver>(actions);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].expected_peer, peer(7));
  EXPECT_TRUE(handed[0].outbound);
  EXPECT_FALSE(handed[0].join);
}

// A dial that succeeds after another road linked the pair meanwhile (a punch from the other
// side, say) closes its link instead of handing over a second one; else it hands it over.
TEST(Cascade, ADialledLinkToAPeerLinkedMeanwhileIsClosed) {
  struct Case {
    const char* name;
    bool member;
    bool connected;
  };
  const Case cases[] = {
      {"member reconnect, linked meanwhile", true, true},
      {"member reconnect, not linked", true, false},
      {"direct dial, linked meanwhile", false, true},
      {"direct dial, not linked", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.connected) f.connected.insert(peer(7));
    auto actions =
        c.member ? f.handle(MemberResult{peer(7), {}, 0, 5, a_link(), ""})
                 : f.handle(DirectResult{at("198.51.100.7:4000"), peer(7), false, a_link(), ""});
    EXPECT_EQ(only<act::CloseLink>(actions).size(), c.connected ? 1u : 0u);
    EXPECT_EQ(only<act::HandOver>(actions).size(), c.connected ? 0u : 1u);
  }
}

TEST(Cascade, DirectFailureWithoutPeerShowsTheHint) {
  struct Case {
    const char* addr;
    std::string_view hint;
  };
  for (const auto& c : {Case{"203.0.113.5:4000", kHairpinHint}, Case{"198.51.100.7:4000", kFirewallHint},
                        Case{"203.0.113.5:5000", kFirewallHint},
                        Case{"[2001:db8::5]:4000", kFirewallHint}}) {
    Fixture f;
    auto actions = f.handle(DirectResult{at(c.addr), std::nullopt, true, nullptr, "refused"});
    auto texts = only<act::StatusText>(actions);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text,
              fmt::format("Connection to {} failed: refused.{}", at(c.addr).to_string(), c.hint));
    // Fallbacks are on in these results, but with no peer id there is nobody to knock for or ask a
    // relay about, so the text is the sole action.
    EXPECT_EQ(actions.size(), 1u);
  }
  EXPECT_EQ(std::string(kFirewallHint),
            " Check that VOVERE is allowed through Windows Firewall on the other PC, or use an "
            "invite link so VOVERE can exchange LAN/NAT candidates.");
}

TEST(Cascade, DirectFailureWithPeer) {
  {  // fallbacks clear: knock only
    Fixture f;
    // A relay is available, so the empty request list below comes from the clear fallback flag and
    // not from a lack of relays.
    f.relays = {peer(1)};
    auto actions = f.handle(DirectResult{at("198.51.100.7:4000"), peer(9), false, nullptr, "x"});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<act::Knock>(actions[0]));
    EXPECT_TRUE(f.requests.empty());
  }
  {  // three relays: three requests with three ids, a retry task
    Fixture f;
    f.relays = {peer(1), peer(2), peer(3)};
    auto actions = f.handle(DirectResult{at("198.51.100.7:4000"), peer(9), true, nullptr, "x"});
    ASSERT_EQ(f.requests.size(), 3u);
    EXPECT_EQ(f.requests[0].first, 1u);
    EXPECT_EQ(f.requests[2].first, 3u);
    EXPECT_TRUE(only<act::StatusText>(actions).empty());
    ASSERT_EQ(only<act::StartRetry>(actions).size(), 1u);
    // The peer stays in retrying while its retry runs, and that entry holds back further relay
    // requests and a second retry task. The test erases it to play the end of the retry, after
    // which the same failure starts a new one.
    EXPECT_TRUE(f.sets.retrying->contains(peer(9)));

    // A second failure while the retry runs: a knock, and nothing more.
    auto again = f.handle(DirectResult{at("198.51.100.7:4000"), peer(9), true, nullptr, "x"});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<act::Knock>(again[0]));
    EXPECT_EQ(f.requests.size(), 3u);
    f.sets.retrying->erase(peer(9));
    EXPECT_EQ(only<act::StartRetry>(f.handle(DirectResult{at("198.51.100.7:4000"), peer(9), true,
                                                          nullptr, "x"}))
                  .size(),
              1u);
  }
  for (bool record : {false, true}) {  // a DHT publisher's dial: its retry ends with the record
    Fixture f;
    f.relays = {peer(1)};
    auto retries = only<act::StartRetry>(
        f.handle(DirectResult{at("198.51.100.7:4000"), peer(9), true, nullptr, "x", record}));
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].while_record_lives, record);
    EXPECT_EQ(retries[0].path, storage::PeerPathKind::Direct);
  }
  {  // a LAN dial's retries are LAN dials too
    Fixture f;
    f.relays = {peer(1)};
    auto retries = only<act::StartRetry>(f.handle(DirectResult{
        at("192.0.2.20:6000"), peer(9), true, nullptr, "x", false, storage::PeerPathKind::Lan}));
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].path, storage::PeerPathKind::Lan);
  }
  for (bool all_full : {false, true}) {  // no relay, or none could take it: the no-relay text
    Fixture f;
    if (all_full) {
      f.relays = {peer(1), peer(2)};
      // Both relays decline, so no request is queued and the outcome matches the one with no
      // relays at all. The retry starts either way.
      f.full_relays = {peer(1), peer(2)};
    }
    auto actions = f.handle(DirectResult{at("198.51.100.7:4000"), peer(9), true, nullptr, "x"});
    auto texts = only<act::StatusText>(actions);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text,
              "Direct connection to 198.51.100.7:4000 failed. No connected VOVERE traffic relay is "
              "available yet; background retries will continue.");
    EXPECT_EQ(only<act::StartRetry>(actions).size(), 1u);
  }
}

TEST(Cascade, PipeResults) {
  Fixture f;
  f.sets.pipes_in_flight = {peer(4), peer(5)};
  // Answering side: handed over even when connected, with outbound clear.
  f.connected.insert(peer(4));
  auto answered = only<act::HandOver>(f.handle(PipeResult{peer(4), std::nullopt, false, a_link(), ""}));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_FALSE(answered[0].outbound);
  EXPECT_TRUE(f.sets.pipes_in_flight.contains(peer(4))) << "only the knocking side's entry goes";
  // Knocking side, connected already: the link is closed.
  auto closed = f.handle(PipeResult{peer(4), std::nullopt, true, a_link(), ""});
  EXPECT_EQ(only<act::CloseLink>(closed).size(), 1u);
  EXPECT_FALSE(f.sets.pipes_in_flight.contains(peer(4)));

  // Six failed initiated pipes: 60 .. 960 s, then 1800 s; one success clears.
  const std::vector<std::uint64_t> waits{60, 120, 240, 480, 960, 1800, 1800};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    f.in.now_ms = 1'000'000 * (i + 1);
    f.handle(PipeResult{peer(5), std::nullopt, true, nullptr, "pipe: closed"});
    EXPECT_EQ(f.sets.knock_backoff[peer(5)].not_before_ms, f.in.now_ms + waits[i] * 1000) << i;
    EXPECT_TRUE(knock_held_back(f.sets, peer(5), f.in.now_ms + waits[i] * 1000 - 1));
    EXPECT_FALSE(knock_held_back(f.sets, peer(5), f.in.now_ms + waits[i] * 1000));
  }
  // A failed answer does not raise the back-off.
  f.handle(PipeResult{peer(6), std::nullopt, false, nullptr, "x"});
  // This uses contains() and not indexing, since indexing would create the very entry being ruled
  // out.
  EXPECT_FALSE(f.sets.knock_backoff.contains(peer(6)));
  // The join names peer 8 while the pipe is to peer 5: it has to reach the hand-over unchanged.
  const PendingJoin join{peer(8), {1, 2}};
  auto handed = only<act::HandOver>(f.handle(PipeResult{peer(5), join, true, a_link(), ""}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].outbound);
  EXPECT_EQ(handed[0].join, join);
  EXPECT_FALSE(f.sets.knock_backoff.contains(peer(5)));
}

TEST(RetrySchedule, DelaysAndJitter) {
  const RetrySchedule s;
  const std::vector<std::uint64_t> delays{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t n = 0; n < delays.size(); ++n) EXPECT_EQ(retry_delay_ms(s, n), delays[n]) << n;
  EXPECT_EQ(retry_delay_ms(s, 1'000'000), 30000u);
  // Here the first doubling still fits and the second would overflow; the result sticks at the
  // largest 64-bit value instead of wrapping to a smaller delay.
  EXPECT_EQ(retry_delay_ms(RetrySchedule{~0ull / 2, ~0ull}, 12), ~0ull) << "saturates";
  std::uint64_t seen_bound = 0;
  auto top = [&](std::uint64_t bound) {
    seen_bound = bound;
    return bound;
  };
  // The random source is given a quarter of the delay as its bound and may return the bound
  // itself: 500 + 125 = 625. Jitter is added after the cap, so attempt 20 can wait 30000 + 7500 =
  // 37500 ms, and a draw of 0 leaves the bare delay.
  EXPECT_EQ(retry_wait_ms(s, 0, top), 625u);
  EXPECT_EQ(seen_bound, 125u);
  EXPECT_EQ(retry_wait_ms(s, 20, top), 37500u);
  EXPECT_EQ(retry_wait_ms(s, 20, [](std::uint64_t) { return 0; }), 30000u);
}

TEST(PunchTargets, RetainAndStep) {
  PunchTarget t;
  t.addrs = {at("192.0.2.1:1"), at("192.0.2.2:1"), at("192.0.2.3:1")};
  t.addr = at("192.0.2.9:1");
  t.peer_id = peer(3);
  std::vector<PunchTarget> list{t};
  std::vector<core::SocketAddr> tried;
  for (std::uint64_t ms = 0; ms <= 70'000; ms += 1000) {
    for (const auto& p : punch_retry_step(list, ms)) tried.push_back(p.addr);
  }
  // Every 2 s from 2 s on, cycling A, B, C, until the 30th attempt at 60 s.
  ASSERT_EQ(tried.size(), 30u);
  EXPECT_EQ(tried[0], t.addrs[0]);
  EXPECT_EQ(tried[1], t.addrs[1]);
  EXPECT_EQ(tried[2], t.addrs[2]);
  EXPECT_EQ(tried[3], t.addrs[0]);
  EXPECT_TRUE(list.empty());

  std::vector<DuePunch> due;
  PunchTarget primary;
  primary.addr = at("192.0.2.9:1");
  primary.started_ms = 5000;
  primary.last_attempt_ms = 5000;
  EXPECT_TRUE(retain_punch_target(primary, 6999, due));
  EXPECT_TRUE(due.empty());
  EXPECT_TRUE(retain_punch_target(primary, 7000, due));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].addr, primary.addr) << "no addresses: the primary";
  // 1000 lies before the start at 5000. Plain unsigned subtraction would wrap to a huge age and
  // drop the target; it is kept, and due stays at one entry.
  EXPECT_TRUE(retain_punch_target(primary, 1000, due)) << "a clock that reads earlier";
  EXPECT_EQ(due.size(), 1u);
  // The age limit is 61 s from started_ms: 60,999 ms is kept and 61,000 ms is dropped.
  EXPECT_TRUE(retain_punch_target(primary, 5000 + 60'999, due));
  EXPECT_FALSE(retain_punch_target(primary, 5000 + 61'000, due));
  // The clock is put at 6000, an age of 1 s, so the attempt count alone decides: 29 leaves one
  // more, 30 is the end.
  primary.attempts = 29;
  EXPECT_TRUE(retain_punch_target(primary, 6000, due));
  primary.attempts = 30;
  EXPECT_FALSE(retain_punch_target(primary, 6000, due));
}

}  // namespace
}  // namespace vovere::establish
