/*
 * Converts the preferences to a compact byte form, seals it and keeps it as one row of app
 * settings. persist_app_preferences encodes, seals and stores; restore_app_preferences loads,
 * opens and decodes, and falls back to the defaults when any of these fails. Sealing and opening
 * must use associated data built from the same setting key. The byte form has no field names or
 * version, so the encoder and decoders must handle the same fields in the same order.
 */
#include "storage/preferences.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"

namespace vovere::storage {

namespace {

auto supervisor_log() {
  return log::get("vovere::supervisor");
}

// Endpoints reserved ahead of the data at most.
constexpr std::size_t kMaxReservedEndpoints = 18724;

// A missing value and an empty string stay distinct: the option records presence, and text follows
// only when there is some.
void encode_optional_text(core::Bytes& out, const std::optional<std::string>& text) {
  core::encode_option(out, text, [](core::Bytes& o, const std::string& t) {
    core::encode_bytes(o, std::string_view(t));
  });
}

core::DecodeResult<std::optional<std::string>> decode_optional_text(core::Cursor& in) {
  return core::decode_option<std::string>(in,
                                          [](core::Cursor& c) { return core::decode_string(c); });
}

core::DecodeResult<RelayEndpoint> decode_endpoint(core::Cursor& in) {
  RelayEndpoint endpoint;
  VOVERE_TRY(endpoint.url, core::decode_string(in));
  // 3 is the number of RelayEndpointKind values and has to grow with the enum.
  VOVERE_TRY(std::uint32_t kind, core::decode_enum_index(in, 3));
  endpoint.kind = static_cast<RelayEndpointKind>(kind);
  VOVERE_TRY(endpoint.label, core::decode_string(in));
  VOVERE_TRY(endpoint.enabled, core::decode_bool(in));
  VOVERE_TRY(endpoint.priority, core::decode_u16(in));
  return endpoint;
}

// The form is read first because it decides how many ids follow. Ids the form does not carry stay
// zero, so a form 1 choice with a non-zero second does not compare equal after a round trip.
core::DecodeResult<ReservedChoice> decode_reserved_choice(core::Cursor& in) {
  ReservedChoice choice;
  VOVERE_TRY(std::uint32_t form, core::decode_enum_index(in, 3));
  choice.form = static_cast<std::uint8_t>(form);
  if (form <= 1) {
    VOVERE_TRY(choice.first, core::decode_id(in));
  }
  if (form == 0) {
    VOVERE_TRY(choice.second, core::decode_id(in));
  }
  return choice;
}

}  // namespace

std::string_view relay_endpoint_kind_text(RelayEndpointKind kind) {
  switch (kind) {
    case RelayEndpointKind::DirectoryHttps:
      return "directory/https";
    case RelayEndpointKind::RelayTcp:
      return "relay/tcp";
    case RelayEndpointKind::RelayQuic:
      return "relay/quic";
  }
  return "";
}

// A new AppPreferences starts with this list, but decoding replaces it whole, so a change here
// does not reach preferences that are already stored.
std::vector<RelayEndpoint> default_relay_endpoints(const RelayDefaultUrls& urls) {
  return {
      RelayEndpoint{urls.rendezvous, RelayEndpointKind::DirectoryHttps, "Rerivizu rendezvous", true,
                    200},
      RelayEndpoint{urls.public_rendezvous, RelayEndpointKind::DirectoryHttps,
                    "Public rendezvous (VOVERE 0.3)", true, 100},
      RelayEndpoint{urls.pipe, RelayEndpointKind::RelayTcp, "Rerivizu relay", true, 100},
  };
}

void encode_app_preferences(core::Bytes& out, const AppPreferences& p) {
  encode_optional_text(out, p.microphone);
  encode_optional_text(out, p.speaker);
  encode_optional_text(out, p.camera);
  core::encode_list(out, p.relay_endpoints, [](core::Bytes& o, const RelayEndpoint& e) {
    core::encode_bytes(o, std::string_view(e.url));
    core::encode_varint_u32(o, static_cast<std::uint32_t>(e.kind));
    core::encode_bytes(o, std::string_view(e.label));
    core::encode_bool(o, e.enabled);
    core::encode_varint_u16(o, e.priority);
  });
  core::encode_bool(out, p.notifications.notify_desktop);
  core::encode_bool(out, p.notifications.notify_direct_messages);
  core::encode_bool(out, p.notifications.notify_channel_activity);
  core::encode_bool(out, p.notifications.notify_incoming_calls);
  core::encode_bool(out, p.notifications.notify_file_transfers);
  core::encode_option(out, p.reserved_choice, [](core::Bytes& o, const ReservedChoice& choice) {
    core::encode_varint_u32(o, choice.form);
    if (choice.form <= 1) core::encode_id(o, choice.first);
    if (choice.form == 0) core::encode_id(o, choice.second);
  });
}

core::DecodeResult<AppPreferences> decode_app_preferences_plaintext(core::Cursor& in) {
  AppPreferences p;
  VOVERE_TRY(p.microphone, decode_optional_text(in));
  VOVERE_TRY(p.speaker, decode_optional_text(in));
  VOVERE_TRY(p.camera, decode_optional_text(in));
  VOVERE_TRY(std::uint64_t count, core::decode_length(in));
  // The new struct already holds the three built-in endpoints; without the clear, a stored list of
  // two would come back as five.
  p.relay_endpoints.clear();
  // The count comes from the data, so it is not trusted for reserving memory. Each endpoint takes
  // at least one byte, so a count above the remaining bytes cannot be met and the loop fails when
  // the data runs out. Lists longer than the cap still load, growing in push_back.
  if (count <= in.remaining()) {
    p.relay_endpoints.reserve(std::min<std::uint64_t>(count, kMaxReservedEndpoints));
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    VOVERE_TRY(auto endpoint, decode_endpoint(in));
    p.relay_endpoints.push_back(std::move(endpoint));
  }
  VOVERE_TRY(p.notifications.notify_desktop, core::decode_bool(in));
  VOVERE_TRY(p.notifications.notify_direct_messages, core::decode_bool(in));
  VOVERE_TRY(p.notifications.notify_channel_activity, core::decode_bool(in));
  VOVERE_TRY(p.notifications.notify_incoming_calls, core::decode_bool(in));
  VOVERE_TRY(p.notifications.notify_file_transfers, core::decode_bool(in));
  VOVERE_TRY(p.reserved_choice, core::decode_option<ReservedChoice>(in, decode_reserved_choice));
  return p;
}

ContextResult<AppPreferences> decode_app_preferences(const StorageKey& key,
                                                     std::string_view setting_key,
                                                     core::ByteView value) {
  // The value opens only with the key text it was sealed under, so one moved to another setting's
  // row fails here instead of being decoded.
  auto plain = open_record(key, value, app_preferences_storage_aad(setting_key));
  if (!plain) {
    return std::unexpected(
        with_context("failed to decrypt app preferences from storage", plain.error()));
  }
  core::Cursor in(*plain);
  auto preferences = decode_app_preferences_plaintext(in);
  if (!preferences) {
    return std::unexpected(with_context("failed to deserialize app preferences",
                                        std::string(preferences.error().text())));
  }
  return std::move(*preferences);
}

std::int64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

ContextResult<void> persist_app_preferences(Database& db, const StorageKey& key,
                                            const AppPreferences& preferences) {
  core::Bytes plain;
  encode_app_preferences(plain, preferences);
  // This key text and the key of the saved row must stay equal, because restore_app_preferences
  // builds the associated data from the key in the row it loads.
  auto sealed = seal_record(key, plain, app_preferences_storage_aad(kAppPreferencesKey));
  if (!sealed) {
    return std::unexpected(
        with_context("failed to encrypt app preferences for storage", sealed.error()));
  }
  auto saved = save_app_setting(
      db, StoredAppSetting{std::string(kAppPreferencesKey), unix_millis_now(), std::move(*sealed)});
  if (!saved)
    return std::unexpected(with_context("failed to persist app preferences", saved.error()));
  return {};
}

// Failures are logged, not reported to the caller, and a row that cannot be read is neither
// deleted nor rewritten here.
AppPreferences restore_app_preferences(Database& db, const StorageKey& key) {
  auto stored = load_app_setting(db, kAppPreferencesKey);
  if (!stored) {
    supervisor_log()->warn("failed to load stored app preferences {}",
                           log::kv("error", stored.error().text()));
    return AppPreferences{};
  }
  // Having no row is normal before the first save, so the defaults are returned without a warning.
  if (!stored->has_value()) return AppPreferences{};
  auto preferences = decode_app_preferences(key, (*stored)->key, (*stored)->value);
  if (!preferences) {
    supervisor_log()->warn("failed to restore app preferences {}",
                           log::kv("error", preferences.error().full_text()));
    return AppPreferences{};
  }
  return std::move(*preferences);
}

}  // namespace vovere::storage
