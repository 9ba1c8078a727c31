#include <gtest/gtest.h>

#include "establish/mailbox.hpp"
#include "supervisor/fixture.hpp"
#include "supervisor/small_routines.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::run_void;

const std::string kCode = "ABCD-2345";

std::string line_of(std::string_view message) {
  return fmt::format(R"({{"id":"i","time":1,"event":"message","topic":"t","message":"{}"}})", message);
}

struct Services {
  std::map<std::string, std::vector<std::string>> lines;  // server/topic -> lines
  std::set<std::string> down;
  std::vector<std::string> published_to;
  PublishNote publish() {
    return [this](std::string server, std::string topic,
                  std::string body) -> asio::awaitable<std::expected<void, std::string>> {
      if (down.contains(server)) co_return std::unexpected(std::string("publish: refused"));
      published_to.push_back(server);
      lines[server + "/" + topic].push_back(line_of(body));
      co_return std::expected<void, std::string>{};
    };
  }
  FetchNotes fetch() {
    return [this](std::string server,
                  std::string topic) -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
      if (down.contains(server)) co_return std::unexpected(std::string("notes: refused"));
      co_return lines[server + "/" + topic];
    };
  }
};

struct Sleeps {
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> after;
  Sleep sleep() {
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      if (after) after();
      co_return;
    };
  }
};

std::optional<NodeEvent> poll(Services& services, std::string code, Sleeps& sleeps,
                              std::vector<std::string> servers = {"http://a"}) {
  asio::io_context io;
  auto [tx, rx] = make_channel<NodeEvent>(io.get_executor(), 4);
  run_void(io, poll_invite_code_mailbox(
                   MailboxPoller{std::move(servers), std::move(code), services.fetch(), tx, sleeps.sleep()}));
  return rx.try_receive();
}

TEST(InviteMailbox, PublisherAndPollerMeet) {
  Services services;
  services.down.insert("http://down");
  std::uint64_t now = 1000;
  Sleeps publisher_sleeps;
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
  EXPECT_EQ(LogCapture::get().count("invite code: publish failed server=http://down"), 2u);

  Sleeps sleeps;
  auto event = poll(services, kCode, sleeps, {"http://down", "http://a"});
  ASSERT_TRUE(event);
  auto* resolved = std::get_if<node_event::InviteCodeResolved>(&event->value);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->link, "vovere://invite/abc");
  EXPECT_TRUE(sleeps.waits.empty());
}

TEST(InviteMailbox, PollerCases) {
  const auto mailbox = invite_code_mailbox_key(kCode);
  const auto other = invite_code_mailbox_key("ZZZZ-9999");
  Services services;
  auto& lines = services.lines["http://a/" + mailbox.topic];
  lines.push_back(line_of(seal_mailbox_entry(mailbox.key.view(), "vovere://invite/old").value()));
  lines.push_back(line_of(seal_mailbox_entry(mailbox.key.view(), "vovere://invite/new").value()));
  lines.push_back(line_of(seal_mailbox_entry(other.key.view(), "vovere://invite/other").value()));
  lines.push_back(R"({"id":"k","time":1,"event":"keepalive","topic":"t"})");
  lines.push_back(line_of("not base64"));
  {
    Sleeps sleeps;
    auto event = poll(services, kCode, sleeps);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<node_event::InviteCodeResolved>(event->value).link, "vovere://invite/new");
  }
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
  LogCapture::get().clear();
  auto event = poll(all_down, kCode, sleeps, {"http://a", "http://b"});
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<node_event::InviteCodeUnanswered>(event->value));
  EXPECT_EQ(sleeps.waits, std::vector<std::chrono::milliseconds>(10, 3s));
  EXPECT_EQ(LogCapture::get().lines().size(), 0u);
}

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

}  // namespace
}  // namespace vovere::establish
