#pragma once
// The settings start-up and launch take from the environment: listen and advertised
// addresses, the identity password with its optional import pair, and the bootstrap peers.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capsule.hpp"
#include "core/socket_addr.hpp"
#include "platform/platform.hpp"

namespace vovere::startup {

using app::ErrorChain;

// The environment as start-up sees it. The three identity variables are taken out of the
// process environment before any thread exists (see capture()); everything else is looked up.
struct Environment {
  platform::EnvLookup lookup;
  std::optional<platform::SecretText> identity_password;
  std::optional<platform::SecretText> import_username;
  std::optional<platform::SecretText> import_password;

  // From the process: takes and scrubs VOVERE_IDENTITY_PASSWORD,
  // VOVERE_IDENTITY_IMPORT_USERNAME and VOVERE_IDENTITY_IMPORT_PASSWORD.
  static Environment capture();
};

struct ImportPair {
  platform::SecretText user_name;
  platform::SecretText password;
};

struct IdentitySettings {
  platform::SecretText password;
  std::optional<ImportPair> import;

  // First failing check wins; the texts are kept untrimmed.
  static std::expected<IdentitySettings, ErrorChain> validate(platform::SecretText password,
                                                              std::optional<ImportPair> import);
};

// "0.0.0.0:0".
std::string_view default_listen_addr();

// The parser's error text for a socket address that does not parse.
inline constexpr std::string_view kAddrParseError = "invalid socket address syntax";
std::expected<core::SocketAddr, std::string> parse_socket_addr(std::string_view text);

// VOVERE_LISTEN, or the default; "invalid VOVERE_LISTEN address" on a parse failure.
std::expected<core::SocketAddr, ErrorChain> listen_addr_from_env(const Environment& env);
std::expected<std::optional<core::SocketAddr>, ErrorChain> advertise_addr_from_env(const Environment& env);
// Takes the identity variables out of `env`.
std::expected<std::optional<IdentitySettings>, ErrorChain> identity_settings_from_env(Environment& env);

// The text the launch reads the bootstrap peers from: VOVERE_BOOTSTRAP_PEERS when given (even
// empty), else VOVERE_BOOTSTRAP_ADDRS, else none.
std::optional<std::string> bootstrap_text(const platform::EnvLookup& env);
// Cuts at white space, "," and ";", skips empty pieces; the first bad piece is
// "invalid bootstrap peer address '{}'" around the parser's error.
std::expected<std::vector<core::SocketAddr>, ErrorChain> parse_bootstrap_peers(std::string_view text);
std::expected<std::vector<core::SocketAddr>, ErrorChain> bootstrap_peers_from_env(
    const platform::EnvLookup& env);

// Whether the bytes are valid UTF-8.
bool valid_text(std::string_view text);

}  // namespace vovere::startup
