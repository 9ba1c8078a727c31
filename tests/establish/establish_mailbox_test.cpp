/*
 * The mailbox's two halves are run against an in-memory topic store: one publishes a sealed invite
 * link under a key derived from a short code, the other polls that topic and reports an event. The
 * fakes stand in for network, clock and sleep, so half-hour waits finish at once and their lengths
 * can be compared. Published bodies are stored as JSON lines under server and topic, which is
 * where a later fetch reads them. The remaining tests pin the failure log that limits repeated
 * warnings, and the split of the derived key.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include "establish/failure_log.hpp"
#include "establish/mailbox.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::run_void;

// The exact spelling matters, since the mailbox is derived from these characters, dash and
// capitals included.
const std::string kCode = "ABCD-2345";

// The message is inserted without JSON escaping, so it must hold no quote or backslash.
std::string line_of(std::string_view message) {
  return fmt::format(R"({{"id":"i","time":1,"event":"message","topic":"t","message":"{}"}})", message);
}

// The closures handed out capture this object's address, so it must stay in place and outlive the
// coroutines that call them.
struct Services {
  std::map<std::string, std::vector<std::string>> lines;  // server/topic -> lines
  std::set<std::string> down;
  std::set<std::string> refusing;  // answer with a status outside 200..299
  std::vector<std::string> published_to;
  PublishNote publish() {
    return [this](std::string server, std::string topic,
                  std::string body) -> asio::awaitable<std::expected<void, std::string>> {
      // The refusal comes before anything is recorded, so a server that is down never shows up in
      // published_to.
      if (down.contains(server)) co_return std::unexpected(std::string("publish: refused"));
      published_to.push_back(server);
      lines[server + "/" + topic].push_back(line_of(body));
      co_return std::expected<void, std::string>{};
    };
  }
  FetchNotes fetch() {
    return [this](std::string server, std::string topic)
               -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
      if (down.contains(server)) co_return std::unexpected("notes: refused by " + server);
      // A down server and a refusing one both fail with plain text, so the wording of the error is
      // the sole difference between them.
      if (refusing.contains(server)) co_return std::unexpected(std::string("notes status: 503"));
      // Indexing creates an empty topic when nobody has published there, so a reachable server
      // without the code answers successfully with no lines.
      co_return lines[server + "/" + topic];
    };
  }
};

// No real time passes: each requested wait is recorded and the coroutine carries on at once.
struct Sleeps {
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> after;
  Sleep sleep() {
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      // The hook runs before the sleeper resumes, so a fake clock moved here is already ahead at
      // the sleeper's next reading.
      if (after) after();
      co_return;
    };
  }
};

// Runs one poll to its end on an io_context of its own, then takes at most one event from the
// channel. An empty result means the poller ended without reporting anything.
std::optional<NodeEvent> poll(Services& services, std::string code, Sleeps& sleeps,
                              std::vector<std::string> servers = {"http://a"},
                              std::shared_ptr<FailureLog> failures = nullptr) {
  asio::io_context io;
  auto [tx, rx] = make_channel<NodeEvent>(io.get_executor(), 4);
  run_void(io, poll_invite_code_mailbox(MailboxPoller{std::move(servers), std::move(code),
                                                      services.fetch(), tx, sleeps.sleep(),
                                                      std::move(failures)}));
  return rx.try_receive();
}

TEST(InviteMailbox, PublisherAndPollerMeet) {
  Services services;
  services.down.insert("http://down");
  std::uint64_t now = 1000;
  Sleeps publisher_sleeps;
  // The clock starts at 1,000 and the link expires at 3,601,000. Passes run at 1,000 and
  // 1,801,000; after the second wait the clock has reached the expiry, which ends the loop with
  // two publications and two waits.
  publisher_sleeps.after = [&] { now += 1'800'000; };
  asio::io_context io;
  LogCapture::get().clear();
  run_void(io, publish_invite_code(MailboxPublisher{{"http://down", "http://a"},
                                                    kCode,
                                                    "vovere://invite/abc",
                                                    1000 + 2 * 1'800'000,
                                                    [&] { return now; },
                                                    services.publish(),
                                                    publisher_sleeps.sleep()}));
  EXPECT_EQ(services.published_to, (std::vector<std::string>{"http://a", "http://a"}));
  EXPECT_EQ(publisher_sleeps.waits, (std::vector<std::chrono::milliseconds>{1800s, 1800s}));
  // The failing server is tried again in the second pass, and its failure does not keep the other
  // one from being served.
  EXPECT_EQ(LogCapture::get().count("invite code: publish failed server=http://down"), 2u);

  Sleeps sleeps;
  auto event = poll(services, kCode, sleeps, {"http://down", "http://a"});
  ASSERT_TRUE(event);
  auto* resolved = std::get_if<node_event::InviteCodeResolved>(&event->value);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->link, "vovere://invite/abc");
  // The link is found in the first pass although the first server listed is down, so no wait was
  // needed.
  EXPECT_TRUE(sleeps.waits.empty());
}

TEST(InviteMailbox, PollerCases) {
  const auto mailbox = invite_code_mailbox_key(kCode);
  const auto other = invite_code_mailbox_key("ZZZZ-9999");
  Services services;
  auto& lines = services.lines["http://a/" + mailbox.topic];
  lines.push_back(line_of(seal_mailbox_entry(mailbox.key.view(), "vovere://invite/old").value()));
  lines.push_back(line_of(seal_mailbox_entry(mailbox.key.view(), "vovere://invite/new").value()));
  // This entry lies on the right topic but is sealed with another code's key. It and the two
  // unusable lines after it must be passed over, leaving the later of the two readable links as
  // the answer.
  lines.push_back(line_of(seal_mailbox_entry(other.key.view(), "vovere://invite/other").value()));
  lines.push_back(R"({"id":"k","time":1,"event":"keepalive","topic":"t"})");
  lines.push_back(line_of("not base64"));
  {
    Sleeps sleeps;
    auto event = poll(services, kCode, sleeps);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<node_event::InviteCodeResolved>(event->value).link, "vovere://invite/new");
  }
  // The poller does not normalise the code: without the dash or in lower case it misses the
  // mailbox of ABCD-2345, and the event returns the code as it was given.
  for (const std::string code : {"ABCD2345", "abcd-2345"}) {
    Sleeps sleeps;
    auto event = poll(services, code, sleeps);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<node_event::InviteCodeUnanswered>(event->value).code, code);
    EXPECT_EQ(sleeps.waits.size(), 10u);
  }
  Services all_down;
  all_down.down = {"http://a", "http://b"};
  Sleeps sleeps;
  auto event = poll(all_down, kCode, sleeps, {"http://a", "http://b"});
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<node_event::InviteCodeUnanswered>(event->value));
  // Ten waits of three seconds make the poller give up after about half a minute.
  EXPECT_EQ(sleeps.waits, std::vector<std::chrono::milliseconds>(10, 3s));
}

// A failed fetch is warned, at most once a minute per service with the failures it stands
// for; when no service answered at all, the unanswered code names the first error, and a
// service that answered (even with a refusal) leaves it to the code.
TEST(InviteMailbox, FailedFetchesAreWarnedPerServiceAndNoAnswerAtAllIsTold) {
  struct Case {
    const char* name;
    std::set<std::string> down;
    std::set<std::string> refusing;
    // Holds the error expected in the event; empty when at least one service answered.
    std::optional<std::string> unreachable;
    std::size_t lines_a;
    std::size_t lines_b;
  };
  const Case cases[] = {
      {"every service down", {"http://a", "http://b"}, {}, "notes: refused by http://a", 4, 4},
      {"one down, one refusing", {"http://a"}, {"http://b"}, std::nullopt, 4, 4},
      {"one down, one without the code", {"http://a"}, {}, std::nullopt, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    services.down = c.down;
    services.refusing = c.refusing;
    // Twenty seconds pass between passes: ten passes span three minutes.
    std::uint64_t now = 0;
    Sleeps sleeps;
    sleeps.after = [&] { now += 20'000; };
    LogCapture::get().clear();
    auto event = poll(services, kCode, sleeps, {"http://a", "http://b"},
                      std::make_shared<FailureLog>(kFetchFailureInterval, [&] { return now; }));
    ASSERT_TRUE(event);
    const auto* unanswered = std::get_if<node_event::InviteCodeUnanswered>(&event->value);
    ASSERT_NE(unanswered, nullptr);
    EXPECT_EQ(unanswered->unreachable, c.unreachable);
    // Failures fall at 0, 20, up to 180 seconds. Lines are admitted at 0, 60, 120 and 180 seconds,
    // which gives four lines for ten failures: 1 + 3 + 3 + 3.
    EXPECT_EQ(LogCapture::get().count("invite code: fetch failed server=http://a"), c.lines_a);
    EXPECT_EQ(LogCapture::get().count("invite code: fetch failed server=http://b"), c.lines_b);
    // The first line stands for one failure, each later one for three.
    EXPECT_EQ(
        LogCapture::get().count("server=http://a error=notes: refused by http://a failures=1"), 1u);
    EXPECT_EQ(
        LogCapture::get().count("server=http://a error=notes: refused by http://a failures=3"), 3u);
  }
}

// Repeated failures of one endpoint: the first line, then at most one an interval telling how
// many failures it stands for; endpoints apart.
TEST(FailureLog, OneLineAnIntervalPerEndpointWithTheFailuresItStandsFor) {
  std::uint64_t now = 0;
  FailureLog log(std::chrono::minutes(10), [&] { return now; });
  struct Step {
    std::uint64_t at_ms;
    const char* endpoint;
    std::optional<std::uint64_t> line;
  };
  // An empty line means the failure is only counted. The line at 600,000 covers the failures at
  // 15,000 and 599,999 and itself, hence 3; the one at 1,300,000 covers 600,001 and itself, hence
  // 2. Exactly one full interval after the last line is enough.
  const Step steps[] = {
      {0, "http://a", 1},         {15'000, "http://a", {}},   {30'000, "http://b", 1},
      {599'999, "http://a", {}},  {600'000, "http://a", 3},   {600'001, "http://a", {}},
      {1'300'000, "http://a", 2}, {1'300'000, "http://b", 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now = step.at_ms;
    EXPECT_EQ(log.admit(step.endpoint), step.line);
  }
}

// A clock equal to the expiry already counts as expired, and the check comes before the first
// publication and the first wait.
TEST(InviteMailbox, ExpiredPublisherPublishesNothing) {
  Services services;
  Sleeps sleeps;
  asio::io_context io;
  run_void(io, publish_invite_code(MailboxPublisher{{"http://a"}, kCode, "vovere://invite/x", 5000,
                                                    [] { return std::uint64_t{5000}; },
                                                    services.publish(), sleeps.sleep()}));
  EXPECT_TRUE(services.published_to.empty());
  EXPECT_TRUE(sleeps.waits.empty());
}

// The code is hashed to 48 bytes: the first 16 become the topic as 32 hex digits, the other 32 the
// sealing key.
TEST(InviteCodeMailboxKey, SplitsArgon2idOfTheCode) {
  const std::string code = "K7Q2-M9XD";
  std::array<std::uint8_t, 48> expected{};
  const std::string salt = "marble fjord lynx 058";
  // Two passes over 19,456 KiB in one lane. Salt, costs and output length all feed the hash, so
  // changing one of them on one side would keep publisher and poller from meeting.
  ASSERT_EQ(argon2id_hash_raw(2, 19'456, 1, code.data(), code.size(), salt.data(), salt.size(),
                              expected.data(), expected.size()),
            ARGON2_OK);

  const auto derived = invite_code_mailbox_key(code);
  EXPECT_EQ(derived.topic, core::to_hex(core::ByteView(expected.data(), 16)));
  EXPECT_EQ(derived.topic.size(), 32u);
  EXPECT_EQ(core::Bytes(derived.key.data(), derived.key.data() + 32),
            core::Bytes(expected.begin() + 16, expected.end()));
  // One changed character is enough to lead to another topic.
  EXPECT_NE(invite_code_mailbox_key("K7Q2-M9XE").topic, derived.topic);
}

}  // namespace
}  // namespace vovere::establish
