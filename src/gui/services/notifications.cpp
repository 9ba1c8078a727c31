/*
 * Raises desktop notifications behind three gates: a master switch, a switch for the category and
 * a token bucket. The overload that takes the settings looks up both switches and calls the other
 * one, which takes a token, shapes both texts with toast_text and hands them to the notifier. The
 * switches are tested before the bucket is touched, so a notification that is switched off uses up
 * no token.
 */
#include "gui/services/notifications.hpp"

#include "core/log.hpp"
#include "gui/services/text_format.hpp"
#include "platform/platform.hpp"

namespace vovere::gui {

namespace {

auto glog() {
  return log::get("vovere::gui");
}

}  // namespace

std::string_view toast_category_text(ToastCategory category) {
  switch (category) {
    case ToastCategory::DirectMessage:
      return "direct_messages";
    case ToastCategory::ChannelActivity:
      return "channel_activity";
    case ToastCategory::IncomingCall:
      return "incoming_calls";
    case ToastCategory::CompletedTransfer:
      return "completed_transfers";
  }
  return "unknown";
}

bool category_switch(const NotificationSettings& settings, ToastCategory category) {
  switch (category) {
    case ToastCategory::DirectMessage:
      return settings.notify_direct_messages;
    case ToastCategory::ChannelActivity:
      return settings.notify_channel_activity;
    case ToastCategory::IncomingCall:
      return settings.notify_incoming_calls;
    case ToastCategory::CompletedTransfer:
      return settings.notify_file_transfers;
  }
  // A value outside the enumerators counts as switched off.
  return false;
}

std::string toast_text(std::string_view text, std::size_t max_chars) {
  std::string out = one_line_preview(text, max_chars);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so this test leaves them whole.
    // Without the unsigned cast they would be negative where char is signed, and be replaced.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return out;
}

TokenBucket::TokenBucket(std::uint32_t capacity, std::chrono::steady_clock::duration period)
    : capacity_(capacity), period_(period), tokens_(capacity) {}

bool TokenBucket::take(Instant now) {
  // The period test guards the division below; with a period of 0 the bucket gets no refill.
  if (tokens_ < capacity_ && last_refill_ && now > *last_refill_ && period_.count() > 0) {
    const std::int64_t gained = (now - *last_refill_) / period_;
    // Comparing with the free room first keeps a long pause from overflowing the 32-bit count.
    if (gained >= static_cast<std::int64_t>(capacity_ - tokens_)) {
      tokens_ = capacity_;
    } else if (gained > 0) {
      // The refill time advances by whole periods only: 5 s after it, with a period of 2 s, two
      // tokens are added and it moves 4 s, so the spare second counts next time.
      tokens_ += static_cast<std::uint32_t>(gained);
      *last_refill_ += gained * period_;
    }
  }
  if (tokens_ == 0) return false;
  // Refills count from the first token taken out of a full bucket.
  if (tokens_ == capacity_) last_refill_ = now;
  --tokens_;
  return true;
}

Notifier system_notifier() {
  return [](std::string_view title, std::string_view body) {
    (void)platform::show_notification(title, body);
  };
}

DesktopToasts::DesktopToasts(std::shared_ptr<const Clocks> clocks, Notifier notifier)
    : clocks_(std::move(clocks)), notifier_(std::move(notifier)), bucket_(kBurst, kRefill) {}

void DesktopToasts::show_desktop_toast(bool master, bool category_on, ToastCategory category,
                                       std::string_view title, std::string_view body) {
  if (!master || !category_on) return;
  if (!bucket_.take(clocks_->monotonic())) {
    glog()->debug("desktop notification suppressed {}",
                  log::kv("category", toast_category_text(category)));
    return;
  }
  if (notifier_) notifier_(toast_text(title, kToastTitleChars), toast_text(body, kToastBodyChars));
}

void DesktopToasts::show_desktop_toast(const NotificationSettings& settings, ToastCategory category,
                                       std::string_view title, std::string_view body) {
  show_desktop_toast(settings.notify_desktop, category_switch(settings, category), category, title,
                     body);
}

}  // namespace vovere::gui
