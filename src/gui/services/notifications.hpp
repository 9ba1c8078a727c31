#pragma once
// Desktop notifications: the switches that gate them, the texts' shape and a rate limit, so
// that peers can neither start processes without bound nor shape their arguments.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/services/clocks.hpp"
#include "storage/preferences.hpp"

namespace vovere::gui {

// The five switches, kept inside the app preferences (all on by default):
// notify_desktop (master), notify_direct_messages, notify_channel_activity,
// notify_incoming_calls, notify_file_transfers.
using NotificationSettings = storage::NotificationSettings;

enum class ToastCategory : std::uint8_t {
  DirectMessage,
  ChannelActivity,
  IncomingCall,
  CompletedTransfer
};

// "direct_messages", "channel_activity", "incoming_calls", "completed_transfers".
std::string_view toast_category_text(ToastCategory category);
// The settings' switch of a category.
bool category_switch(const NotificationSettings& settings, ToastCategory category);

inline constexpr std::size_t kToastTitleChars = 72;
inline constexpr std::size_t kToastBodyChars = 180;

// The title or body as shown: one_line_preview to `max_chars`, then every control character
// (U+0000 to U+001F, U+007F) replaced by a space.
std::string toast_text(std::string_view text, std::size_t max_chars);

// A bucket of `capacity` tokens, full at the start, gaining one every `period` up to the
// capacity.
class TokenBucket {
 public:
  TokenBucket(std::uint32_t capacity, std::chrono::steady_clock::duration period);
  // Takes a token at `now`; false when none is left.
  bool take(Instant now);

 private:
  std::uint32_t capacity_;
  std::chrono::steady_clock::duration period_;
  std::uint32_t tokens_;
  std::optional<Instant> last_refill_;
};

// Raises a notification without waiting; a failure to start is dropped.
using Notifier = std::function<void(std::string_view title, std::string_view body)>;
// platform::show_notification (notify-send on Linux, the PowerShell toast on Windows).
Notifier system_notifier();

// One per run: 5 notifications at once, then one more every 2 seconds.
class DesktopToasts {
 public:
  static constexpr std::uint32_t kBurst = 5;
  static constexpr std::chrono::seconds kRefill{2};

  explicit DesktopToasts(std::shared_ptr<const Clocks> clocks,
                         Notifier notifier = system_notifier());

  // Raises one notification when both switches are on and the rate allows it; one over the
  // rate is dropped with a debug record.
  void show_desktop_toast(bool master, bool category_on, ToastCategory category,
                          std::string_view title, std::string_view body);
  // The same with both switches taken from the settings.
  void show_desktop_toast(const NotificationSettings& settings, ToastCategory category,
                          std::string_view title, std::string_view body);

 private:
  std::shared_ptr<const Clocks> clocks_;
  Notifier notifier_;
  TokenBucket bucket_;
};

}  // namespace vovere::gui
