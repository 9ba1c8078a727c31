// The message cache: insertion, ordering, reactions, deletes and notices.
#include <random>

#include <gtest/gtest.h>

#include "gui/state_support.hpp"

namespace vovere::gui::testing {
namespace {

// Drives the message cache through the GUI state's own calls and compares the list it leaves with
// written-out strings or with a simple model. Messages built by msg go in through
// insert_cached_message or push_system_message, and shape turns the list back into text, so a
// failed comparison shows its whole order. The rule tests use these two fixed ids without creating
// a hub, because the cache takes messages under any key. Tests that push notices first create a
// hub and a channel, refresh the lists and select the channel, since a notice goes to the open
// channel.
const HubId kHub = filled(0xa1);
const ChannelId kChannel = filled(0xc1);

// Without an id the result has no message_id, which is what the cache treats as a notice. The
// author "system" is plain text here and does not set is_system.
CachedMessage msg(std::uint64_t time, std::optional<std::uint8_t> id, std::string author = "ann",
                  std::string text = "hi") {
  CachedMessage m;
  m.author = std::move(author);
  m.text = std::move(text);
  m.time = time;
  if (id) m.message_id = filled(*id);
  return m;
}

// What the list holds, as "time/id/author/text".
std::vector<std::string> shape(const std::vector<CachedMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list)
    out.push_back(fmt::format("{}/{}/{}/{}", m.time,
                              m.message_id ? short_hex(*m.message_id).substr(0, 2) : "-", m.author,
                              m.text));
  return out;
}

// Reads the list of the two fixed ids; tests that create a real hub have to look under their own
// key.
std::vector<std::string> cached(StateFixture& f) {
  return shape(f.state->message_cache[ChannelKey{kHub, kChannel}].messages());
}

// The batches of a case go in one after another with the last argument false, so each adds to what
// is there. The wanted strings are the whole list after the last batch.
TEST(MessageCache, InsertionRules) {
  struct Case {
    const char* name;
    std::vector<std::vector<CachedMessage>> batches;
    std::vector<std::string> want;
  };
  // Carries a reaction and the edited mark, so that replacing it can be told apart from merging
  // the new message into it.
  CachedMessage reacted = msg(10, 1, "ann", "old");
  reacted.reactions["+1"] = 2;
  reacted.edited = true;
  // In the last case the message with id 1 goes from time 1 to time 9. It is replaced and also
  // sorted again, so the times read 2, 3, 9 and not 9, 2, 3.
  const std::vector<Case> cases = {
      {"an id already cached is replaced whole, in place",
       {{reacted, msg(20, 2)}, {msg(10, 1, "ann", "new")}},
       {"10/01/ann/new", "20/02/ann/hi"}},
      {"two equal notices keep one",
       {{msg(5, {}, "system", "x")}, {msg(5, {}, "system", "x")}},
       {"5/-/system/x"}},
      {"notices of different authors both stay",
       {{msg(5, {}, "system", "x"), msg(5, {}, "other", "x")}},
       {"5/-/system/x", "5/-/other/x"}},
      {"a notice is never dropped for a message with an id",
       {{msg(5, 3, "system", "x")}, {msg(5, {}, "system", "x")}},
       {"5/-/system/x", "5/03/system/x"}},
      {"equal times: no id, then ids by their bytes",
       {{msg(7, 2), msg(7, 1), msg(7, {})}},
       {"7/-/ann/hi", "7/01/ann/hi", "7/02/ann/hi"}},
      {"a replacement with a new time moves",
       {{msg(1, 1), msg(2, 2), msg(3, 3)}, {msg(9, 1)}},
       {"2/02/ann/hi", "3/03/ann/hi", "9/01/ann/hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    for (const auto& batch : c.batches)
      f.state->insert_cached_message(kHub, kChannel, batch, false);
    EXPECT_EQ(cached(f), c.want);
  }
  // The strings above leave out reactions and the edited mark, so the replacement is repeated and
  // checked on the message itself. The new message has neither, and nothing of the old one may
  // remain.
  StateFixture f;
  f.state->insert_cached_message(kHub, kChannel, {reacted}, false);
  f.state->insert_cached_message(kHub, kChannel, {msg(10, 1, "ann", "new")}, false);
  const CachedMessage* m = f.state->find_cached_message(kHub, kChannel, filled(1));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->reactions.empty());
  EXPECT_FALSE(m->edited);
  // With the last argument true the earlier content goes first: the message at time 10 is gone and
  // the new one stands alone.
  f.state->insert_cached_message(kHub, kChannel, {msg(1, 9)}, true);
  EXPECT_EQ(cached(f), std::vector<std::string>{"1/09/ann/hi"});
}

TEST(MessageCache, ReactionsAndDeletes) {
  StateFixture f;
  CachedMessage m = msg(1, 1);
  // Set so that the delete further down has a mark to clear.
  m.edited = true;
  f.state->insert_cached_message(kHub, kChannel, {m}, false);
  auto& s = *f.state;
  s.count_reaction(kHub, kChannel, filled(1), "\xf0\x9f\x91\x8d");
  s.count_reaction(kHub, kChannel, filled(1), "\xf0\x9f\x91\x8d");
  s.count_reaction(kHub, kChannel, filled(1), "x");
  s.count_reaction(kHub, kChannel, filled(7), "x");  // not cached: nothing
  // Looked up once and kept: the calls below change the cached message in place, so this pointer
  // shows each result.
  const CachedMessage* got = s.find_cached_message(kHub, kChannel, filled(1));
  EXPECT_EQ(got->reactions,
            (std::map<std::string, std::uint32_t>{{"\xf0\x9f\x91\x8d", 2}, {"x", 1}}));
  // Taking "x" from 1 to 0 removes its entry instead of leaving a zero, an absent key adds
  // nothing, and the other key goes from 2 to 1.
  s.uncount_reaction(kHub, kChannel, filled(1), "x");
  s.uncount_reaction(kHub, kChannel, filled(1), "absent");
  s.uncount_reaction(kHub, kChannel, filled(1), "\xf0\x9f\x91\x8d");
  EXPECT_EQ(got->reactions, (std::map<std::string, std::uint32_t>{{"\xf0\x9f\x91\x8d", 1}}));
  // A delete keeps the message in the list as a marked placeholder, without its text, edited mark
  // and reactions.
  s.apply_message_delete(kHub, kChannel, filled(1));
  EXPECT_EQ(got->text, "[deleted]");
  EXPECT_TRUE(got->deleted);
  EXPECT_FALSE(got->edited);
  EXPECT_TRUE(got->reactions.empty());
  s.apply_message_delete(kHub, filled(0), filled(1));  // another channel: nothing, no list made
  EXPECT_FALSE(s.message_cache.contains(ChannelKey{kHub, filled(0)}));
}

TEST(MessageCache, SystemMessagesGoToTheOpenChannelUnsorted) {
  StateFixture f;
  f.node_ms = 1000;
  auto hub = f.node->create_hub("Hub");
  ASSERT_TRUE(hub);
  ASSERT_TRUE(f.node->create_channel(*hub, "general", hub_rules::ChannelType::Text));
  // The ids below are read from hub_list, which takes over the node's new hub and channel at this
  // refresh.
  f.state->refresh_hub_lists();
  const ChannelId general = f.state->hub_list[0].channels[0].channel_id;
  // Earlier than both messages cached below (500 and 900). A sorted insertion would put the notice
  // first, so finding it at the back proves that it was appended.
  f.clocks->set_system_ms(100);
  // With no channel selected the notice goes to the activity log alone and no message list is
  // made.
  f.state->push_system_message("nothing open");
  EXPECT_EQ(f.state->activity_log.size(), 1u);
  EXPECT_TRUE(f.state->message_cache.empty());
  f.state->select_channel(*hub, general, false);
  f.state->insert_cached_message(*hub, general, {msg(500, 1), msg(900, 2)}, false);
  // Cleared so that the check below shows the push setting it.
  f.state->scroll_messages_to_bottom = false;
  f.state->push_system_message("older than its neighbours");
  const auto& list = f.state->message_cache[ChannelKey{*hub, general}].messages();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().text, "older than its neighbours");
  EXPECT_TRUE(list.back().is_system);
  EXPECT_EQ(list.back().author, "system");
  EXPECT_TRUE(f.state->scroll_messages_to_bottom);
  EXPECT_EQ(f.state->activity_log.size(), 2u);
}

// Every insertion gives what a stable sort of the list (after the cache's replace and drop
// rules) gives, also right after a notice was appended out of order.
TEST(MessageCache, InsertionsMatchAStableSort) {
  StateFixture f;
  f.node_ms = 1000;
  auto hub = f.node->create_hub("Hub");
  ASSERT_TRUE(hub);
  ASSERT_TRUE(f.node->create_channel(*hub, "general", hub_rules::ChannelType::Text));
  f.state->refresh_hub_lists();
  const ChannelId general = f.state->hub_list[0].channels[0].channel_id;
  f.state->select_channel(*hub, general, false);
  // The order the cache must keep: time, then messages without an id, then ids by their bytes. Two
  // notices of equal time compare as equal, so the stable sort leaves them in order of arrival.
  const auto before = [](const CachedMessage& a, const CachedMessage& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.message_id.has_value() != b.message_id.has_value()) return !a.message_id.has_value();
    return a.message_id && *a.message_id < *b.message_id;
  };
  std::vector<CachedMessage> reference;
  // The fixed seed repeats the same rounds in each run of a build, so the round number in a
  // failure trace can be reached again.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    // Rounds 50, 147, 244, 341, 438, 535 and the last one push a notice. The model appends it
    // unsorted too, and the next round's sort moves it into place.
    if (round % 97 == 50 || round == 599) {
      f.clocks->set_system_ms(rng() % 40);
      f.state->push_system_message("notice " + std::to_string(round % 3));
      CachedMessage n = f.state->activity_log.back();
      reference.push_back(n);
      EXPECT_EQ(shape(f.state->message_cache[ChannelKey{*hub, general}].messages()),
                shape(reference));
      continue;
    }
    std::vector<CachedMessage> batch;
    const int size = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < size; ++i) {
      std::optional<std::uint8_t> id;
      // About a quarter of the messages have no id. The others share 60 ids over some 600 rounds,
      // so replacements are frequent, and the few times, authors and texts make equal notices
      // likely.
      if (rng() % 4 != 0) id = static_cast<std::uint8_t>(rng() % 60);
      batch.push_back(
          msg(rng() % 40, id, rng() % 2 ? "ann" : "system", "t" + std::to_string(rng() % 2)));
    }
    // Messages are applied one by one, so a message also meets the earlier ones of its own batch.
    for (const auto& m : batch) {
      auto same_id = std::find_if(reference.begin(), reference.end(), [&](const CachedMessage& r) {
        return m.message_id && r.message_id == m.message_id;
      });
      if (m.message_id && same_id != reference.end()) {
        *same_id = m;
        continue;
      }
      // A notice is dropped only for another notice with the same time, author and text; a message
      // with an id does not count.
      const bool equal_notice =
          !m.message_id &&
          std::any_of(reference.begin(), reference.end(), [&](const CachedMessage& r) {
            return !r.message_id && r.time == m.time && r.author == m.author && r.text == m.text;
          });
      if (!equal_notice) reference.push_back(m);
    }
    std::stable_sort(reference.begin(), reference.end(), before);
    f.state->insert_cached_message(*hub, general, batch, false);
    // Stops at the first difference, since later rounds build on the same list.
    ASSERT_EQ(shape(f.state->message_cache[ChannelKey{*hub, general}].messages()),
              shape(reference));
  }
}

// A notice appended out of time order is put in place by the next insertion, also one that
// adds nothing to the list.
TEST(MessageCache, AnInsertionThatAddsNothingStillSorts) {
  struct Case {
    const char* what;
    std::vector<CachedMessage> insert;
  };
  // The second notice equals the pushed one in time, author and text, so it is dropped; the third
  // message replaces itself. The list keeps two entries in each case, and only their order may
  // change.
  const Case cases[] = {
      {"no message", {}},
      {"a notice already there", {msg(50, std::nullopt, "system", "out of order")}},
      {"the same message again", {msg(200, 1)}},
  };
  for (const auto& c : cases) {
    StateFixture f;
    auto hub = f.node->create_hub("Hub");
    ASSERT_TRUE(hub);
    ASSERT_TRUE(f.node->create_channel(*hub, "general", hub_rules::ChannelType::Text));
    f.state->refresh_hub_lists();
    const ChannelId general = f.state->hub_list[0].channels[0].channel_id;
    f.state->select_channel(*hub, general, false);
    f.state->insert_cached_message(*hub, general, {msg(200, 1)}, false);
    f.clocks->set_system_ms(50);
    f.state->push_system_message("out of order");
    // A reference, so the checks after the insertion see the list as it was left.
    const auto& list = f.state->message_cache[ChannelKey{*hub, general}];
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(list[0].time, 200u);  // appended at the end, unsorted
    f.state->insert_cached_message(*hub, general, c.insert, false);
    ASSERT_EQ(list.size(), 2u) << c.what;
    EXPECT_EQ(list[0].time, 50u) << c.what;
    EXPECT_EQ(list[1].time, 200u) << c.what;
  }
}

TEST(MessageCache, RowsBecomeMessagesInOrder) {
  storage::ChannelHistoryItem row;
  row.sender_label = "bob";
  row.text = "hello";
  // The reaction with count 0 must not reach the cached message.
  row.reactions = {{"x", 2}, {"zero", 0}};
  row.reader_names = {"ann", "cy"};
  row.message_id = filled(4);
  row.sender = filled(6);
  row.timestamp = 77;
  row.edited = true;
  // Differs from the first row in id and deleted mark alone, which shows that rows keep their
  // order and their own flags.
  storage::ChannelHistoryItem second = row;
  second.message_id = filled(5);
  second.deleted = true;
  auto out = cached_message_from_row({row, second});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].author, "bob");
  EXPECT_EQ(out[0].reactions, (std::map<std::string, std::uint32_t>{{"x", 2}}));
  EXPECT_EQ(out[0].receipts, (std::set<std::string>{"ann", "cy"}));
  EXPECT_EQ(out[0].message_id, filled(4));
  EXPECT_EQ(out[0].sender, filled(6));
  EXPECT_EQ(out[0].time, 77u);
  EXPECT_TRUE(out[0].edited);
  EXPECT_FALSE(out[0].is_system);
  EXPECT_EQ(out[1].message_id, filled(5));
  EXPECT_TRUE(out[1].deleted);
}

}  // namespace
}  // namespace vovere::gui::testing
