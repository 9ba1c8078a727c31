#pragma once
// The user's app preferences, their compact stored form, and their sealed row in app_settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "storage/db.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::storage {

inline constexpr std::string_view kAppPreferencesKey = "app-preferences";
inline constexpr std::string_view kEndpointsAddedKey = "net-rerivizu-endpoints-added";

enum class RelayEndpointKind : std::uint8_t {
  DirectoryHttps = 0,  // an HTTPS rendezvous directory
  RelayTcp = 1,        // a relay over TCP or the WebSocket pipe
  RelayQuic = 2,
};

// "directory/https", "relay/tcp", "relay/quic".
std::string_view relay_endpoint_kind_text(RelayEndpointKind kind);

struct RelayEndpoint {
  std::string url;
  RelayEndpointKind kind = RelayEndpointKind::DirectoryHttps;
  std::string label;
  bool enabled = false;
  std::uint16_t priority = 0;

  bool operator==(const RelayEndpoint&) const = default;
};

// The built-in endpoints' URLs. They are ours to choose and meant to be replaced in a
// deployment; the hosts below are reserved names that resolve nowhere.
struct RelayDefaultUrls {
  std::string rendezvous = "https://rendezvous.vovere.example/ntfy";
  std::string public_rendezvous = "https://public-rendezvous.vovere.example";
  std::string pipe = "wss://relay.vovere.example/pipe";
};

// The three built-in endpoints, in order: the rendezvous directory, the public rendezvous
// service and the relay pipe.
std::vector<RelayEndpoint> default_relay_endpoints(const RelayDefaultUrls& urls = {});

struct NotificationSettings {
  bool notify_desktop = true;
  bool notify_direct_messages = true;
  bool notify_channel_activity = true;
  bool notify_incoming_calls = true;
  bool notify_file_transfers = true;

  bool operator==(const NotificationSettings&) const = default;
};

// A value kept for the window and stored unchanged: form 0 carries two ids, form 1 one, form
// 2 none.
struct ReservedChoice {
  std::uint8_t form = 2;
  core::Id32 first{};
  core::Id32 second{};

  bool operator==(const ReservedChoice&) const = default;
};

struct AppPreferences {
  std::optional<std::string> microphone;
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
  std::vector<RelayEndpoint> relay_endpoints = default_relay_endpoints();
  NotificationSettings notifications;
  std::optional<ReservedChoice> reserved_choice;

  bool operator==(const AppPreferences&) const = default;
};

void encode_app_preferences(core::Bytes& out, const AppPreferences& preferences);
[[nodiscard]] core::DecodeResult<AppPreferences> decode_app_preferences_plaintext(core::Cursor& in);

// Opens a stored value under the app-preferences block of its own key and decodes it.
[[nodiscard]] ContextResult<AppPreferences> decode_app_preferences(const StorageKey& key,
                                                                   std::string_view setting_key,
                                                                   core::ByteView value);

[[nodiscard]] ContextResult<void> persist_app_preferences(Database& db, const StorageKey& key,
                                                          const AppPreferences& preferences);
// The stored preferences, or the defaults when none are stored or they cannot be read.
AppPreferences restore_app_preferences(Database& db, const StorageKey& key);

// Unix milliseconds of the system clock; 0 before 1970.
std::int64_t unix_millis_now();

}  // namespace vovere::storage
