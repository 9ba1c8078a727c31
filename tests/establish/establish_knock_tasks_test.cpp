/*
 * Runs the knock publishing task against a fake publisher and a fake dialler whose delays fix
 * which one finishes first, then checks which outcome the task reports. The second test seals a
 * real knock, wraps it in a JSON line as a follower would receive it, and checks that the
 * recipient's keys turn it into a command while other input gives nothing.
 */
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "establish/knock_tasks.hpp"
#include "net/byte_stream.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;
using test::run_task;

core::ByteArray<32> filled(std::uint8_t b) {
  core::ByteArray<32> out;
  out.fill(b);
  return out;
}

// Finishes each operation at once with a default result. That is enough to build a link, since the
// tests here check whether a link came back and send no traffic through it.
class IdleStream final : public net::ByteStream {
 public:
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{}; }
  asio::awaitable<IoResult> write_some(asio::const_buffer) override { co_return IoResult{}; }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  void close() override {}
};

LinkPtr a_link() {
  return std::make_shared<AcceptedConnection>(AcceptedConnection{
      LinkTransport::Tcp, net::PeerLink::tls(std::make_unique<IdleStream>(), {}), {}, {}, {}, {}});
}

// The timer lives in the coroutine frame, so it stays alive across the wait, and it runs on the
// executor of whichever coroutine awaits it.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The fakes below compare the pipe URL, token, topic and text with these literals, so a change
// here must be made there too.
KnockPlan plan() { return KnockPlan{filled(5), "wss://pipe", "token", "http://127.0.0.1:1", "topic", "text"}; }

TEST(KnockPublishTask, TheThreeOutcomes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds publish_after;
    bool publish_ok;
    std::chrono::milliseconds dial_after;
    bool dial_ok;
    std::string error;  // empty: a link
  };
  // A finished dial decides the result either way, even with the publication still 2 s off. A
  // failed publication at 0 ms also decides it, though the dial would have succeeded at 200 ms. A
  // successful publication decides nothing: the task goes on to the dial's outcome at 50 ms.
  // Publication errors gain the prefix "knock: ", while dial errors pass through unchanged.
  const std::vector<Case> cases{
      {"dial first", 2000ms, true, 0ms, true, ""},
      {"dial fails first", 2000ms, false, 0ms, false, "pipe: refused"},
      {"publication fails first", 0ms, false, 200ms, true, "knock: publish: status 500"},
      {"publication first, then the dial", 0ms, true, 50ms, true, ""},
      {"publication first, then a failed dial", 0ms, true, 50ms, false, "pipe: refused"},
  };
  for (const auto& c : cases) {
    // A fresh context for each case keeps a timer still pending from one case out of the next.
    asio::io_context io;
    bool initiator_flag = false;
    // The strings are taken by value so that they live in the coroutine frame and remain valid
    // after the pause.
    PublishKnock publish = [&](std::string, std::string topic,
                               std::string body) -> asio::awaitable<std::expected<void, std::string>> {
      EXPECT_EQ(topic, "topic");
      EXPECT_EQ(body, "text");
      co_await pause(c.publish_after);
      if (!c.publish_ok) co_return std::unexpected(std::string("publish: status 500"));
      co_return std::expected<void, std::string>{};
    };
    DialPipe dial = [&](std::string url, std::string token,
                        bool initiator) -> asio::awaitable<std::expected<LinkPtr, std::string>> {
      EXPECT_EQ(url, "wss://pipe");
      EXPECT_EQ(token, "token");
      initiator_flag = initiator;
      co_await pause(c.dial_after);
      if (!c.dial_ok) co_return std::unexpected(std::string("pipe: refused"));
      co_return a_link();
    };
    auto result = run_task(io, knock_publish_task(plan(), publish, dial), 10s);
    // The peer and the initiator flag are checked in the failing cases as well, so the result must
    // name the peer even when it has no link.
    EXPECT_TRUE(result.initiator) << c.name;
    EXPECT_TRUE(initiator_flag) << c.name;
    EXPECT_EQ(result.peer, filled(5)) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.link != nullptr, c.error.empty()) << c.name;
  }
}

TEST(KnockFollower, LinesBecomeAnswerCommands) {
  core::ByteArray<32> a_secret = filled(0x11), b_secret = filled(0x22);
  const auto a_pub = crypto::x25519_public_key(a_secret);
  const auto b_pub = crypto::x25519_public_key(b_secret);
  auto sealed = net::discovery::seal_knock({.own_id = filled(0xa0),
                                            .own_static_secret = a_secret,
                                            .own_static_public = a_pub,
                                            .recipient_public = b_pub,
                                            .ephemeral_secret = filled(0x33),
                                            .nonce = filled(0x44),
                                            .sent_at = 1234,
                                            .pipe_url = "wss://pipe"});
  ASSERT_TRUE(sealed);
  // The sealed text is spliced into the JSON without escaping, which works only while it holds no
  // quotes, backslashes or control characters.
  const std::string line = R"({"id":"x","time":1,"event":"message","topic":"t","message":")" +
                           sealed->text + R"("})";
  auto command = knock_from_line(line, b_secret, b_pub);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->knock.sender, filled(0xa0));
  EXPECT_EQ(command->knock.sender_static_key, a_pub);
  EXPECT_EQ(command->knock.random, filled(0x44));
  EXPECT_EQ(command->knock.knock_time, 1234u);
  EXPECT_EQ(command->knock.pipe_url, "wss://pipe");

  const std::string keepalive = R"({"id":"x","time":1,"event":"keepalive","topic":"t"})";
  // A keepalive line has no message to open, and the bytes 0xff 0xfe can never be valid UTF-8;
  // both must yield no command rather than an error.
  EXPECT_FALSE(knock_from_line(keepalive, b_secret, b_pub));
  EXPECT_FALSE(knock_from_line("\xff\xfe", b_secret, b_pub));
  EXPECT_FALSE(knock_from_line(line, a_secret, a_pub)) << "not for this node";
}

}  // namespace
}  // namespace vovere::establish
