// The invite join through signaling with plain channels in place of the supervisor, an
// in-memory rendezvous topic store and shortened timings.

#include <map>

#include <gtest/gtest.h>

#include "establish/failure_log.hpp"
#include "establish/signaling.hpp"
#include "net/discovery/knock.hpp"
#include "net/discovery/signaling.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::run_until;
namespace discovery = net::discovery;

// The first byte also becomes the last byte of the peer's test address, so id(2) goes with
// 198.51.100.2.
PeerId id(std::uint8_t b) {
  PeerId out{};
  out.fill(b);
  return out;
}

// Keeps the arguments of one pipe dial for later comparison.
struct Dial {
  std::string url;
  std::string token;
  bool initiator = false;
};

// One node's run with everything it sends kept.
struct Side {
  SignalingRun run;
  std::vector<std::string> notices;
  std::vector<command::StartNatPunch> punches;
  std::vector<PipeResult> pipes;
  // Shared, because the dial closure holds on to the list while the Side around it is returned by
  // value.
  std::shared_ptr<std::vector<Dial>> dials = std::make_shared<std::vector<Dial>>();
  // The receivers are optional because they are filled in only once the channels have been made;
  // drain() must not be called before that.
  std::optional<ChannelReceiver<NodeEvent>> events;
  std::optional<ChannelReceiver<SupervisorCommand>> commands;
  std::optional<ChannelReceiver<EstablishResult>> results;
  bool ended = false;

  // Empties the three channels into the lists above and drops items of other kinds. It can be
  // called repeatedly while a run is going on, since the lists only grow.
  void drain() {
    while (auto e = events->try_receive())
      if (const auto* t = e->get_if<NodeEvent::StatusText>()) notices.push_back(t->text);
    while (auto c = commands->try_receive())
      if (auto* p = c->get_if<command::StartNatPunch>()) punches.push_back(*p);
    while (auto r = results->try_receive())
      if (auto* p = std::get_if<PipeResult>(&*r)) pipes.push_back(*p);
  }
};

// The sides made here share one topic store and one token, which is how they find each other.
// Their closures capture this object's address, so it must not be moved and must outlive the runs.
struct Signaling {
  asio::io_context io;
  std::map<std::string, std::vector<std::string>> topics;
  Bytes token = Bytes(40, 0x5A);
  HubId hub = id(0x33);

  Side side(bool inviter, PeerId own, std::vector<std::string> servers, std::chrono::milliseconds window) {
    Side s;
    auto& plan = s.run.plan;
    plan.inviter = inviter;
    plan.local_id = own;
    plan.hub = hub;
    plan.token = token;
    plan.advertised = core::SocketAddr::v4({198, 51, 100, own[0]}, 4000);
    plan.listen = core::SocketAddr::v4({0, 0, 0, 0}, 4000);
    plan.endpoints = std::move(servers);
    plan.pipe_url = "ws://pipe.test/pipe";
    // Only the joiner carries join data, which should come back in its punch and its pipe result.
    if (!inviter) plan.join = PendingJoin{hub, token};
    plan.window = window;
    // Tests rely on the 20 ms poll and the 150 ms rehandle time, and replace single fields by name
    // before starting the run.
    s.run.timings = SignalingTimings{20ms, 40ms, 10s, 100ms, 10s, 150ms, 0ms};
    s.run.candidates = [](const core::SocketAddr& a, const core::SocketAddr&) {
      return std::vector<net::EndpointCandidate>{{a, net::TransportKind::Quic, 200}};
    };
    // Some tests drain only after the run has ended, so what it sends until then has to fit in the
    // 64 places.
    auto [etx, erx] = make_channel<NodeEvent>(io.get_executor(), 64);
    auto [ctx, crx] = make_channel<SupervisorCommand>(io.get_executor(), 64);
    auto [rtx, rrx] = make_channel<EstablishResult>(io.get_executor(), 64);
    s.run.events = etx;
    s.run.commands = CommandSender(ctx);
    s.run.results = rtx;
    s.events.emplace(std::move(erx));
    s.commands.emplace(std::move(crx));
    s.results.emplace(std::move(rrx));
    s.run.publish = [this](std::string server, std::string topic,
                           std::string body) -> asio::awaitable<std::expected<void, std::string>> {
      topics[server + "/" + topic].push_back(
          fmt::format(R"({{"event":"message","topic":"{}","message":"{}"}})", topic, body));
      co_return std::expected<void, std::string>{};
    };
    // The time argument is ignored and the whole topic is returned, so each poll sees old records
    // again, the side's own among them. Leaving those out is up to the task.
    s.run.poll = [this](std::string server, std::string topic,
                        std::uint64_t) -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
      co_return topics[server + "/" + topic];
    };
    // The dial is recorded and then fails, so a pipe ends as an error result and no link has to be
    // faked.
    s.run.dial = [dials = s.dials](std::string url, std::string token,
                                   bool initiator) -> asio::awaitable<std::expected<LinkPtr, std::string>> {
      dials->push_back(Dial{url, token, initiator});
      co_return std::unexpected(std::string("no pipe here"));
    };
    return s;
  }

  // Changes to s.run belong before this call. The completion handler keeps a reference to the
  // Side, which must stay in place while io runs, and it ignores the exception, so ended tells
  // that the task is over but not that it succeeded.
  void start(Side& s) {
    asio::co_spawn(io, invite_join_signaling_task(s.run), [&s](std::exception_ptr) { s.ended = true; });
  }
  // Places a record on the topic as a peer holding the same token would, without running that
  // peer. Its port is 5000, where the sides themselves advertise 4000.
  void put_record(const std::string& server, discovery::SignalingKind kind, const PeerId& peer) {
    discovery::SignalingMessage record{kind, peer, core::SocketAddr::v4({198, 51, 100, peer[0]}, 5000), hub, {}};
    auto body = discovery::encode_signaling_message(record, discovery::signaling_message_key(token));
    ASSERT_TRUE(body);
    topics[server + "/" + discovery::signaling_topic(token)].push_back(
        fmt::format(R"({{"event":"message","message":"{}"}})", *body));
  }
};

TEST(InviteSignaling, InviterAndJoinerFindEachOtherPunchAndMeetUnderOnePipeToken) {
  Signaling net;
  auto inviter = net.side(true, id(1), {"http://a", "http://b"}, 400ms);
  auto joiner = net.side(false, id(2), {"http://b"}, 2s);
  net.start(inviter);
  net.start(joiner);
  ASSERT_TRUE(run_until(net.io, [&] {
    inviter.drain();
    joiner.drain();
    return !inviter.punches.empty() && !joiner.punches.empty() && !inviter.dials->empty() && !joiner.dials->empty();
  }));
  for (auto* side : {&inviter, &joiner}) {
    ASSERT_FALSE(side->notices.empty());
    EXPECT_EQ(side->notices.front(), kFoundThem);
  }
  EXPECT_EQ(inviter.punches[0].peer, id(2));
  EXPECT_EQ(joiner.punches[0].peer, id(1));
  // The inviter is already in the hub and has nothing to join, so the join data appears on the
  // joiner's side alone.
  EXPECT_FALSE(inviter.punches[0].join);
  ASSERT_TRUE(joiner.punches[0].join);
  EXPECT_EQ(joiner.punches[0].join->hub, net.hub);
  // Built from both ids and the invite token. Both sides have to arrive at this same value, or
  // they would present different tokens and not meet in the pipe.
  const auto token = discovery::invite_pipe_token(id(1), id(2), net.token);
  EXPECT_EQ((*inviter.dials)[0].token, token);
  EXPECT_EQ((*joiner.dials)[0].token, token);
  // Exactly one end starts the exchange, and it is the joiner.
  EXPECT_FALSE((*inviter.dials)[0].initiator);
  EXPECT_TRUE((*joiner.dials)[0].initiator);
  // The failed pipes come back as pipe results, the joiner's with its join data.
  ASSERT_TRUE(run_until(net.io, [&] {
    inviter.drain();
    joiner.drain();
    return !inviter.pipes.empty() && !joiner.pipes.empty();
  }));
  EXPECT_EQ(joiner.pipes[0].error, "no pipe here");
  EXPECT_TRUE(joiner.pipes[0].join);
  EXPECT_TRUE(run_until(net.io, [&] { return inviter.ended; }, 5s));
  inviter.drain();
  // The inviter's window closes after it has met the joiner, and that must not produce the notice
  // that nobody answered.
  for (const auto& text : inviter.notices) EXPECT_NE(text, kNobodyAnswered);
}

// The inviter publishes a little after a joiner that started at once made its first poll. The
// joiner looks again soon after its own first publication instead of a whole tick later; and
// having polled with its own record on the server before the inviter's came, it knows the
// inviter found it first and is already waiting the pipe delay, so it dials the pipe at once.
// A joiner that finds the inviter's record at its first look is the first of the two and waits.
TEST(InviteSignaling,
     AJoinerLooksAgainSoonAfterItsFirstPublicationAndOnlyTheFirstToLearnWaitsForThePipe) {
  struct Case {
    const char* name;
    bool inviter_first;  // the inviter's record is on the topic before the joiner starts
    bool dials_at_once;
  };
  const Case cases[] = {
      {"the inviter publishes after the joiner's first poll", false, true},
      {"the inviter's record is there at the joiner's first poll", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signaling net;
    // Must be on the topic before the run starts, so that the first poll already returns it.
    if (c.inviter_first) net.put_record("http://a", discovery::SignalingKind::Inviter, id(1));
    auto joiner = net.side(false, id(2), {"http://a"}, 20s);
    // The tick and the pipe delay are both 10 seconds, longer than the waits below. A punch within
    // 3 seconds can therefore only come from the early second look, and a dial within 2 seconds
    // only from skipping the delay.
    joiner.run.timings.tick = 10s;
    joiner.run.timings.repoll_after = 100ms;
    joiner.run.timings.pipe_delay = 10s;
    net.start(joiner);
    if (!c.inviter_first) {
      (void)run_until(
          net.io, [] { return false; }, 50ms);
      // At about 50 ms this falls after the first poll and before the second look at 100 ms.
      net.put_record("http://a", discovery::SignalingKind::Inviter, id(1));
    }
    ASSERT_TRUE(run_until(
        net.io,
        [&] {
          joiner.drain();
          return !joiner.punches.empty();
        },
        3s))
        << "the inviter's record waited for the next tick";
    EXPECT_EQ(joiner.punches[0].peer, id(1));
    (void)run_until(
        net.io, [&] { return !joiner.dials->empty(); }, 2s);
    // In the case that has to wait for the delay, the full 2 seconds pass above without a dial,
    // and none is expected.
    EXPECT_EQ(joiner.dials->size(), c.dials_at_once ? 1u : 0u);
  }
}

TEST(InviteSignaling, AJoinerThatFindsNobodyShowsTheNoticeAndAnInviterDoesNot) {
  struct Case {
    const char* name;
    bool inviter;
    std::vector<std::string> servers;
    bool noise;  // the topic holds only own and same-kind records
    bool notice;
  };
  const Case cases[] = {
      {"joiner without servers", false, {}, false, true},
      {"inviter without servers", true, {}, false, false},
      {"joiner hearing only itself and another joiner", false, {"http://a"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signaling net;
    auto& logs = LogCapture::get();
    logs.clear();
    if (c.noise) {
      // Neither record names an inviter: the first has the joiner's own id, the second is another
      // joiner. Both have to be ignored, so the window runs out as on an empty topic.
      net.put_record("http://a", discovery::SignalingKind::Joiner, id(2));
      net.put_record("http://a", discovery::SignalingKind::Joiner, id(9));
    }
    auto side = net.side(c.inviter, id(2), c.servers, 150ms);
    net.start(side);
    ASSERT_TRUE(run_until(net.io, [&] { return side.ended; }, 5s));
    side.drain();
    EXPECT_TRUE(side.punches.empty());
    EXPECT_EQ(side.notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(side.notices[0], kNobodyAnswered);
    }
    // The log line goes with the notice: an inviter that hears nobody ends without either.
    EXPECT_EQ(logs.count("signaling: timed out without finding peer"), c.notice ? 1u : 0u);
  }
}

TEST(InviteSignaling, ARecordSeenAgainWithinTheRehandleTimeIsHandledOnceAndLaterWithoutASecondNotice) {
  auto& logs = LogCapture::get();
  logs.clear();
  Signaling net;
  net.put_record("http://a", discovery::SignalingKind::Joiner, id(2));
  auto inviter = net.side(true, id(1), {"http://a"}, 400ms);
  net.start(inviter);
  ASSERT_TRUE(run_until(net.io, [&] { return inviter.ended; }, 5s));
  inviter.drain();
  // Polled every 20 ms for 400 ms; handled at about 0, 150 and 300 ms.
  const auto handled = logs.count("signaling: received peer address");
  // Three handlings fit into the window; a slow machine may manage only two. Without the rehandle
  // time there would be about twenty, one for each poll.
  EXPECT_GE(handled, 2u);
  EXPECT_LE(handled, 3u);
  // Each handling dials the pipe again, but the punch and the notice are sent once.
  EXPECT_EQ(inviter.dials->size(), handled);
  EXPECT_EQ(inviter.punches.size(), 1u);
  EXPECT_EQ(inviter.notices.size(), 1u);
}

TEST(InviteSignaling, AJoinerWhoseInviterIsConnectedEndsQuietlyAtItsNextTick) {
  Signaling net;
  net.put_record("http://a", discovery::SignalingKind::Inviter, id(1));
  auto joiner = net.side(false, id(2), {"http://a"}, 10s);
  // Shared with the closure, so the test can change the answer while the run is going on.
  auto connected = std::make_shared<bool>(false);
  joiner.run.is_connected = [connected](const PeerId&) { return *connected; };
  net.start(joiner);
  ASSERT_TRUE(run_until(net.io, [&] {
    joiner.drain();
    return !joiner.punches.empty();
  }));
  *connected = true;
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(net.io, [&] { return joiner.ended; }, 2s));
  // The window is 10 seconds, so ending within one shows that the connection was noticed at a tick
  // and not that time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - since, 1s);
  joiner.drain();
  ASSERT_EQ(joiner.notices.size(), 1u);
  // The found notice stays the only one; ending early must not add that nobody answered.
  EXPECT_EQ(joiner.notices[0], kFoundThem);
}

TEST(InviteSignaling, TheInviterPublishesOnItsScheduleAndANewAdvertisedAddressIsPublishedAtOnce) {
  Signaling net;
  const std::string topic = "http://a/" + discovery::signaling_topic(net.token);
  // Looks before indexing, so that counting does not itself create the topic.
  auto published = [&] { return net.topics.contains(topic) ? net.topics[topic].size() : 0u; };
  // Inviter: every 100 ms for its first 350 ms, then only on request.
  auto inviter = net.side(true, id(1), {"http://a"}, 1200ms);
  inviter.run.timings.publish_every = 100ms;
  // Publications are expected at about 0, 100, 200 and 300 ms, so four of them; the bounds below
  // allow one more or less for timing.
  inviter.run.timings.inviter_schedule = 350ms;
  net.start(inviter);
  (void)run_until(net.io, [] { return false; }, 800ms);
  // Read at 800 ms, well after the schedule ended but with 400 ms of the window left, in which a
  // stray publication would show up.
  const auto early = published();
  EXPECT_GE(early, 3u);
  EXPECT_LE(early, 5u);
  (void)run_until(net.io, [&] { return inviter.ended; }, 2s);
  EXPECT_EQ(published(), early) << "nothing after the schedule without a request";

  // Joiner: a 10 s publish period, and its advertised address changes after 200 ms.
  Signaling other;
  const std::string other_topic = "http://a/" + discovery::signaling_topic(other.token);
  auto joiner = other.side(false, id(2), {"http://a"}, 1s);
  // Longer than the whole window, so a second record can only come from the change of address.
  joiner.run.timings.publish_every = 10s;
  auto advertised = std::make_shared<core::SocketAddr>(core::SocketAddr::v4({198, 51, 100, 2}, 4000));
  joiner.run.advertised = [advertised] { return *advertised; };
  other.start(joiner);
  (void)run_until(other.io, [] { return false; }, 200ms);
  ASSERT_EQ(other.topics[other_topic].size(), 1u);
  *advertised = core::SocketAddr::v4({203, 0, 113, 7}, 4100);
  EXPECT_TRUE(run_until(other.io, [&] { return other.topics[other_topic].size() == 2; }, 500ms));
  (void)run_until(other.io, [&] { return joiner.ended; }, 2s);
  // The new address is published once and not again at later ticks.
  EXPECT_EQ(other.topics[other_topic].size(), 2u);
}

// A service that refuses every publication is warned about once, then at most once an
// interval with the failures since (the interval does not pass in this run).
TEST(InviteSignaling, RepeatedPublishFailuresOfAServiceAreOneWarning) {
  auto& logs = LogCapture::get();
  logs.clear();
  Signaling net;
  auto inviter = net.side(true, id(1), {"http://a", "http://b"}, 600ms);
  // A short period makes failures pile up within the window, so that a missing limit would show as
  // many lines.
  inviter.run.timings.publish_every = 50ms;
  auto attempts = std::make_shared<int>(0);
  inviter.run.publish = [attempts](
                            std::string, std::string,
                            std::string) -> asio::awaitable<std::expected<void, std::string>> {
    ++*attempts;
    co_return std::unexpected(std::string("publish: refused"));
  };
  inviter.run.publish_failures =
      std::make_shared<FailureLog>(kPublishFailureInterval, [] { return std::uint64_t{0}; });
  net.start(inviter);
  ASSERT_TRUE(run_until(
      net.io, [&] { return inviter.ended; }, 5s));
  // Attempts are counted over both services. At least six of them against two log lines proves
  // that failures were held back rather than absent.
  EXPECT_GE(*attempts, 6);
  EXPECT_EQ(
      logs.count("signaling: publish failed server=http://a error=publish: refused failures=1"),
      1u);
  EXPECT_EQ(logs.count("signaling: publish failed server=http://b"), 1u);
  // The total matches one line for each service, so the limit is kept per service and the first
  // failure of one does not silence the other.
  EXPECT_EQ(logs.count("signaling: publish failed"), 2u);
}

}  // namespace
}  // namespace vovere::establish
