// The per-channel message lists and the activity list.
#include <algorithm>

#include "gui/gui_state.hpp"

namespace vovere::gui {

namespace {

// Ascending time; at equal times a notice without an id first, then ids by their bytes.
bool before(const CachedMessage& a, const CachedMessage& b) {
  if (a.time != b.time) return a.time < b.time;
  if (a.message_id.has_value() != b.message_id.has_value()) return !a.message_id.has_value();
  // Two notices at the same time come out as equal in both directions, so the stable sort and the
  // upper_bound searches keep them in the order they arrived.
  if (a.message_id) return *a.message_id < *b.message_id;
  return false;
}

// The message gets no id, so find, receipts, edits and reactions, which all go by id, cannot reach
// it.
CachedMessage notice(std::string text, std::uint64_t time) {
  CachedMessage m;
  m.author = "system";
  m.text = std::move(text);
  m.time = time;
  m.is_system = true;
  return m;
}

}  // namespace

// The three members change together: an id left in ids_ would send find and insert through the
// list for a message that is gone. An empty list counts as ordered.
void ChannelMessages::clear() {
  messages_.clear();
  ids_.clear();
  ordered_ = true;
}

void ChannelMessages::sort_all() {
  std::stable_sort(messages_.begin(), messages_.end(), before);
  ordered_ = true;
}

// Moves the element at `from` to its place in an otherwise ordered list. Only for messages
// with an id, whose keys are unique, so stability is not at stake.
void ChannelMessages::place(std::size_t from) {
  // The element is taken out before the search, since upper_bound needs the remaining list to be
  // in order. The index is used up by the erase, and the new place is found afresh.
  CachedMessage moving = std::move(messages_[from]);
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(from));
  auto at = std::upper_bound(messages_.begin(), messages_.end(), moving, before);
  messages_.insert(at, std::move(moving));
}

// Puts a message in its sorted place. A known id replaces the message that holds it, and a
// repeated notice is dropped.
void ChannelMessages::insert(CachedMessage message) {
  if (message.message_id) {
    const MessageId id = *message.message_id;
    // For a new id this makes an entry with count 0 and skips the scan; the count becomes 1
    // further down. A known id leaves the entry alone and looks for the message from the newest
    // end.
    auto [count, first] = ids_.try_emplace(id, 0);
    if (!first) {
      for (std::size_t i = messages_.size(); i-- > 0;) {
        if (messages_[i].message_id != id) continue;
        // Compared before the move below, which empties message. With the same time and id the new
        // content can stay at the old index.
        const bool same_key = !before(messages_[i], message) && !before(message, messages_[i]);
        messages_[i] = std::move(message);
        // place searches by halves and so needs an ordered list; a list with its flag down gets a
        // full sort instead.
        if (!ordered_) {
          sort_all();
        } else if (!same_key) {
          place(i);
        }
        return;
      }
    }
    ++count->second;
  } else {
    // A notice equal in time, author and text is already there.
    auto [lo, hi] = ordered_ ? std::equal_range(messages_.begin(), messages_.end(), message, before)
                             : std::pair{messages_.begin(), messages_.end()};
    // In an ordered list the range holds just the notices of the same time, so few texts are
    // compared. In an unordered one the whole list is walked.
    for (auto it = lo; it != hi; ++it) {
      if (!it->message_id && it->time == message.time && it->author == message.author &&
          it->text == message.text)
        return;
    }
  }
  if (!ordered_) {
    messages_.push_back(std::move(message));
    sort_all();
    return;
  }
  // Live messages mostly come last: no search then.
  if (messages_.empty() || !before(message, messages_.back())) {
    messages_.push_back(std::move(message));
    return;
  }
  // Lands behind entries of equal key, so a late notice follows the earlier ones of its time.
  auto at = std::upper_bound(messages_.begin(), messages_.end(), message, before);
  messages_.insert(at, std::move(message));
}

// Cheap append without a search for duplicates. A message that belongs before the last one lowers
// the flag, and the next insert or settle sorts the list.
void ChannelMessages::append_unordered(CachedMessage message) {
  if (!messages_.empty() && before(message, messages_.back())) ordered_ = false;
  if (message.message_id) ++ids_[*message.message_id];
  messages_.push_back(std::move(message));
}

void ChannelMessages::settle() {
  if (!ordered_) sort_all();
}

// The pointer leads into the list's own storage, so use it before the next insert, sort or clear.
// The scan does not depend on the order.
CachedMessage* ChannelMessages::find(const MessageId& id) {
  if (!ids_.contains(id)) return nullptr;
  // Ids are unique in a list, so the first match from either end is the same message.
  for (std::size_t i = messages_.size(); i-- > 0;)
    if (messages_[i].message_id == id) return &messages_[i];
  return nullptr;
}

void GuiState::insert_cached_message(const HubId& hub, const ChannelId& channel,
                                     std::vector<CachedMessage> messages, bool replace_all) {
  mark_changed();
  // Makes the list if the channel has none yet, even when no messages were given.
  ChannelMessages& list = message_cache[ChannelKey{hub, channel}];
  if (replace_all) list.clear();
  for (auto& message : messages) list.insert(std::move(message));
  // Sorted after every insertion, also one that added nothing.
  list.settle();
}

CachedMessage* GuiState::find_cached_message(const HubId& hub, const ChannelId& channel,
                                             const MessageId& id) {
  auto it = message_cache.find(ChannelKey{hub, channel});
  if (it == message_cache.end()) return nullptr;
  return it->second.find(id);
}

void GuiState::count_reaction(const HubId& hub, const ChannelId& channel, const MessageId& id,
                              const std::string& emoji) {
  mark_changed();
  if (CachedMessage* m = find_cached_message(hub, channel, id)) ++m->reactions[emoji];
}

// A count of 2 drops to 1, and a count of 1 removes the emoji, so no entry is left at zero. An
// unknown message or emoji changes nothing.
void GuiState::uncount_reaction(const HubId& hub, const ChannelId& channel, const MessageId& id,
                                const std::string& emoji) {
  mark_changed();
  CachedMessage* m = find_cached_message(hub, channel, id);
  if (!m || m->reactions.empty()) return;
  auto it = m->reactions.find(emoji);
  if (it == m->reactions.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    m->reactions.erase(it);
  }
}

// The row keeps its id and time, and with them its place in the list; text and reactions go.
void GuiState::apply_message_delete(const HubId& hub, const ChannelId& channel,
                                    const MessageId& id) {
  mark_changed();
  CachedMessage* m = find_cached_message(hub, channel, id);
  if (!m) return;
  m->text = "[deleted]";
  m->edited = false;
  m->deleted = true;
  m->reactions.clear();
}

// The notice goes to the activity list in any case, and to the open channel too if there is one.
void GuiState::push_system_message(std::string_view text) {
  mark_changed();
  activity_log.push_back(notice(std::string(text), clocks->system_ms()));
  if (auto key = selected_channel_key()) {
    message_cache[*key].append_unordered(notice(std::string(text), clocks->system_ms()));
    scroll_messages_to_bottom = true;
  }
}

void GuiState::push_activity_notice(std::string text) {
  mark_changed();
  activity_log.push_back(notice(std::move(text), clocks->system_ms()));
}

std::vector<CachedMessage> cached_message_from_row(std::vector<storage::ChannelHistoryItem> rows) {
  std::vector<CachedMessage> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    CachedMessage m;
    m.author = std::move(row.sender_label);
    m.text = std::move(row.text);
    // Rows with a count of zero or less are left out, in line with uncount_reaction, which removes
    // an emoji at its last count.
    for (auto& reaction : row.reactions)
      if (reaction.count > 0) m.reactions[reaction.emoji] = reaction.count;
    for (auto& reader : row.reader_names) m.receipts.insert(std::move(reader));
    m.time = row.timestamp;
    m.message_id = row.message_id;
    m.sender = row.sender;
    m.edited = row.edited;
    m.deleted = row.deleted;
    if (row.sender != core::Id32{}) m.sender = row.sender;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vovere::gui
