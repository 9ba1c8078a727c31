#pragma once
// Per-user desktop integration: the vovere:// link scheme, the menu entry with its uninstall
// action, and (Windows) the firewall rules. Linux uses Desktop Entry files and xdg-mime;
// Windows runs reg, powershell and netsh. The Windows argument lists are portable functions.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/capsule.hpp"
#include "core/bytes.hpp"

namespace vovere::startup {

using app::ErrorChain;

// The embedded 256x256 RGBA PNG icon.
core::ByteView app_icon_png();

// --- Linux form ---------------------------------------------------------------------------

inline constexpr std::string_view kUrlHandlerEntry = "vovere-url-handler.desktop";
inline constexpr std::string_view kShortcutEntry = "vovere.desktop";
inline constexpr std::string_view kSchemeMime = "x-scheme-handler/vovere";

// The executable path as one quoted Exec argument: `"`, `` ` ``, `$` and `\` backslash-escaped,
// `%` doubled, then the string escapes of the value. A control character is refused.
std::expected<std::string, ErrorChain> desktop_exec_argument(std::string_view exe_text);
// A plain string value with the string escapes (\s at the start, \n, \t, \r, \\).
std::string desktop_string_value(std::string_view text);
// The Exec arguments read back the way a desktop reads them (string escapes, then quoting).
std::vector<std::string> parse_desktop_exec(std::string_view value);

std::expected<std::string, ErrorChain> url_handler_entry_text(const std::filesystem::path& exe);
std::expected<std::string, ErrorChain> shortcut_entry_text(const std::filesystem::path& exe);

// $XDG_DATA_HOME/applications (default ~/.local/share/applications).
std::filesystem::path applications_folder();
std::filesystem::path icon_path();

// --- the operations -----------------------------------------------------------------------

std::expected<void, ErrorChain> register_url_scheme(const std::filesystem::path& exe);
bool url_scheme_points_here(const std::filesystem::path& exe);
std::expected<void, ErrorChain> install_user_integration(const std::filesystem::path& exe);
// Goes through every item; an absent one is not an error. The first real failure is returned.
std::expected<void, ErrorChain> uninstall_user_integration();
// Windows only; Linux has no per-user firewall.
void add_firewall_rules(const std::filesystem::path& exe);
std::filesystem::path start_menu_shortcut_path();
// The status row "Uninstall": whether the uninstall entry exists.
bool uninstall_entry_present();
// The start thread's body: re-points the link scheme here when needed (Windows: and adds the
// missing firewall rules).
void ensure_desktop_integration();

// --- Windows argument lists -----------------------------------------------------------------

inline constexpr std::string_view kRegSchemeKey = "HKCU\\Software\\Classes\\vovere";
inline constexpr std::string_view kRegCommandKey = "HKCU\\Software\\Classes\\vovere\\shell\\open\\command";
inline constexpr std::string_view kRegUninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VOVERE";
inline constexpr std::string_view kFirewallTcpRule = "VOVERE P2P (TCP)";
inline constexpr std::string_view kFirewallUdpRule = "VOVERE P2P (UDP)";

std::string windows_open_command(std::string_view exe_text);
std::string windows_uninstall_command(std::string_view exe_text);
// The three reg calls of register_url_scheme.
std::vector<std::vector<std::string>> windows_register_scheme_args(std::string_view exe_text);
// The three reg calls of the uninstall entry.
std::vector<std::vector<std::string>> windows_uninstall_entry_args(std::string_view exe_text);
std::string windows_shortcut_script(std::string_view shortcut, std::string_view exe, std::string_view workdir);
std::vector<std::string> windows_shortcut_args(std::string_view script);
std::vector<std::string> windows_firewall_show_args(std::string_view rule);
std::vector<std::string> windows_firewall_add_args(std::string_view rule, std::string_view exe_text,
                                                   std::string_view protocol);
std::vector<std::string> windows_firewall_delete_args(std::string_view rule);
// Which rules to add from the two lookups (exit code 0 = the rule exists).
std::vector<std::string_view> firewall_rules_to_add(bool tcp_exists, bool udp_exists);
// The start-menu shortcut from APPDATA (else the temporary folder) as text.
std::string windows_shortcut_path(const std::optional<std::string>& appdata, std::string_view temp);

}  // namespace vovere::startup
