#pragma once
// The invite-code mailbox: the inviter keeps the sealed invite link published under the
// code's topic until the invite expires; the joiner polls for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/primitives.hpp"
#include "crypto/secret.hpp"
#include "establish/failure_log.hpp"
#include "establish/tasks.hpp"
#include "supervisor/commands.hpp"

namespace vovere::establish {

using namespace supervisor;

inline constexpr std::string_view kInviteMailboxSalt = "marble fjord lynx 058";
inline constexpr crypto::Argon2Params kInviteMailboxArgon2{19'456, 2, 1};

struct InviteMailboxKey {
  std::string topic;  // 32 lowercase hex digits
  crypto::SecretKey key;
};

// Argon2id over the code with the fixed salt: the topic from the first 16 bytes, the key from
// the next 32. The parameters are fixed and valid, so the derivation cannot fail.
InviteMailboxKey invite_code_mailbox_key(std::string_view code);

inline constexpr std::string_view kInviteCodeLabel = "vovere-invite-code-v1";
inline constexpr int kMailboxPasses = 10;
inline constexpr std::chrono::seconds kMailboxPassWait{3};
inline constexpr std::chrono::seconds kMailboxRepublish{1800};

// The link sealed under the mailbox key, in standard base64 with padding.
[[nodiscard]] std::expected<std::string, std::string> seal_mailbox_entry(crypto::KeyView key,
                                                                         std::string_view link);
// The newest of the message texts that opens to UTF-8 under the key.
[[nodiscard]] std::optional<std::string> open_newest_mailbox_entry(
    const std::vector<std::string>& messages, crypto::KeyView key);

using PublishNote = std::function<asio::awaitable<std::expected<void, std::string>>(
    std::string server, std::string topic, std::string body)>;
// The answer lines of the topic's recent notes (look-back 3600 s).
using FetchNotes = std::function<asio::awaitable<std::expected<std::vector<std::string>, std::string>>(
    std::string server, std::string topic)>;

struct MailboxPublisher {
  std::vector<std::string> servers;
  std::string code;
  std::string link;
  std::uint64_t expires_at_ms = 0;
  std::function<std::uint64_t()> now_unix_ms;
  PublishNote publish;
  Sleep sleep = timer_sleep();
};

asio::awaitable<void> publish_invite_code(MailboxPublisher in);

struct MailboxPoller {
  std::vector<std::string> servers;
  std::string code;
  FetchNotes fetch;
  ChannelSender<NodeEvent> events;
  Sleep sleep = timer_sleep();
  // Where failed fetches are counted for their warnings (shared by a node's pollers); none:
  // the poller's own, at kFetchFailureInterval.
  std::shared_ptr<FailureLog> failures{};
};

asio::awaitable<void> poll_invite_code_mailbox(MailboxPoller in);

}  // namespace vovere::establish
