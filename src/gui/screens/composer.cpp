/*
 * Turns what the user types or attaches into work for the node, one frame at a time. The row
 * returns only whether the text was submitted; the send step then trims it, runs a slash command,
 * or seals, signs, caches and posts a channel message. A message the node did not take is kept in
 * the state under its id, where the retry finds it. Attaching spans frames: one call opens the
 * dialog and records the channel, a later poll takes the answer and sends the file.
 */
#include "gui/screens/composer.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app/node.hpp"
#include "core/random.hpp"
#include "crypto/channel_ratchet.hpp"
#include "crypto/identity.hpp"
#include "gui/commands/identity_actions.hpp"
#include "gui/commands/interpreter.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"
#include "net/discovery/white_space.hpp"

namespace vovere::gui::screens {

using namespace ui;

bool show_composer_row(GuiState& state, const HubId& hub, const ChannelId& channel,
                       const std::string& channel_name) {
  bool submit = false;
  if (button("Attach")) start_attach(state, hub, channel);
  ImGui::SameLine();
  // The focus request works once: it must come before the field it targets, and it is cleared so
  // that later frames do not take the focus again.
  if (state.focus_composer) {
    focus_next_field();
    state.focus_composer = false;
  }
  FieldOptions field;
  field.id = kComposerFieldId;
  const std::string hint = fmt::format("Message #{} ...", display_line(channel_name));
  field.hint = hint;
  // Keeps 70 back for Send on the same line. With only 50 left the sum is -20, so the floor of 1
  // keeps the width positive.
  field.width = std::max(1.0f, ImGui::GetContentRegionAvail().x - 70);
  field.text_colour = colour::kBright;
  const FieldResult r = text_field(state.composer_text, field);
  // Typing upkeep.
  const bool has_text = !net::discovery::trim_white_space(state.composer_text).empty();
  const ChannelKey key{hub, channel};
  // An edit reports at once, also when it leaves the field blank. Without an edit, a text still
  // standing in this channel is reported again after 3 whole seconds; the cast drops fractions, so
  // 2.9 s counts as 2.
  if (r.changed) {
    state.send_typing_state(hub, channel, has_text);
  } else if (has_text && state.typing_target == key &&
             std::chrono::duration_cast<std::chrono::seconds>(state.clocks->monotonic() -
                                                              state.typing_sent_at)
                     .count() >= 3) {
    state.send_typing_state(hub, channel, true);
  }
  if (r.enter) submit = true;
  ImGui::SameLine();
  if (button("Send")) submit = true;
  return submit;
}

// Judges by the backlog at the moment of the call, so ask right after the post that failed.
std::string not_sent_text(const GuiState& state) {
  return state.backlog_size() >= GuiState::kBacklogLimit ? "Message not sent: the node is busy"
                                                         : "Message not sent: the node has stopped";
}

void submit_composer(GuiState& state, const HubId& hub, const ChannelId& channel) {
  // An own copy, because composer_text is cleared below while this text is still needed.
  const std::string text(net::discovery::trim_white_space(state.composer_text));
  if (text.empty()) {
    state.focus_composer = true;
    return;
  }
  state.stop_typing();
  if (text.starts_with("/")) {
    // The field is emptied before the command runs, and the command's result is not used here.
    state.composer_text.clear();
    (void)run_slash_command(state, text, state.window);
    state.focus_composer = true;
    return;
  }
  // Drawn before sealing, since both the seal and the signature take this id.
  MessageId id{};
  core::os_random_bytes(id);
  const PeerId& sender = state.local_peer_id();
  // The seal under the ratchet lock; the store's failure and the seal's keep their own texts.
  auto sealed =
      state.node->with_channel_ratchet(hub, channel, [&](crypto::ChannelRatchet& ratchet) {
        return ratchet.seal(sender, id, core::as_bytes(text));
      });
  // On either failure nothing has been cached or posted yet and the field keeps its text, so the
  // user can submit it again.
  if (!sealed) {
    state.status_text = fmt::format("Encrypt error: {}", sealed.error());
    state.focus_composer = true;
    return;
  }
  if (!*sealed) {
    state.status_text = fmt::format("Encrypt error: encrypt: {}", sealed->error().display());
    state.focus_composer = true;
    return;
  }
  crypto::SealedChannelMessage& out = **sealed;
  // Signs the sealed bytes, not the plain text, and must run before sealed_content is moved out
  // below. The message has to carry these same six values, or the signature no longer matches it.
  const auto signature =
      crypto::sign_with_identity(state.node->identity_keys().signing_key,
                                 crypto::channel_message_signing_bytes(
                                     sender, id, hub, channel, out.index, out.sealed_content));
  CachedMessage own;
  own.author = state.node->peer_display_name(sender).value_or(state.own_short_id);
  own.text = text;
  own.time = state.clocks->system_ms();
  own.message_id = id;
  own.sender = sender;
  state.insert_cached_message(hub, channel, {std::move(own)}, false);
  state.composer_text.clear();
  state.scroll_messages_to_bottom = true;
  net::PeerMessage::ChannelMessage message;
  message.sender = sender;
  message.message_id = id;
  message.hub_id = hub;
  message.channel_id = channel;
  message.counter = out.index;
  message.ciphertext = std::move(out.sealed_content);
  message.signature.assign(signature.begin(), signature.end());
  SupervisorCommand command(SupervisorCommand::SendChannelMessage{message});
  // A refused command moves into the map whole, so a retry repeats the same id, counter,
  // ciphertext and signature without sealing again.
  if (state.post(command) == PostOutcome::NotTaken) {
    state.status_text = not_sent_text(state);
    state.unsent_channel_messages.emplace(id, std::move(command));
  }
  state.focus_composer = true;
}

// An id that is no longer kept is ignored. The entry is erased only after the node took the
// command, so a failed retry can be repeated.
void retry_unsent_message(GuiState& state, const MessageId& id) {
  auto it = state.unsent_channel_messages.find(id);
  if (it == state.unsent_channel_messages.end()) return;
  if (state.post(it->second) == PostOutcome::NotTaken) {
    state.status_text = not_sent_text(state);
    return;
  }
  state.unsent_channel_messages.erase(it);
}

void start_attach(GuiState& state, const HubId& hub, const ChannelId& channel) {
  // One dialog at a time: a second Attach while it is open does nothing.
  if (state.attach_dialog.open() || !state.file_dialog) return;
  // Recorded now because the user may have switched to another channel by the time the dialog
  // answers.
  state.attach_target = ChannelKey{hub, channel};
  state.attach_dialog = state.file_dialog->open();
}

void poll_attach(GuiState& state) {
  if (!state.attach_dialog.open()) return;
  auto answer = state.attach_dialog.poll();
  if (!answer) return;
  // Taken out before the answer is examined, so a cancelled or failed dialog leaves no target
  // behind either.
  const std::optional<ChannelKey> target = std::exchange(state.attach_target, std::nullopt);
  switch (answer->kind) {
    case FileDialogAnswer::Kind::Cancelled:
      return;
    case FileDialogAnswer::Kind::Failed:
      state.status_text = answer->error;
      return;
    case FileDialogAnswer::Kind::Chosen:
      if (target) (void)send_file_to(state, target->hub, target->channel, answer->path);
      return;
  }
}

}  // namespace vovere::gui::screens
