/*
 * Plays both ends of a knock in memory, with a Node holding the context and state of one side.
 * prepare_knock refuses or builds a plan and marks the target as in flight; the receiver opens the
 * plan's text and decide_answer accepts or refuses it. An accepted answer counts as running only
 * once record_answer has stored it, so the tests on duplicates and limits call the two in turn.
 * The last test covers the waits between attempts to follow knocks.
 */
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "establish/knock.hpp"
#include "establish/knock_tasks.hpp"
#include "net/discovery/knock.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::establish {
namespace {

using test::LogCapture;

core::ByteArray<32> filled(std::uint8_t b) {
  core::ByteArray<32> out;
  out.fill(b);
  return out;
}

// A fixed time in milliseconds keeps the day topics and the age limits independent of the real
// clock.
constexpr std::uint64_t kNow = 1'790'000'000'000;
const std::string kPipe = "wss://pipe.example/meet";

struct Node {
  KnockContext ctx;
  EstablishSets sets;
  KnockAnswers answers;
  std::map<PeerId, core::ByteArray<32>> registry;
  std::set<PeerId> connected;
  std::uint8_t counter = 0;

  explicit Node(std::uint8_t seed) {
    // Flipping the top bit makes the id differ from the secret's fill byte: seed 0x11 gives an id
    // filled with 0x91.
    ctx.own_id = filled(static_cast<std::uint8_t>(seed ^ 0x80));
    ctx.own_static_secret = crypto::SecretKey(filled(seed));
    ctx.own_static_public = crypto::x25519_public_key(ctx.own_static_secret.view());
    // Knocking uses the first URL, while an answer is given for either of them.
    ctx.pipe_urls = {kPipe, "wss://other.example"};
    ctx.knock_server = "http://127.0.0.1:1";
    // The callbacks capture this and read the registry, connected set and counter when called, so
    // a test may change those after construction. They are valid only for the Node object that was
    // constructed here.
    ctx.peer_static_key = [this](const PeerId& p) -> std::optional<core::ByteArray<32>> {
      auto it = registry.find(p);
      if (it == registry.end()) return std::nullopt;
      return it->second;
    };
    ctx.is_connected = [this](const PeerId& p) { return connected.contains(p); };
    // The bytes count up from 0x40 and carry on across calls, so runs are repeatable and a second
    // knock from the same node does not repeat the first one's bytes.
    ctx.random = [this](std::span<std::uint8_t> out) {
      for (auto& b : out) b = static_cast<std::uint8_t>(0x40 + counter++);
    };
    ctx.now_unix_ms = kNow;
  }
  // Works one way only: for two nodes to accept each other, both must call it.
  void knows(const Node& other) { registry[other.ctx.own_id] = other.ctx.own_static_public; }
};

OpenedKnock opened_from(const KnockPlan& plan, const Node& receiver) {
  auto packet = net::discovery::open_knock(plan.text, receiver.ctx.own_static_secret.view(),
                                           receiver.ctx.own_static_public);
  EXPECT_TRUE(packet);
  return OpenedKnock{packet->sender, packet->sender_key, packet->nonce, packet->sent_at,
                     packet->pipe_url};
}

TEST(KnockAtPipe, KnockAndAnswerMeetAtOneToken) {
  Node a(0x11), b(0x22);
  a.knows(b);
  b.knows(a);
  auto plan = prepare_knock(b.ctx.own_id, a.ctx, a.sets);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(a.sets.pipes_in_flight.contains(b.ctx.own_id));
  EXPECT_EQ(plan->pipe_url, kPipe);
  // The topic comes from the recipient's public key and the day, so the recipient can work out
  // where to listen without knowing who will knock.
  EXPECT_EQ(plan->topic, net::discovery::knock_topic(b.ctx.own_static_public,
                                                     net::discovery::knock_day(kNow)));
  auto answer = decide_answer(opened_from(*plan, b), b.ctx, b.answers);
  ASSERT_TRUE(answer);
  // opened_from hands over the sender, its key, the nonce, the time and the URL, but no token. The
  // answering side therefore has to derive the same token by itself.
  EXPECT_EQ(answer->pipe_token, plan->pipe_token);
  EXPECT_EQ(answer->sender, a.ctx.own_id);
}

TEST(KnockAtPipe, ReasonsNotToKnock) {
  Node a(0x11), b(0x22);
  a.knows(b);
  const PeerId target = b.ctx.own_id;
  struct Case {
    const char* name;
    std::function<void(Node&)> set_up;
  };
  const std::vector<Case> cases{
      {"no pipe", [](Node& n) { n.ctx.pipe_urls.clear(); }},
      {"no server", [](Node& n) { n.ctx.knock_server.reset(); }},
      {"no registry key", [](Node& n) { n.registry.clear(); }},
      {"in flight", [&](Node& n) { n.sets.pipes_in_flight.insert(target); }},
      {"six in flight",
       [](Node& n) {
         for (std::uint8_t i = 1; i <= 6; ++i) n.sets.pipes_in_flight.insert(filled(i));
       }},
      {"backing off", [&](Node& n) { n.sets.knock_backoff[target] = {n.ctx.now_mono_ms + 1, 1}; }},
      {"connected", [&](Node& n) { n.connected.insert(target); }},
  };
  // A new Node that could knock is built for each case, so the one thing set_up changes is the
  // reason for the refusal.
  for (const auto& c : cases) {
    Node n(0x11);
    n.knows(b);
    c.set_up(n);
    EXPECT_FALSE(prepare_knock(target, n.ctx, n.sets)) << c.name;
  }
  // Registering the node's own key rules out a missing key as the reason, leaving the check
  // against knocking on itself.
  a.registry[a.ctx.own_id] = a.ctx.own_static_public;
  EXPECT_FALSE(prepare_knock(a.ctx.own_id, a.ctx, a.sets)) << "self";
  Node five(0x11);
  five.knows(b);
  // Five others in flight leave room for a sixth, whereas the case above with six refuses.
  for (std::uint8_t i = 1; i <= 5; ++i) five.sets.pipes_in_flight.insert(filled(i));
  EXPECT_TRUE(prepare_knock(target, five.ctx, five.sets)) << "five in flight";

  LogCapture::get().clear();
  Node url(0x11);
  url.knows(b);
  url.ctx.pipe_urls = {"wss://" + std::string(251, 'p')};
  EXPECT_FALSE(prepare_knock(target, url.ctx, url.sets));
  EXPECT_EQ(LogCapture::get().count("could not seal a knock error=pipe URL too long"), 1u);
  // A knock that cannot be sealed must not leave the target marked as in flight, or the next
  // attempt with the same sets would be refused.
  EXPECT_FALSE(url.sets.pipes_in_flight.contains(target));
  url.ctx.pipe_urls = {"wss://" + std::string(250, 'p')};
  EXPECT_TRUE(prepare_knock(target, url.ctx, url.sets));
}

// Two nodes that know each other, with knock() building an already opened knock so that its fields
// can be altered without sealing. Calling it twice with the same time and nonce gives a duplicate.
struct AnswerFixture {
  Node a{0x11}, b{0x22};
  AnswerFixture() {
    a.knows(b);
    b.knows(a);
  }
  OpenedKnock knock(std::uint64_t sent_at, std::uint8_t nonce = 1) {
    return OpenedKnock{a.ctx.own_id, a.ctx.own_static_public, filled(nonce), sent_at, kPipe};
  }
};

TEST(AnswerKnock, Refusals) {
  struct Case {
    const char* name;
    std::function<void(OpenedKnock&, Node&)> change;
    bool answered;
  };
  // The time window includes both ends: 600000 ms (ten minutes) either way is answered, one more
  // is not. Trailing slashes are ignored when URLs are compared, but letter case and path must
  // match.
  const std::vector<Case> cases{
      {"as sent", [](OpenedKnock&, Node&) {}, true},
      {"600000 ms old", [](OpenedKnock& k, Node&) { k.knock_time = kNow - 600'000; }, true},
      {"600001 ms old", [](OpenedKnock& k, Node&) { k.knock_time = kNow - 600'001; }, false},
      {"600000 ms ahead", [](OpenedKnock& k, Node&) { k.knock_time = kNow + 600'000; }, true},
      {"600001 ms ahead", [](OpenedKnock& k, Node&) { k.knock_time = kNow + 600'001; }, false},
      {"trailing slashes", [](OpenedKnock& k, Node&) { k.pipe_url += "///"; }, true},
      {"letter case", [](OpenedKnock& k, Node&) { k.pipe_url = "wss://Pipe.example/meet"; }, false},
      {"other path", [](OpenedKnock& k, Node&) { k.pipe_url = "wss://pipe.example/meet/x"; }, false},
      {"second URL", [](OpenedKnock& k, Node&) { k.pipe_url = "wss://other.example/"; }, true},
      {"key differs", [](OpenedKnock& k, Node&) { k.sender_static_key = filled(9); }, false},
      {"unknown sender", [](OpenedKnock&, Node& n) { n.registry.clear(); }, false},
      {"own id", [](OpenedKnock& k, Node& n) { k.sender = n.ctx.own_id; }, false},
  };
  for (const auto& c : cases) {
    AnswerFixture f;
    auto k = f.knock(kNow);
    c.change(k, f.b);
    LogCapture::get().clear();
    EXPECT_EQ(decide_answer(k, f.b.ctx, f.b.answers).has_value(), c.answered) << c.name;
    if (!c.answered) {
      // The log is shared between cases and is cleared before each decision, so this count means
      // exactly one line per refusal.
      EXPECT_EQ(LogCapture::get().count("knock not answered"), 1u) << c.name;
    }
  }
}

TEST(AnswerKnock, DuplicatesReplacementsAndLimits) {
  AnswerFixture f;
  bool first_done = false;
  bool first_aborted = false;
  auto plan = decide_answer(f.knock(kNow), f.b.ctx, f.b.answers);
  ASSERT_TRUE(plan);
  record_answer(f.b.answers, *plan,
                {0, [&] { return first_done; }, [&] { first_aborted = true; }});
  // The same knock again while the answer runs: its equal sent_at refuses it.
  EXPECT_FALSE(decide_answer(f.knock(kNow), f.b.ctx, f.b.answers));
  // After the answer ended, the nonce refuses it, and its time is refreshed.
  first_done = true;
  // Moving the clock by one second lets the refreshed nonce time be told from the first. The knock
  // is then 1000 ms old, far inside the window, so its age is not what refuses it.
  f.b.ctx.now_unix_ms = kNow + 1000;
  EXPECT_FALSE(decide_answer(f.knock(kNow), f.b.ctx, f.b.answers));
  EXPECT_EQ(f.b.answers.seen_nonces.at(filled(1)), kNow + 1000);

  // A later knock replaces a running answer; an earlier one is refused.
  first_done = false;
  // From here each knock has a nonce of its own, so only the sending times decide.
  auto second = decide_answer(f.knock(kNow + 10, 2), f.b.ctx, f.b.answers);
  ASSERT_TRUE(second);
  record_answer(f.b.answers, *second, {0, [&] { return first_done; }, [&] { first_aborted = true; }});
  bool replaced_abort = false;
  auto third = decide_answer(f.knock(kNow + 20, 3), f.b.ctx, f.b.answers);
  ASSERT_TRUE(third);
  // Answers are keyed by sender. The stored abort is swapped before record_answer overwrites the
  // entry, so the flag shows that this very answer was aborted.
  f.b.answers.answers.at(f.a.ctx.own_id).abort = [&] { replaced_abort = true; };
  record_answer(f.b.answers, *third, {0, [] { return false; }, {}});
  EXPECT_TRUE(replaced_abort);
  EXPECT_FALSE(decide_answer(f.knock(kNow + 5, 4), f.b.ctx, f.b.answers));

  // Six answers to six senders: a seventh sender is refused, one of the six is considered.
  AnswerFixture g;
  std::vector<Node> senders;
  for (std::uint8_t i = 0; i < 7; ++i) senders.emplace_back(static_cast<std::uint8_t>(0x30 + i));
  // All seven senders are known, so the seventh can only be refused by the limit.
  for (std::uint8_t i = 0; i < 7; ++i) g.b.knows(senders[i]);
  auto knock_of = [&](std::size_t i, std::uint64_t t) {
    // Adding 16 * t keeps the nonces apart: sender 2 uses 0x92 at time 0 and 0xa2 at time 1, so
    // its second knock is not taken for a repeat.
    return OpenedKnock{senders[i].ctx.own_id, senders[i].ctx.own_static_public,
                       filled(static_cast<std::uint8_t>(0x90 + i + 16 * t)), kNow + t, kPipe};
  };
  for (std::size_t i = 0; i < 6; ++i) {
    auto p = decide_answer(knock_of(i, 0), g.b.ctx, g.b.answers);
    ASSERT_TRUE(p) << i;
    record_answer(g.b.answers, *p, {0, [] { return false; }, {}});
  }
  EXPECT_FALSE(decide_answer(knock_of(6, 0), g.b.ctx, g.b.answers));
  // Sender 2 already has a running answer and knocks 1 ms later. Accepting it would replace that
  // answer and keep the total at six.
  EXPECT_TRUE(decide_answer(knock_of(2, 1), g.b.ctx, g.b.answers));
}

TEST(AnswerKnock, AKnockSentJustBeforeMidnightIsFollowedAndAnsweredAfterIt) {
  // Day d ends at `midnight`; A knocks at 23:59:59.900 on day d, B follows again once its day
  // timer fired (00:00:01.000 of day d + 1) and still listens on day d's topic.
  Node a(0x11), b(0x22);
  a.knows(b);
  b.knows(a);
  // Integer division drops the time of day, so d + 1 marks the start of the next day.
  const std::uint64_t d = kNow / net::discovery::kMillisPerDay;
  const std::uint64_t midnight = (d + 1) * net::discovery::kMillisPerDay;
  a.ctx.now_unix_ms = midnight - 100;
  auto plan = prepare_knock(b.ctx.own_id, a.ctx, a.sets);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->topic, net::discovery::knock_topic(b.ctx.own_static_public, d));

  // At 100 ms before midnight the timer is 1100 ms, which lands one second into the new day. The
  // knock is thus 1100 ms old when answered.
  b.ctx.now_unix_ms = midnight - 100 + net::discovery::knock_day_timer_ms(midnight - 100);
  EXPECT_EQ(b.ctx.now_unix_ms, midnight + 1000);
  const auto topics = net::discovery::knock_follow_topics(b.ctx.own_static_public,
                                                          net::discovery::knock_day(b.ctx.now_unix_ms));
  // The topics followed on day d + 1 must still include day d's, otherwise this knock would never
  // be received.
  EXPECT_NE(topics.find(plan->topic), std::string::npos) << topics;

  const std::string line = R"({"id":"x","time":1,"event":"message","topic":")" + plan->topic +
                           R"(","message":")" + plan->text + R"("})";
  auto command = knock_from_line(line, b.ctx.own_static_secret.view(), b.ctx.own_static_public);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->knock.knock_time, midnight - 100);
  auto answer = decide_answer(command->knock, b.ctx, b.answers);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->pipe_token, plan->pipe_token);
}

TEST(KnockFollower, WaitsTwoFourEightSixteenThirtyTwoThenOneSecondAfterALongFollow) {
  using std::chrono::seconds;
  struct Step {
    std::chrono::steady_clock::duration followed;
    std::uint64_t wait_s;
  };
  // Waits double from 2 to 64 seconds, and the next, 128, is held at 120. The last row, 60,001 ms,
  // counts as long, so the comparison must be finer than whole seconds.
  const std::vector<Step> steps{
      {seconds(0), 2},  {seconds(3), 4},  {seconds(10), 8}, {seconds(1), 16},  {seconds(59), 32},
      {seconds(61), 1},                                       // a long follow resets the count
      {seconds(60), 2},                                       // exactly 60 s is not long
      {seconds(0), 4},  {seconds(0), 8},  {seconds(0), 16}, {seconds(0), 32},  {seconds(0), 64},
      {seconds(0), 120}, {seconds(0), 120}, {seconds(0), 120},
      {std::chrono::milliseconds(60'001), 1},
  };
  // The call updates this count, which carries over from step to step, so the rows cannot be
  // reordered.
  std::uint32_t failures = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(knock_follow_wait_seconds(failures, steps[i].followed), steps[i].wait_s) << "step " << i;
  }
}

}  // namespace
}  // namespace vovere::establish
