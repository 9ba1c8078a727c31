// Edits, deletes and reactions from a linked peer and through a relay, against a real Node
// and a real archive: only the row's own hub and channel, edits by the author, deletes by the
// author or a holder of manage_messages.
#include "peer/message_updates.hpp"

#include <gtest/gtest.h>

#include "peer/chat_fixture.hpp"
#include "peer/relayed_chat.hpp"

namespace vovere::peer {
namespace {

using test::count_lines;
using test::filled_id;

// Sends edits, deletes and reactions through the two handlers and checks what each leaves behind:
// the archived row, the node's events, the copy passed on to a subscribed watcher, the seen ids
// and the sender's score. A test archives a message if it needs one, builds an update naming it,
// calls handle and then drains the queues. Events and forwarded copies stay queued until taken, so
// a test with several steps has to empty them in between if it is to tell the steps apart.
class MessageUpdates : public test::ChatHub {
 protected:
  // The relayed handler is a function of its own and takes no path; the other one is told which
  // path it serves. The update is taken by value, so a test can send the same one several times.
  void handle(UpdatePath path, const PeerId& from, MessageUpdate update) {
    if (path == UpdatePath::Relayed)
      run(handle_relayed_message_update(deps, from, std::move(update)));
    else
      run(handle_message_update(deps, from, std::move(update), path));
  }
  MessageUpdate update(MessageUpdateKind kind, const MessageId& message, std::uint8_t op,
                       std::string text = {}) {
    // The parameter text hides the fixture's channel of the same name, so this-> is needed to name
    // the channel.
    return MessageUpdate{kind, filled_id(op), hub, this->text, message, std::move(text)};
  }
  // Looks the operation id up under the shared state's lock. An id listed here makes later copies
  // of the operation duplicates.
  bool seen(const core::Id32& op) {
    return deps.shared->with([&](SupervisorShared& s) { return s.seen_ids.updates.contains(op); });
  }
  // A peer without an entry reads as 0.0, so a first reward shows as a rise and a refusal that
  // creates no entry shows as no change.
  double score(const PeerId& peer) {
    return deps.shared->with([&](SupervisorShared& s) {
      const auto* entry = s.admission.scores.entry(peer);
      return entry ? entry->score : 0.0;
    });
  }
};

// Refused and Ignored both leave no trace in the row, the events or the watcher. They differ in
// the log: a refusal writes the foreign update line, while an update from a non-member does not.
enum class Expect { Applied, Refused, Ignored };

TEST_F(MessageUpdates, OnlyTheAuthorEditsAndOnlyTheAuthorOrAModeratorDeletesOnBothPaths) {
  auto watcher = subscribe(filled_id(0x77), 7);
  struct Case {
    const char* name;
    MessageUpdateKind kind;
    PeerId from;
    // Empty keeps the hub and channel the message was archived in. A value replaces what the
    // update claims, not where the row is.
    std::optional<HubId> hub;          // another hub than the row's
    std::optional<ChannelId> channel;  // another channel than the row's
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"author edits", MessageUpdateKind::Edit, author, {}, {}, Expect::Applied},
      {"member edits", MessageUpdateKind::Edit, other, {}, {}, Expect::Refused},
      {"moderator edits", MessageUpdateKind::Edit, moderator, {}, {}, Expect::Refused},
      {"edit naming another hub", MessageUpdateKind::Edit, author, other_hub, {}, Expect::Refused},
      {"edit naming another channel",
       MessageUpdateKind::Edit,
       author,
       {},
       second_text,
       Expect::Refused},
      {"member deletes", MessageUpdateKind::Delete, other, {}, {}, Expect::Refused},
      {"moderator deletes", MessageUpdateKind::Delete, moderator, {}, {}, Expect::Applied},
      {"author deletes", MessageUpdateKind::Delete, author, {}, {}, Expect::Applied},
      {"moderator deletes in another hub",
       MessageUpdateKind::Delete,
       moderator,
       other_hub,
       {},
       Expect::Refused},
      {"member reacts", MessageUpdateKind::ReactionAdd, other, {}, {}, Expect::Applied},
      {"reaction naming another channel",
       MessageUpdateKind::ReactionAdd,
       other,
       {},
       second_text,
       Expect::Refused},
      {"non-member edits", MessageUpdateKind::Edit, stranger, {}, {}, Expect::Ignored},
  };
  // Not reset between the paths: 12 cases on 2 paths take two ids each, 1 to 48. A repeated
  // operation id would make the relayed half duplicates of the direct half.
  std::uint8_t next = 1;
  for (const auto path : {UpdatePath::Direct, UpdatePath::Relayed}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (path == UpdatePath::Relayed ? " (relayed)" : " (direct)"));
      // Made anew for each case, so the count at the end covers this case's lines alone.
      vovere::testing::LogCapture logs("vovere::supervisor");
      const MessageId message = filled_id(next++);
      archive(message, author);
      auto u = update(c.kind, message, next++, c.kind == MessageUpdateKind::Edit ? "changed" : "👍");
      if (c.hub) u.hub_id = *c.hub;
      if (c.channel) u.channel_id = *c.channel;
      // Read before the update because scores carry over from case to case: the same author is
      // rewarded more than once, so a fixed value could not be expected.
      const double before = score(c.from);
      // Repeated refusals of one kind are warned once an interval: each case starts afresh.
      deps.shared->with([&](SupervisorShared& s) { s.admission.warnings.forget(c.from); });
      handle(path, c.from, u);

      const auto stored = row(message);
      ASSERT_TRUE(stored);
      // Both queues are emptied here whatever the outcome, so that nothing left over is taken for
      // the next case's result.
      const auto events = drain();
      const auto forwarded = watcher.try_receive();
      if (c.expect == Expect::Applied) {
        EXPECT_TRUE(seen(u.update_id));
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(forwarded.has_value());
        EXPECT_EQ(message_update_of(*forwarded)->update_id, u.update_id);
        if (c.kind == MessageUpdateKind::Edit) {
          EXPECT_EQ(content(message), "changed");
        }
        if (c.kind == MessageUpdateKind::Delete) {
          EXPECT_TRUE(stored->deleted);
        }
        if (c.kind == MessageUpdateKind::ReactionAdd) {
          EXPECT_EQ(stored->reactions.size(), 1u);
        }
        // Only a linked peer earns the reward.
        EXPECT_EQ(score(c.from) > before, path == UpdatePath::Direct);
      } else {
        // Left unseen, the operation id stays free for a copy that is allowed.
        EXPECT_FALSE(seen(u.update_id));
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(forwarded.has_value());
        EXPECT_EQ(content(message), "hello");
        EXPECT_FALSE(stored->deleted);
        EXPECT_TRUE(stored->reactions.empty());
        // A refusal costs the sender nothing on either path, even when a member tries to edit
        // another's message.
        EXPECT_EQ(score(c.from), before);
        // A linked peer's refusal is a warning, a relayed one a debug line. The level is part of
        // the text searched for, so a line at the wrong level is not counted.
        const std::string level = path == UpdatePath::Direct ? "warning " : "debug ";
        EXPECT_EQ(count_lines(logs, level + std::string(kForeignUpdateText)),
                  c.expect == Expect::Refused ? 1u : 0u);
      }
    }
  }
}

TEST_F(MessageUpdates, AnUpdateOfAMessageNotArchivedIsShownAndPassedOnWithoutARow) {
  auto watcher = subscribe(filled_id(0x77), 7);
  const MessageId missing = filled_id(0xA1);
  // The sender is not the author used elsewhere. Without a row there is no author to compare with,
  // so the edit goes through where the table above has it refused.
  handle(UpdatePath::Direct, other, update(MessageUpdateKind::Edit, missing, 0xA2, "early"));
  EXPECT_FALSE(row(missing));
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto* edited = events[0].get_if<NodeEvent::MessageEdited>();
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->content, "early");
  EXPECT_TRUE(watcher.try_receive().has_value());
}

TEST_F(MessageUpdates, ASecondCopyOfOneOperationIsADuplicate) {
  auto watcher = subscribe(filled_id(0x77), 7);
  vovere::testing::LogCapture logs("vovere::supervisor");
  const MessageId message = filled_id(0xB1);
  archive(message, author);
  const auto add = update(MessageUpdateKind::ReactionAdd, message, 0xB2, "🎉");
  // The same operation comes from three peers over both paths. Copies are told by the operation id
  // and not by the sender, or the moderator's would count as a second reaction.
  handle(UpdatePath::Direct, other, add);
  handle(UpdatePath::Direct, moderator, add);
  handle(UpdatePath::Relayed, author, add);
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_TRUE(watcher.try_receive().has_value());
  // The first receive took the one forwarded copy; an empty queue now shows that the two repeats
  // were not passed on.
  EXPECT_FALSE(watcher.try_receive().has_value());
  ASSERT_EQ(row(message)->reactions.size(), 1u);
  EXPECT_EQ(row(message)->reactions[0].count, 1u);
  // Logged on the direct path only.
  EXPECT_EQ(count_lines(logs, "dropping duplicate reaction add"), 1u);
}

TEST_F(MessageUpdates, AnEditOfADeletedMessageIsPassedOnButNotShown) {
  auto watcher = subscribe(filled_id(0x77), 7);
  const MessageId message = filled_id(0xC1);
  archive(message, author);
  handle(UpdatePath::Direct, author, update(MessageUpdateKind::Delete, message, 0xC2));
  // Takes the delete's event and its forwarded copy, so that what is found after the edit can come
  // from the edit alone.
  ASSERT_EQ(drain().size(), 1u);
  ASSERT_TRUE(watcher.try_receive().has_value());
  handle(UpdatePath::Direct, author, update(MessageUpdateKind::Edit, message, 0xC3, "back"));
  // The deleted row wins: the late edit is recorded as seen and reaches the watcher, but gives no
  // event and leaves the placeholder text in place.
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(watcher.try_receive().has_value());
  EXPECT_TRUE(seen(filled_id(0xC3)));
  EXPECT_TRUE(row(message)->deleted);
  EXPECT_EQ(content(message), "[deleted]");
}

TEST_F(MessageUpdates, ARefusedUpdateStaysUnseenSoItsAuthorsCopyStillApplies) {
  const MessageId message = filled_id(0xD1);
  archive(message, author);
  const auto edit = update(MessageUpdateKind::Edit, message, 0xD2, "mine");
  // One operation id, 0xD2, is sent three times. If the refused or the ignored copy had marked it
  // as seen, the author's copy would be dropped as a duplicate and the row would still read
  // "hello".
  handle(UpdatePath::Direct, other, edit);
  handle(UpdatePath::Direct, stranger, edit);
  EXPECT_EQ(content(message), "hello");
  handle(UpdatePath::Relayed, author, edit);
  EXPECT_EQ(content(message), "mine");
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(MessageUpdates, AnEditWithInvalidUtf8IsStoredShownAndPassedOnWithReplacements) {
  auto watcher = subscribe(filled_id(0x77), 7);
  const MessageId message = filled_id(0xE1);
  archive(message, author);
  // Built as a wire message because the update's text is a string made from raw bytes, and 0xff
  // cannot occur in valid UTF-8. message_update_of must still accept it.
  net::PeerMessage wire = net::PeerMessage::MessageEdit{filled_id(0xE2), hub, text, message,
                                                        core::Bytes{'o', 0xff, 'k'}};
  auto u = message_update_of(wire);
  ASSERT_TRUE(u);
  handle(UpdatePath::Direct, author, *u);
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, so 3 bytes turn into 5. The last hex
  // escape ends before k, as k is not a hex digit.
  EXPECT_EQ(content(message), "o\xEF\xBF\xBDk");
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get_if<NodeEvent::MessageEdited>()->content, "o\xEF\xBF\xBDk");
  auto forwarded = watcher.try_receive();
  // The forwarded copy carries the replaced bytes and not the ones received, so the next node
  // stores the same text as this one.
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->get_if<net::PeerMessage::MessageEdit>()->new_content,
            core::Bytes({'o', 0xEF, 0xBF, 0xBD, 'k'}));
}

TEST_F(MessageUpdates, AnUpdateIsNeverPassedBackToItsSender) {
  // The sender is subscribed too. The watcher's copy shows that the update was passed on at all,
  // without which the sender's empty queue would prove nothing.
  auto from_author = subscribe(author, 8);
  auto watcher = subscribe(filled_id(0x77), 7);
  const MessageId message = filled_id(0xF1);
  archive(message, author);
  handle(UpdatePath::Relayed, author,
         update(MessageUpdateKind::ReactionRemove, message, 0xF2, "x"));
  EXPECT_TRUE(watcher.try_receive().has_value());
  EXPECT_FALSE(from_author.try_receive().has_value());
}

TEST_F(MessageUpdates, ADatabaseThatCannotBeOpenedTakesNothing) {
  vovere::testing::LogCapture logs("vovere::supervisor");
  // The directory "missing" is not created by this test, so opening the file fails on both paths,
  // before the row or the sender's rights can be looked at.
  deps.database_path = dir.path / "missing" / "vovere.db";
  handle(UpdatePath::Direct, other,
         update(MessageUpdateKind::ReactionAdd, filled_id(0x91), 0x92, "x"));
  handle(UpdatePath::Relayed, other, update(MessageUpdateKind::Delete, filled_id(0x91), 0x93));
  EXPECT_EQ(count_lines(logs, "failed to open database for reaction add"), 1u);
  EXPECT_EQ(count_lines(logs, "failed to open database for relayed message delete"), 1u);
  // Not recorded as seen, so a copy arriving once the database opens again is not taken for a
  // duplicate.
  EXPECT_FALSE(seen(filled_id(0x92)));
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace vovere::peer
