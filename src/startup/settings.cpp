/*
 * Turns environment variables into checked start-up values, with failures returned as error chains
 * instead of exceptions. Plain variables pass through a lookup helper that treats invalid text as
 * absent, and address texts then go through one shared socket-address parser. The identity secrets
 * take another path: they are captured into the Environment first and moved out of it when the
 * identity settings are built, so that step yields its result only once per Environment.
 */
#include "startup/settings.hpp"

#include <fmt/format.h>

#include "core/compact.hpp"
#include "net/peer_addresses.hpp"

namespace vovere::startup {

namespace {

using platform::SecretText;

// Present and valid text.
std::optional<std::string> given_raw(const platform::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !valid_text(*value)) return std::nullopt;
  return value;
}

// Present, valid text and not empty after trimming; the untrimmed text is kept.
std::optional<std::string> given_trimmed(const platform::EnvLookup& env, std::string_view name) {
  auto value = given_raw(env, name);
  if (!value || app::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

// Empties the slot even when the value is then rejected, so a second call for the same slot finds
// nothing. With `trimmed` true, a text of three spaces counts as absent; with it false, the same
// text is kept and only a zero-length one is absent.
std::optional<SecretText> given_secret(std::optional<SecretText>& slot, bool trimmed) {
  std::optional<SecretText> value = std::move(slot);
  slot.reset();
  if (!value || !valid_text(value->view())) return std::nullopt;
  if (trimmed && app::trim_white_space(value->view()).empty()) return std::nullopt;
  if (!trimmed && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

bool valid_text(std::string_view text) { return core::is_valid_utf8(core::as_bytes(text)); }

Environment Environment::capture() {
  Environment env;
  // Taken first, before any thread or child exists.
  env.identity_password = platform::take_env_secret("VOVERE_IDENTITY_PASSWORD");
  env.import_username = platform::take_env_secret("VOVERE_IDENTITY_IMPORT_USERNAME");
  env.import_password = platform::take_env_secret("VOVERE_IDENTITY_IMPORT_PASSWORD");
  // Other variables are not copied here; they are read through this function at the moment a
  // setting is asked for.
  env.lookup = platform::process_env;
  return env;
}

std::expected<IdentitySettings, ErrorChain> IdentitySettings::validate(SecretText password,
                                                                       std::optional<ImportPair> import) {
  if (app::trim_white_space(password.view()).empty()) {
    return std::unexpected(ErrorChain("identity password must be non-empty"));
  }
  if (import && app::trim_white_space(import->user_name.view()).empty()) {
    return std::unexpected(ErrorChain("identity import username must be non-empty"));
  }
  // Only the length counts here, unlike the two checks above: an import password of spaces is
  // accepted, because white space may be a real part of it.
  if (import && import->password.empty()) {
    return std::unexpected(ErrorChain("identity import password must be non-empty"));
  }
  return IdentitySettings{std::move(password), std::move(import)};
}

std::string_view default_listen_addr() { return "0.0.0.0:0"; }

std::expected<core::SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  auto addr = core::SocketAddr::parse(text);
  // The parser's failure is replaced by one fixed text; callers put the name of the variable or
  // the bad piece in front of it.
  if (!addr) return std::unexpected(std::string(kAddrParseError));
  return *addr;
}

std::expected<core::SocketAddr, ErrorChain> listen_addr_from_env(const Environment& env) {
  // The default covers an absent or invalid text only. A variable set to the empty string is
  // present, so it goes to the parser as it is.
  auto text = given_raw(env.lookup, "VOVERE_LISTEN").value_or(std::string(default_listen_addr()));
  auto addr = parse_socket_addr(text);
  if (!addr) return std::unexpected(ErrorChain("invalid VOVERE_LISTEN address", addr.error()));
  return *addr;
}

std::expected<std::optional<core::SocketAddr>, ErrorChain> advertise_addr_from_env(const Environment& env) {
  auto advertise = given_trimmed(env.lookup, "VOVERE_ADVERTISE_ADDR");
  auto public_addr = given_trimmed(env.lookup, "VOVERE_PUBLIC_ADDR");
  if (!advertise && !public_addr) return std::optional<core::SocketAddr>{};
  // The raw texts are compared, not the parsed addresses, so the same address with an extra
  // trailing space in one variable is a mismatch. A blank variable already counts as absent and
  // cannot conflict.
  if (advertise && public_addr && *advertise != *public_addr) {
    return std::unexpected(ErrorChain("VOVERE_ADVERTISE_ADDR and VOVERE_PUBLIC_ADDR are both set but do not match"));
  }
  const std::string& text = advertise ? *advertise : *public_addr;
  auto addr = parse_socket_addr(text);
  if (!addr) return std::unexpected(ErrorChain("invalid VOVERE_ADVERTISE_ADDR address", addr.error()));
  return std::optional<core::SocketAddr>(*addr);
}

std::expected<std::optional<IdentitySettings>, ErrorChain> identity_settings_from_env(Environment& env) {
  // All three slots are emptied before the first check, so nothing is left in `env` even when an
  // error is returned.
  auto password = given_secret(env.identity_password, true);
  auto user = given_secret(env.import_username, true);
  auto import_password = given_secret(env.import_password, false);
  // Runs before the identity password is looked at, so half a pair is an error even when that
  // password is absent. An empty or invalid half counts as missing.
  if (user.has_value() != import_password.has_value()) {
    return std::unexpected(ErrorChain(
        "VOVERE_IDENTITY_IMPORT_USERNAME and VOVERE_IDENTITY_IMPORT_PASSWORD must be set together"));
  }
  // Without an identity password there are no settings, and a complete import pair is dropped with
  // it.
  if (!password) return std::optional<IdentitySettings>{};
  std::optional<ImportPair> import;
  if (user) import = ImportPair{std::move(*user), std::move(*import_password)};
  auto settings = IdentitySettings::validate(std::move(*password), std::move(import));
  if (!settings) return std::unexpected(settings.error());
  return std::optional<IdentitySettings>(std::move(*settings));
}

std::optional<std::string> bootstrap_text(const platform::EnvLookup& env) {
  if (auto peers = given_raw(env, "VOVERE_BOOTSTRAP_PEERS")) return peers;
  return given_raw(env, "VOVERE_BOOTSTRAP_ADDRS");
}

std::expected<std::vector<core::SocketAddr>, ErrorChain> parse_bootstrap_peers(std::string_view text) {
  std::vector<core::SocketAddr> out;
  // Every Unicode white space cuts, as "," and ";" do.
  for (const std::string_view piece : net::split_bootstrap_text(text)) {
    auto addr = parse_socket_addr(piece);
    if (!addr) {
      // One bad piece fails the whole list; the addresses parsed before it are discarded.
      return std::unexpected(ErrorChain(fmt::format("invalid bootstrap peer address '{}'", piece), addr.error()));
    }
    out.push_back(*addr);
  }
  return out;
}

std::expected<std::vector<core::SocketAddr>, ErrorChain> bootstrap_peers_from_env(const platform::EnvLookup& env) {
  auto text = bootstrap_text(env);
  // A blank text means no peers, not an error. With VOVERE_BOOTSTRAP_PEERS set to the empty string
  // the result is an empty list, even if VOVERE_BOOTSTRAP_ADDRS holds addresses.
  if (!text || app::trim_white_space(*text).empty()) return std::vector<core::SocketAddr>{};
  return parse_bootstrap_peers(*text);
}

}  // namespace vovere::startup
