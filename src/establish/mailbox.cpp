/*
 * Turns an invite code into a meeting place: both sides derive the same topic and key from the
 * code alone, so the joiner needs nothing else to find and open the link. The inviter's loop seals
 * the link once and republishes that same entry until the invite expires. The joiner's loop
 * fetches, opens the newest valid entry and ends by sending one node event, resolved or
 * unanswered. Clock, sleep, publish and fetch come in as functions, so the loops hold no network
 * code.
 */
#include "establish/mailbox.hpp"

#include <fmt/format.h>

#include "core/compact.hpp"
#include "core/log.hpp"
#include "crypto/sealed_box.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/discovery/rendezvous.hpp"
#include "net/discovery/signaling.hpp"
#include "net/discovery/white_space.hpp"
#include "net/pipe/ws_handshake.hpp"

namespace vovere::establish {

// Both sides must agree on salt, parameters and split: changing one of them gives another topic or
// key, and codes already handed out stop resolving.
InviteMailboxKey invite_code_mailbox_key(std::string_view code) {
  crypto::SecretBytes<48> derived;
  crypto::argon2id(core::ByteView(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()),
                   core::ByteView(reinterpret_cast<const std::uint8_t*>(kInviteMailboxSalt.data()),
                                  kInviteMailboxSalt.size()),
                   kInviteMailboxArgon2, derived.span());
  InviteMailboxKey out;
  out.topic = core::to_hex(core::ByteView(derived.data(), 16));
  std::copy_n(derived.data() + 16, 32, out.key.data());
  return out;
}

std::expected<std::string, std::string> seal_mailbox_entry(crypto::KeyView key, std::string_view link) {
  auto sealed = crypto::seal_with_label(key, core::as_bytes(link), kInviteCodeLabel);
  if (!sealed) return std::unexpected(fmt::format("seal: {}", sealed.error().display()));
  return net::base64_encode(*sealed);
}

std::optional<std::string> open_newest_mailbox_entry(const std::vector<std::string>& messages,
                                                     crypto::KeyView key) {
  // Newest means last in the vector, so callers must keep the order in which the lines came. An
  // entry that fails to decode, open or be UTF-8 is skipped, so junk posted later cannot hide the
  // real link.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    auto bytes = net::discovery::decode_base64_padded(net::discovery::trim_white_space(*it));
    if (!bytes) continue;
    auto plain = crypto::open_with_label(key, *bytes, kInviteCodeLabel);
    if (!plain || !core::is_valid_utf8(*plain)) continue;
    return std::string(plain->begin(), plain->end());
  }
  return std::nullopt;
}

asio::awaitable<void> publish_invite_code(MailboxPublisher in) {
  const auto mailbox = invite_code_mailbox_key(in.code);
  auto entry = seal_mailbox_entry(mailbox.key.view(), in.link);
  if (!entry) co_return;
  auto log = log::get("vovere::supervisor");
  for (;;) {
    // Tested only between rounds: if the invite expires 10 minutes after a round, the loop ends at
    // its next wake, 1800 s after that round, without publishing again.
    if (in.now_unix_ms() >= in.expires_at_ms) co_return;
    for (const auto& server : in.servers) {
      auto published = co_await in.publish(server, mailbox.topic, *entry);
      if (!published) {
        log->warn("invite code: publish failed {} {}", log::kv("server", server),
                  log::kv("error", published.error()));
      }
    }
    co_await in.sleep(kMailboxRepublish);
  }
}

asio::awaitable<void> poll_invite_code_mailbox(MailboxPoller in) {
  const auto mailbox = invite_code_mailbox_key(in.code);
  auto failures = in.failures ? in.failures : std::make_shared<FailureLog>(kFetchFailureInterval);
  auto log = log::get("vovere::supervisor");
  // Whether any service answered at all, else the first error.
  bool answered = false;
  std::optional<std::string> first_error;
  for (int pass = 1; pass <= kMailboxPasses; ++pass) {
    for (const auto& server : in.servers) {
      auto lines = co_await in.fetch(server, mailbox.topic);
      if (!lines) {
        if (auto count = failures->admit(server)) {
          log->warn("invite code: fetch failed {} {} {}", log::kv("server", server),
                    log::kv("error", lines.error()), log::kv("failures", *count));
        }
        // An error that still shows a service answered counts as an answer; of the others only the
        // first is kept.
        if (net::discovery::answered_by_service(lines.error())) {
          answered = true;
        } else if (!first_error) {
          first_error = lines.error();
        }
        continue;
      }
      answered = true;
      std::vector<std::string> messages;
      for (const auto& line : *lines) {
        if (auto message = net::discovery::message_of_line(line)) messages.push_back(std::move(*message));
      }
      if (auto link = open_newest_mailbox_entry(messages, mailbox.key.view())) {
        NodeEvent resolved = node_event::InviteCodeResolved{std::move(*link)};
        (void)co_await in.events.send(std::move(resolved));
        co_return;
      }
    }
    // Also slept after the last pass, so the unanswered event comes after at least 10 × 3 = 30 s
    // of waiting.
    co_await in.sleep(kMailboxPassWait);
  }
  NodeEvent unanswered =
      node_event::InviteCodeUnanswered{in.code, answered ? std::nullopt : std::move(first_error)};
  (void)co_await in.events.send(std::move(unanswered));
}

}  // namespace vovere::establish
