// Channel archive pages, search and message context, and the app preferences.
#include "app/node_names.hpp"
#include "core/log.hpp"
#include "storage/archive.hpp"
#include "storage/archive_search.hpp"
#include "storage/preferences.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace {

auto slog() { return log::get("vovere::supervisor"); }

// The log gets the full error text and the user the shorter one. The shown text is joined to the
// error without a separator, so it must bring its own: "Failed to load: " and "disk full" give
// "Failed to load: disk full". The views are not copied, so the caller has to await this directly,
// as the handlers here do.
asio::awaitable<void> report_failure(Supervisor& s, std::string_view line, std::string_view shown,
                                     const storage::ContextError& error) {
  slog()->warn("{} {}", line, log::kv("error", error.full_text()));
  {
    NodeEvent event = NodeEvent::StatusText{fmt::format("{}{}", shown, error.text())};
    co_await s.event_sender().send(std::move(event));
  }
}

asio::awaitable<void> load_history_page(Supervisor& s, ArmContext&,
                                        SupervisorCommand::LoadChannelHistoryPage& m) {
  app::NodeNames names(*s.node());
  auto page = storage::load_archive_page(names, s.storage_key(), s.database(), m.hub, m.channel,
                                         m.before, m.limit, m.before_id);
  // A failure is reported as a status line only; no page event follows, so the window cannot
  // mistake it for an empty page.
  if (!page) {
    co_await report_failure(s, "failed to load channel history page",
                            "Failed to load channel history: ", page.error());
    co_return;
  }
  {
    // Hub, channel and the reset flag are passed back as they came, which lets the receiver place
    // the page without remembering the request.
    NodeEvent event = NodeEvent::ChannelHistoryPage{
      m.hub, m.channel, std::move(page->items), m.reset, page->has_more};
    co_await s.event_sender().send(std::move(event));
  }
}

asio::awaitable<void> search_archive(Supervisor& s, ArmContext&,
                                     SupervisorCommand::SearchChannelArchive& m) {
  app::NodeNames names(*s.node());
  auto results = storage::search_channel_archive(names, s.storage_key(), s.database(), m.scope,
                                                 m.query, m.limit);
  if (!results) {
    co_await report_failure(s, "failed to search channel archive",
                            "Failed to search channel archive: ", results.error());
    co_return;
  }
  {
    // The scope and query go back with the results, so that an answer to an earlier search can be
    // told from the current one.
    NodeEvent event = NodeEvent::ArchiveSearchResults{m.scope, m.query, std::move(*results)};
    co_await s.event_sender().send(std::move(event));
  }
}

asio::awaitable<void> load_message_context(Supervisor& s, ArmContext&,
                                           SupervisorCommand::LoadMessageContext& m) {
  app::NodeNames names(*s.node());
  auto context = storage::load_archive_context(names, s.storage_key(), s.database(), m.hub,
                                               m.channel, m.anchor, m.older, m.newer);
  if (!context) {
    co_await report_failure(s, "failed to load message anchor context",
                            "Failed to load message context: ", context.error());
    co_return;
  }
  {
    // Carries the anchor back along with the items, and says separately for each direction whether
    // more messages exist.
    NodeEvent event = NodeEvent::MessageContext{
      m.hub, m.channel, m.anchor, std::move(context->items), context->has_older,
      context->has_newer};
    co_await s.event_sender().send(std::move(event));
  }
}

asio::awaitable<void> load_preferences(Supervisor& s, ArmContext&, SupervisorCommand::LoadAppPreferences&) {
  {
    // There is no failure branch here: the window gets a preferences event for every load command.
    NodeEvent event = NodeEvent::AppPreferences{storage::restore_app_preferences(s.database(), s.storage_key())};
    co_await s.event_sender().send(std::move(event));
  }
}

asio::awaitable<void> save_preferences(Supervisor& s, ArmContext&,
                                       SupervisorCommand::SaveAppPreferences& m) {
  auto endpoints = s.seams().notification_endpoint_list(m.preferences.relay_endpoints);
  // The follower is restarted only when the resulting endpoint list differs from the one in use,
  // so saving an unrelated preference leaves it running. The new list is set before the restart,
  // so the new follower starts with it in place.
  if (endpoints != s.rendezvous()) {
    s.set_rendezvous(std::move(endpoints));
    s.restart_knock_follower();
  }
  // Comes after the endpoints were applied, so if the write fails they still hold for this session
  // and only the stored copy is out of date.
  auto saved = storage::persist_app_preferences(s.database(), s.storage_key(), m.preferences);
  if (!saved)
    co_await report_failure(s, "failed to persist app preferences",
                            "Failed to save media preferences: ", saved.error());
}

}  // namespace

// Stops the current follower before starting another, so that two are not asked to run side by
// side. The test covers the first start, when there is no stop function yet. The one returned by
// the spawn must be kept, as the next restart needs it.
void Supervisor::restart_knock_follower() {
  if (stop_knock_follower_) stop_knock_follower_();
  stop_knock_follower_ = seams_.spawn_knock_follower(*this);
}

void install_history_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &load_history_page);
  install(s, context, &search_archive);
  install(s, context, &load_message_context);
  install(s, context, &load_preferences);
  install(s, context, &save_preferences);
}

}  // namespace vovere::supervisor
