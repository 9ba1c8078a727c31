/*
 * Checks how direct messages wait for an offline peer and go out again when a link comes up.
 * hold_direct_message queues a text under the peer, and resend_pending_direct_messages seals the
 * queued entries with the session of the peer's current link. The tests open the result with a
 * matching session on the receiving side. They also follow the queue's version, the time limit for
 * sending again, and the message id a receiver works out.
 */
#include "app/pending_direct.hpp"

#include <gtest/gtest.h>

#include "crypto/random.hpp"

namespace vovere::app {
namespace {

// A fixed time in milliseconds, so ages in the tests are exact.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Both ends of one conversation: `state` is the sender's side, with sessions kept by link, and
// `receiver` stands for the peer. The ids and the secret are random for each Pair, so nothing
// carries over between tests.
struct Pair {
  events::PeerId local = crypto::random_array<32>();
  events::PeerId peer = crypto::random_array<32>();
  core::Id32 secret = crypto::random_array<32>();
  DirectMessageState state;
  crypto::PeerSessions receiver{peer};

  // Both ends must be set up from the same secret, or the receiver could not open what the sender
  // seals. A failed ASSERT leaves only this function, not the test that called it.
  void connect(std::uint64_t link_id) {
    state.peer_links[peer] = link_id;
    auto [it, _] = state.link_sessions.emplace(link_id, crypto::PeerSessions(local));
    ASSERT_TRUE(it->second.ensure(peer, secret, kNow));
    ASSERT_TRUE(receiver.ensure(local, secret, kNow));
  }
  // The receiver looks the session up by the sender's id. A failed open is recorded and gives an
  // empty string, so the caller's text comparison fails too.
  std::string open(const net::PeerMessage::DirectMessage& m) {
    auto plain = receiver.find(local)->open(m.session_value, m.counter, m.nonce, m.ciphertext);
    EXPECT_TRUE(plain);
    return plain ? std::string(plain->begin(), plain->end()) : "";
  }
};

// With no link the message is only queued, with sent_at empty. Sending fills in sent_at but keeps
// the entry, so it can go out again on a later link.
TEST(PendingDirectMessages, OfflineMessageGoesOutAtNextConnection) {
  Pair p;
  const auto id = crypto::random_array<32>();
  EXPECT_EQ(hold_direct_message(p.state, p.peer, id, "hello", kNow), std::nullopt);
  ASSERT_EQ(p.state.pending.by_peer.at(p.peer).size(), 1u);
  EXPECT_EQ(p.state.pending.by_peer.at(p.peer)[0].sent_at, std::nullopt);
  EXPECT_EQ(p.state.pending.version, 1u);

  p.connect(7);
  auto sent = resend_pending_direct_messages(p.state, p.peer, kNow + 5000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sender, p.local);
  EXPECT_EQ(sent[0].recipient, p.peer);
  EXPECT_EQ(p.open(sent[0]), "hello");
  EXPECT_EQ(p.state.pending.by_peer.at(p.peer)[0].sent_at, kNow + 5000);
}

TEST(PendingDirectMessages, ResendWindow) {
  struct Case {
    std::int64_t sent_ago_ms;  // negative: the clock went back
    bool resent;
  };
  // The limit is 60'000 ms and includes its end: at 60'001 ms the entry is dropped instead of
  // sent.
  const Case cases[] = {{59'999, true}, {60'000, true}, {60'001, false}, {120'000, false},
                        {-5'000, true}};
  for (const auto& c : cases) {
    Pair p;
    p.connect(1);
    // Worked out in signed numbers, so an age of -5'000 puts the send time at kNow + 5'000. An
    // unsigned age would wrap to a huge value there and wrongly look too old.
    const auto sent_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.sent_ago_ms);
    p.state.pending.by_peer[p.peer] = {{crypto::random_array<32>(), "x", sent_at, sent_at}};
    const auto version = p.state.pending.version;
    auto sent = resend_pending_direct_messages(p.state, p.peer, kNow);
    EXPECT_EQ(sent.size(), c.resent ? 1u : 0u) << c.sent_ago_ms;
    EXPECT_EQ(p.state.pending.by_peer.count(p.peer), c.resent ? 1u : 0u) << c.sent_ago_ms;
    // Both outcomes change the queue, one by a new sent_at and the other by removing the entry, so
    // the version rises by one either way.
    EXPECT_EQ(p.state.pending.version, version + 1);
  }
}

// The link is known but ensure() was not called, so there is no session to seal with. Comparing
// the whole entry shows that sent_at stays empty, as the message did not go out.
TEST(PendingDirectMessages, NoSessionYetKeepsEntriesAsTheyWere) {
  Pair p;
  p.state.peer_links[p.peer] = 3;
  p.state.link_sessions.emplace(3, crypto::PeerSessions(p.local));
  const storage::PendingDirectMessage entry{crypto::random_array<32>(), "later", kNow, std::nullopt};
  p.state.pending.by_peer[p.peer] = {entry};
  EXPECT_TRUE(resend_pending_direct_messages(p.state, p.peer, kNow).empty());
  EXPECT_EQ(p.state.pending.by_peer.at(p.peer), std::vector<storage::PendingDirectMessage>{entry});
}

// One pending message sent again on two links in turn, as after a reconnect, opened as the
// receiver opens it.
TEST(PendingDirectMessages, TheIdAReceiverReadsNamesOneMessageOnEveryLink) {
  struct Case {
    const char* name;
    bool link_reads_ids;
  };
  const Case cases[] = {{"a peer that reads ids", true}, {"a peer that sends bare text", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const auto id = crypto::random_array<32>();
    EXPECT_EQ(hold_direct_message(p.state, p.peer, id, "same words", kNow), std::nullopt);
    std::vector<OpenedDirectText> opened;
    for (std::uint64_t link : {7, 8}) {
      const core::Id32 secret = crypto::random_array<32>();
      p.state.peer_links[p.peer] = link;
      p.state.link_sessions.erase(link);
      auto [it, _] = p.state.link_sessions.emplace(link, crypto::PeerSessions(p.local));
      ASSERT_TRUE(it->second.ensure(p.peer, secret, kNow));
      // Has to be marked before the resend, since the sender decides from it whether this link's
      // text carries the message id.
      if (c.link_reads_ids) p.state.id_links.insert(link);
      crypto::PeerSessions receiver(p.peer);
      ASSERT_TRUE(receiver.ensure(p.local, secret, kNow));
      auto sent = resend_pending_direct_messages(p.state, p.peer, kNow);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].counter, 0u) << "every link counts from 0";
      auto* session = receiver.find(p.local);
      auto plain =
          session->open(sent[0].session_value, sent[0].counter, sent[0].nonce, sent[0].ciphertext);
      ASSERT_TRUE(plain);
      // Without an id in the text, the receiver has to derive one. Both links start at counter 0,
      // so the ids can differ only through what belongs to the link, such as its session id.
      opened.push_back(open_direct_text(sent[0], session->session_id, *plain, c.link_reads_ids));
      EXPECT_EQ(opened.back().text, "same words");
    }
    if (c.link_reads_ids) {
      EXPECT_EQ(opened[0].message_id, id) << "the author's id";
      EXPECT_EQ(opened[1].message_id, id) << "a copy sent again is known as the same message";
    } else {
      EXPECT_NE(opened[0].message_id, opened[1].message_id) << "the first message of each link";
    }
  }
}

TEST(PendingDirectMessages, UnknownPeerChangesNothing) {
  Pair p;
  EXPECT_TRUE(resend_pending_direct_messages(p.state, p.peer, kNow).empty());
  EXPECT_EQ(p.state.pending.version, 0u);
}

}  // namespace
}  // namespace vovere::app
