// A node killed with SIGKILL while it sends channel messages: every message a copy of which
// left the node is in its own archive when it starts again on the same data folder. The node
// runs in a child process (the body below) that reports each copy handed to a peer on fd 3.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/node_names.hpp"
#include "crypto/identity.hpp"
#include "crypto/random.hpp"
#include "storage/archive.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"

namespace vovere::supervisor::test {
namespace {

using vovere::testing::TempDir;

// Environment variables that carry a round's input to the child: the three ids as hex, the first
// message number in decimal. The folder variable also decides whether the child body runs at all.
constexpr const char* kChildDir = "VOVERE_KILL_CHILD_DIR";
constexpr const char* kChildHub = "VOVERE_KILL_CHILD_HUB";
constexpr const char* kChildChannel = "VOVERE_KILL_CHILD_CHANNEL";
constexpr const char* kChildReader = "VOVERE_KILL_CHILD_READER";
constexpr const char* kChildFirst = "VOVERE_KILL_CHILD_FIRST";
// Reports have a descriptor of their own, because stdout and stderr carry the test runner's output
// to the log file.
constexpr int kReportFd = 3;
// Must stay below the 1000 numbers between rounds: the first round uses 1000 to 1149 and the
// second starts at 2000, so no id is used twice.
constexpr std::uint64_t kMessagesPerRun = 150;

// Puts the number in the first eight bytes, lowest byte first, and a fixed mark in the last. For
// 1000 (0x3e8) byte 0 is 0xe8, byte 1 is 0x03 and bytes 2 to 30 stay zero.
core::Id32 message_id_of(std::uint64_t n) {
  core::Id32 id{};
  for (int i = 0; i < 8; ++i)
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  id[31] = 0x7e;
  return id;
}

// Reverses message_id_of from the first eight bytes and ignores the rest. Each byte is widened to
// 64 bits before the shift, which goes up to 56.
std::uint64_t number_of(const core::Id32& id) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= std::uint64_t{id[static_cast<std::size_t>(i)]} << (8 * i);
  return n;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Depends on the number alone, so the check after a restart can rebuild the expected text from the
// message id.
std::string text_of(std::uint64_t n) {
  return "message " + std::to_string(n);
}

// Written straight to the pipe with no user-space buffer: a line that was written stays readable
// after the process is killed.
void report(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(kReportFd, out.data(), out.size());
}

// The sending node: the hub's reader is a connected peer, and each copy handed to it is
// reported before the send returns.
TEST(KillNine, ChildBody) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr)
    GTEST_SKIP() << "runs inside KillNine.EveryMessageThatLeftIsInTheOwnArchiveAfterARestart";
  const auto hub = *core::array_from_hex<32>(std::getenv(kChildHub));
  const auto channel = *core::array_from_hex<32>(std::getenv(kChildChannel));
  const auto reader = *core::array_from_hex<32>(std::getenv(kChildReader));
  const std::uint64_t first = std::stoull(std::getenv(kChildFirst));
  log::set_filter("off");
  SupervisorSeams seams;
  // Replaces the real send and claims success. The report comes before the return, so a kill right
  // afterwards cannot hide a copy that was handed over.
  seams.arms.send_to_peer = [](Supervisor&, PeerId,
                               net::PeerMessage message) -> asio::awaitable<bool> {
    if (const auto* m = message.get_if<net::PeerMessage::ChannelMessage>())
      report("sent " + std::to_string(number_of(m->message_id)));
    co_return true;
  };
  NodeUnderTest node;
  auto started = node.start(loopback_config(dir), std::move(seams));
  ASSERT_TRUE(started) << (started ? "" : started.error());
  auto& s = *node.supervisor;
  // No connection is opened: this index entry makes the reader a peer of the hub, and it is in
  // place before the node starts to run.
  s.shared()->with(
      [&](SupervisorShared& sh) { sh.hub_peers.insert(reader, events::PeerScope::hub(hub)); });
  node.spawn_run();
  asio::co_spawn(
      node.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (std::uint64_t n = first; n < first + kMessagesPerRun; ++n) {
          const std::string text = text_of(n);
          auto fields = s.node()->seal_channel_message(
              hub, channel, message_id_of(n),
              core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          if (!fields) {
            report("seal failed: " + fields.error());
            co_return;
          }
          SupervisorCommand command =
              SupervisorCommand::SendChannelMessage{vovere::testing::channel_message_of(*fields)};
          // A full channel consumes what it was offered: each offer is a copy.
          while (s.command_sender().try_post_kept(command) == PostResult::Full) {
            // The node drains its commands on this same thread, so the wait lets it run; retrying
            // without a pause would keep the channel full forever.
            timer.expires_after(1ms);
            (void)co_await timer.async_wait(net::use_tuple);
          }
        }
        report("all posted");
      },
      asio::detached);
  // Nothing has run on the io_context since the sender was spawned, so this line reaches the
  // parent before any "sent" line.
  report("ready");
  // The guard keeps run() from returning when work runs out, so the child stays alive until the
  // kill.
  auto work = asio::make_work_guard(node.io);
  node.io.restart();
  node.io.run();
}

// Runs this test binary again with only the child body selected, and owns its process id and the
// read end of the report pipe. If the pipe or the spawn fails, pid_ stays or becomes -1 and
// running() is false.
class Child {
 public:
  Child(const std::vector<std::string>& env_entries, const std::filesystem::path& output) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the new program; the duplicate made on
    // the report descriptor does not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env_entries.begin(), env_entries.end());
    // The kill leaves nothing for the leak check to look at.
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0");
    // Filled only once env_text is complete, since a later push_back could move the strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=KillNine.ChildBody";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // File actions run in the order they were added, so stderr is duplicated after stdout already
    // points at the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~Child() {
    kill();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  bool running() const { return pid_ > 0; }
  // The next reported line, or nullopt when the child is gone or the time is up.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered lines are served before the clock is looked at, and one read may bring several.
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{read_fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the time left decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t got = ::read(read_fd_, chunk, sizeof chunk);
      // End of file comes once the child is gone, because the constructor closed the parent's copy
      // of the write end. A last line without its newline is not returned.
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // SIGKILL and reap; the lines written before the kill are still read after it.
  void kill() {
    // A second call does nothing, so the destructor may follow an explicit kill.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting here means the child has really ended before its data folder is opened again.
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
};

struct Round {
  const char* name;
  bool wait_ready;  // else the kill lands during start-up
  std::size_t sends_before_kill;
  std::chrono::microseconds then;
};

TEST(KillNine, EveryMessageThatLeftIsInTheOwnArchiveAfterARestart) {
  TempDir dir;
  HubId hub{};
  ChannelId channel{};
  const PeerId reader = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
  {
    // This node lives only in this block: it must release the data folder before the first child
    // opens it.
    NodeUnderTest setup;
    ASSERT_TRUE(setup.start(loopback_config(dir.path)));
    auto& node = *setup.supervisor->node();
    hub = node.create_hub("Kept").value();
    channel = node.create_channel(hub, "general", hub_rules::ChannelType::Text).value().first;
    app::InviteId invite{};
    invite.fill(0x21);
    ASSERT_TRUE(node.create_invite(hub, invite, std::nullopt, std::nullopt));
    ASSERT_TRUE(node.accept_invite(hub, invite, reader));
  }
  const Round rounds[] = {
      {"during start-up", false, 0, 150ms}, {"at the first send", true, 1, 0us},
      {"a few sends in", true, 4, 200us},   {"in a burst", true, 16, 900us},
      {"late in a burst", true, 40, 3ms},
  };
  std::set<std::uint64_t> left;  // every message a copy of which was handed to the peer
  for (std::size_t r = 0; r < std::size(rounds); ++r) {
    const auto& round = rounds[r];
    SCOPED_TRACE(round.name);
    {
      Child child({std::string(kChildDir) + "=" + dir.path.string(),
                   std::string(kChildHub) + "=" + core::to_hex(hub),
                   std::string(kChildChannel) + "=" + core::to_hex(channel),
                   std::string(kChildReader) + "=" + core::to_hex(reader),
                   std::string(kChildFirst) + "=" + std::to_string(1000 * (r + 1))},
                  dir.path / "child.log");
      ASSERT_TRUE(child.running());
      if (round.wait_ready) {
        ASSERT_EQ(child.next_line(), std::optional<std::string>("ready"));
        std::size_t sends = 0;
        while (sends < round.sends_before_kill) {
          auto line = child.next_line();
          ASSERT_TRUE(line) << read_file(dir.path / "child.log");
          ASSERT_FALSE(line->starts_with("seal failed")) << *line;
          // Counts the line towards the kill and records its number, which starts after the five
          // characters of "sent ".
          if (line->starts_with("sent ")) ++sends, left.insert(std::stoull(line->substr(5)));
        }
      }
      // In the round that does not wait for "ready", this is the whole delay, counted from the
      // spawn.
      std::this_thread::sleep_for(round.then);
      child.kill();
      // Copies reported between the last counted line and the kill also left the node, so the pipe
      // is read to its end.
      while (auto line = child.next_line(1s))
        if (line->starts_with("sent ")) left.insert(std::stoull(line->substr(5)));
    }
    // The same data folder opens again (database, event journal, identity) and holds the hub.
    NodeUnderTest again;
    auto started = again.start(loopback_config(dir.path));
    ASSERT_TRUE(started) << (started ? "" : started.error());
    auto& s = *again.supervisor;
    EXPECT_TRUE(s.node()->is_active_member(hub, reader));
    auto check = s.database().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value());
    EXPECT_EQ(check->column_text(0).value(), "ok");
    std::size_t missing = 0;
    // The set grows over the rounds, so each restart also checks the messages of earlier rounds
    // again.
    for (const auto n : left) {
      auto row = storage::load_archived_message(s.database(), message_id_of(n));
      ASSERT_TRUE(row) << row.error().text();
      if (!row->has_value()) {
        ++missing;
        ADD_FAILURE() << "message " << n << " left the node but is not in its archive";
      }
    }
    EXPECT_EQ(missing, 0u);
    // The newest rows read back as written.
    app::NodeNames names(*s.node());
    auto page = storage::load_archive_page(names, s.storage_key(), s.database(), hub, channel,
                                           std::nullopt, 50);
    ASSERT_TRUE(page);
    for (const auto& item : page->items) EXPECT_EQ(item.text, text_of(number_of(item.message_id)));
  }
  // The four counted rounds use separate number ranges and need at least 61 sends together; the
  // start-up round promises none. This keeps the test from passing with nothing sent.
  EXPECT_GE(left.size(), 1u + 4 + 16 + 40);
}

}  // namespace
}  // namespace vovere::supervisor::test
