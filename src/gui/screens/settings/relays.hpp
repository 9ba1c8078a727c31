#pragma once
// The Relays tab: a box per endpoint (enabled switch, URL, kind, Test, Remove, label and
// priority), the test results, and the Add Endpoint rows. Check boxes, Remove and Add save at
// once; an edit of a label or a priority made while the field is in use is saved when the edit
// ends and at most every 500 ms while it lasts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

inline constexpr std::string_view kRelayUrlRefusal =
    "Enter an endpoint URL such as https://host, wss://host/pipe, relay://host:port, "
    "tcp://host:port, or quic://host:port";
inline constexpr std::chrono::milliseconds kRelaySaveInterval{500};
inline constexpr std::uint16_t kAddedRelayPriority = 150;

// The kind of an endpoint URL by its prefix; none for a URL that cannot work: another prefix,
// nothing between the prefix and the first "/", or white space or control characters in it.
std::optional<storage::RelayEndpointKind> relay_url_kind(std::string_view url);

// Adds or updates the endpoint for the typed URL and label (both trimmed); the refusal text
// when the URL cannot work (nothing changes then).
std::optional<std::string_view> add_or_update_relay(std::vector<storage::RelayEndpoint>& list,
                                                    std::string_view url, std::string_view label);

// Takes the results that arrived: each sets the message line and the URL's box text.
void poll_relay_endpoint_test(GuiState& state);
// Starts the test of the first endpoint with that URL; nothing while that URL's test runs.
void start_relay_endpoint_test(GuiState& state, const std::string& url);
// Adds the typed endpoint, empties the fields and saves; or writes the refusal.
void add_relay_endpoint(GuiState& state);

struct RelayRequests {
  std::optional<std::string> test_request;
  std::optional<std::string> remove_request;
  bool changed_now = false;      // a check box: saved at once
  bool changed_editing = false;  // a label or a priority while in use
  bool edit_ended = false;       // a label or a priority edit ended this frame
};

// The endpoint boxes; edits go into `list`.
RelayRequests draw_relay_endpoints(std::vector<storage::RelayEndpoint>& list,
                                   const std::map<std::string, std::string>& results);

// Saves the preferences now; writes the not-sent text when the node did not take them.
// True when taken.
bool save_preferences(GuiState& state);

// Sends a relay edit still waiting for its save: the tab or the window it was made in is no
// longer drawn, so the edit has ended.
void flush_waiting_relay_save(GuiState& state);

}  // namespace vovere::gui::screens
