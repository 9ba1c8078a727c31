/*
 * Runs the signaling client against RendezvousFixture over real loopback connections. Client and
 * fixture share one io_context, and run() drives it until the client's task is done, so between
 * two calls a test can change switches or read the recorded requests without locking. The tests go
 * from publish and poll through statuses, timeouts and size limits to the follow stream, and
 * finish with an encoded record sent through the service. Errors are compared as text because
 * their prefix names the operation that failed.
 */
#include "net/discovery/rendezvous.hpp"

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "discovery/rendezvous_fixture.hpp"
#include "net/discovery/signaling.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::RendezvousFixture;
using test_support::run_until_done;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  return run_until_done(io, std::move(task));
}

// Only slashes at the end go, the one before "ntfy" stays. A base made of nothing but slashes is
// reduced to an empty one, which leaves "/t".
TEST(TopicUrl, DropsEveryTrailingSlash) {
  EXPECT_EQ(topic_url("https://a.example/ntfy///", "t"), "https://a.example/ntfy/t");
  EXPECT_EQ(topic_url("https://a.example", "t"), "https://a.example/t");
  EXPECT_EQ(topic_url("///", "t"), "/t");
}

TEST(Rendezvous, PublishThenPollAndNotes) {
  asio::io_context io;
  RendezvousFixture fixture(io);
  fixture.start();
  // The extra slashes stay on the base for the whole test, so the request lines checked below also
  // show that each call removes them.
  const std::string base = fixture.base_url() + "///";
  EXPECT_TRUE(run(io, signaling_publish(base, "topic1", "hello")).has_value());
  EXPECT_TRUE(run(io, signaling_publish(base, "topic1", "second")).has_value());
  fixture.store("topic2", "elsewhere");
  // Stamped 1000 seconds after the Unix epoch and thus outside the 300 second look-back: the poll
  // below must not return it although the topic matches.
  fixture.store("topic1", "too old", 1000);
  // Direct calls to store() bypass HTTP, so just the two publishes are counted.
  ASSERT_EQ(fixture.requests.size(), 2u);
  EXPECT_EQ(fixture.requests[0], "POST /topic1");
  EXPECT_EQ(fixture.bodies, (std::vector<std::string>{"hello", "second"}));

  auto lines = run(io, signaling_poll(base, "topic1", 300));
  ASSERT_TRUE(lines.has_value()) << lines.error();
  EXPECT_EQ(fixture.requests.back(), "GET /topic1/json?poll=1&since=300s");
  std::vector<std::string> messages;
  for (const auto& line : *lines) {
    if (auto m = message_of_line(line)) messages.push_back(*m);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"hello", "second"}));

  // Notes take no look-back argument; the request line shows a fixed one of 3600 seconds.
  auto notes = run(io, signaling_notes(base, "topic2"));
  ASSERT_TRUE(notes.has_value()) << notes.error();
  EXPECT_EQ(fixture.requests.back(), "GET /topic2/json?poll=1&since=3600s");
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ(message_of_line((*notes)[0]), "elsewhere");

  // A topic without messages is a success with no lines, not an error.
  auto empty = run(io, signaling_poll(base, "nothing-here", 300));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Rendezvous, StatusesAndTransportErrors) {
  asio::io_context io;
  RendezvousFixture fixture(io);
  fixture.start();
  // An empty text in a row means that the call must succeed. 204 is accepted although it is not
  // 200, while 302 is reported like a failure, so redirects are not followed.
  const struct {
    int status;
    std::string publish, poll, notes, follow;
  } cases[] = {
      {204, "", "", "", ""},
      {302, "publish status: 302", "poll status: 302", "notes status: 302", "follow status: 302"},
      {500, "publish status: 500", "poll status: 500", "notes status: 500", "follow status: 500"},
  };
  for (const auto& c : cases) {
    fixture.status = c.status;
    auto published = run(io, signaling_publish(fixture.base_url(), "t", "x"));
    EXPECT_EQ(published.has_value() ? "" : published.error(), c.publish) << c.status;
    auto polled = run(io, signaling_poll(fixture.base_url(), "t", 300));
    EXPECT_EQ(polled.has_value() ? "" : polled.error(), c.poll) << c.status;
    auto notes = run(io, signaling_notes(fixture.base_url(), "t"));
    EXPECT_EQ(notes.has_value() ? "" : notes.error(), c.notes) << c.status;
    // A status is an answer of the service.
    EXPECT_TRUE(polled || answered_by_service(polled.error()));
    EXPECT_TRUE(notes || answered_by_service(notes.error()));
    // Follow is left out for 204, whose row has no error text to compare with.
    if (!c.follow.empty()) {
      auto follow = run(io, signaling_follow(fixture.base_url(), "t", 10, 1s));
      EXPECT_EQ(follow.has_value() ? "" : follow.error(), c.follow) << c.status;
    }
  }
  fixture.status = 0;

  // Nothing listening.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto published = run(io, signaling_publish(dead, "t", "x"));
  ASSERT_FALSE(published.has_value());
  // Only the prefix is compared, as the rest of the text comes from the failed connection and can
  // differ between systems.
  EXPECT_TRUE(published.error().starts_with("publish: ")) << published.error();
  auto polled = run(io, signaling_poll(dead, "t", 300));
  ASSERT_FALSE(polled.has_value());
  EXPECT_TRUE(polled.error().starts_with("poll: ")) << polled.error();
  auto notes = run(io, signaling_notes(dead, "t"));
  ASSERT_FALSE(notes.has_value());
  EXPECT_TRUE(notes.error().starts_with("notes: ")) << notes.error();
  // The counterpart of the checks in the loop: here no service replied, and callers can tell that
  // from the error text alone.
  EXPECT_FALSE(answered_by_service(notes.error()));
  EXPECT_FALSE(answered_by_service(polled.error()));
}

TEST(Rendezvous, SlowAnswersTimeOut) {
  asio::io_context io;
  RendezvousFixture fixture(io);
  fixture.start();
  fixture.head_delay = 2s;
  RendezvousSettings settings;
  // Both limits lie well below the 2 s delay of the head. Follow must report "timed out" and not
  // "silent", so waiting for the head is kept apart from the idle limit of 1 s passed to it.
  settings.request_timeout = 300ms;
  settings.head_timeout = 300ms;
  EXPECT_EQ(run(io, signaling_publish(fixture.base_url(), "t", "x", settings)).error(),
            "publish: timed out");
  EXPECT_EQ(run(io, signaling_poll(fixture.base_url(), "t", 300, settings)).error(),
            "poll: timed out");
  EXPECT_EQ(run(io, signaling_follow(fixture.base_url(), "t", 300, 1s, settings)).error(),
            "follow: timed out");
}

TEST(Rendezvous, PollBodiesAreBounded) {
  asio::io_context io;
  RendezvousFixture fixture(io);
  fixture.start();
  fixture.endless_body = true;
  RendezvousSettings settings;
  // The time limit is set high on purpose. Both calls together must finish within 10 s, so it is
  // the size limit that ends them and not the 20 s timeout.
  settings.request_timeout = 20s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io, signaling_poll(fixture.base_url(), "t", 300, settings)).error(),
            "body: too large");
  EXPECT_EQ(run(io, signaling_notes(fixture.base_url(), "t", settings)).error(),
            "notes: too large");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Rendezvous, FollowStreamsLinesAndEndsWithATextEveryWay) {
  asio::io_context io;
  RendezvousFixture fixture(io);
  fixture.start();
  fixture.keepalive = 100ms;
  // Stored before the stream opens, so it arrives through the look-back of 300 seconds, whereas
  // "later" is stored after the opening and has to come over the live connection.
  fixture.store("a", "before");

  // Comma-joined topics; lines as they come; keep-alives in between.
  auto result = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto follow = co_await signaling_follow(fixture.base_url(), "a,b", 300, 2s);
    std::vector<std::string> got;
    if (!follow) {
      got.push_back("error " + follow.error());
      co_return got;
    }
    fixture.store("b", "later");
    // The opening line and keep-alives hold no message and are passed over, so the loop counts
    // messages and not lines. An early end is put into the list, which makes the comparison below
    // fail with its text.
    while (got.size() < 2) {
      auto line = co_await follow->next();
      if (!line) {
        got.push_back("end " + line.error());
        break;
      }
      if (auto m = message_of_line(*line)) got.push_back(*m);
    }
    co_return got;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"before", "later"}));
  EXPECT_EQ(fixture.requests.back(), "GET /a,b/json?since=300s");

  const struct {
    const char* name;
    std::function<void(RendezvousFixture&)> set;
    // Whether the switch is set before the connection or after the stream has opened. Stopping
    // needs the latter: with the acceptor closed beforehand, follow could not connect at all.
    bool after_open;
    std::chrono::milliseconds idle;
    std::string end;
  } endings[] = {
      {"silent", [](RendezvousFixture& f) { f.silent_after_head = true; }, false, 300ms,
       "follow: silent"},
      {"line too long", [](RendezvousFixture& f) { f.over_long_line = true; }, false, 2s,
       "follow: line too long"},
      {"ended", [](RendezvousFixture& f) { f.stop(); }, true, 2s, "follow: ended"},
  };
  for (const auto& e : endings) {
    // Each ending gets its own context and fixture, so a stream held open by one case cannot reach
    // into the next.
    asio::io_context io2;
    RendezvousFixture f(io2);
    f.start();
    // Keep-alives arrive far more often than the 2 s idle limit, so the "ended" case cannot end as
    // silent first.
    f.keepalive = 50ms;
    if (!e.after_open) e.set(f);
    auto end = run(io2, [&]() -> asio::awaitable<std::string> {
      auto follow = co_await signaling_follow(f.base_url(), "a", 300, e.idle);
      if (!follow) co_return "error " + follow.error();
      if (e.after_open) e.set(f);
      // Bounds the lines read, so a stream that fails to end gives "no end" instead of running
      // forever.
      for (int i = 0; i < 100; ++i) {
        auto line = co_await follow->next();
        if (!line) {
          // The ending repeats.
          auto again = co_await follow->next();
          // Once ended, the stream must go on answering with an error; the text returned here is
          // the one from the first ending.
          co_return again ? std::string("line after the end") : line.error();
        }
      }
      co_return std::string("no end");
    }());
    EXPECT_EQ(end, e.end) << e.name;
  }
}

TEST(Rendezvous, SignalingRecordsTravelThroughTheService) {
  asio::io_context io;
  RendezvousFixture fixture(io);
  fixture.start();
  const core::Bytes token(96, 7);
  // Key and topic both come from the same token, so two sides that share it find the same topic
  // and can read each other's records.
  const auto key = signaling_message_key(token);
  const auto topic = signaling_topic(token);
  SignalingMessage m{
      SignalingKind::Inviter, {}, *core::SocketAddr::parse("192.168.1.2:4433"), {}, {}};
  auto text = encode_signaling_message(m, key);
  ASSERT_TRUE(text.has_value());
  // A foreign text on the topic must be passed over without spoiling the result: the poll returns
  // it along with the record, and read_signaling_lines has to yield the record alone.
  fixture.store(topic, "not a record");
  ASSERT_TRUE(run(io, signaling_publish(fixture.base_url(), topic, *text)).has_value());
  auto lines = run(io, signaling_poll(fixture.base_url(), topic, 300));
  ASSERT_TRUE(lines.has_value());
  // Equality with the original message covers the whole path: encoding, publishing, the JSON line
  // of the service, and decoding with the key.
  EXPECT_EQ(read_signaling_lines(*lines, key), std::vector<SignalingMessage>{m});
}

}  // namespace
}  // namespace vovere::net::discovery
