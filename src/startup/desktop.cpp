#include "startup/desktop.hpp"

#include <fmt/format.h>

#include "core/compact.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "startup/layout.hpp"
#include "storage/file_io.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kIconPng[] = {
#include "startup/icon_png.inc"
};

// Goes unescaped into a desktop entry and into a single-quoted PowerShell string, so it must hold
// no single quote, backslash or line break.
constexpr std::string_view kComment = "End-to-end encrypted communication, on an identity you own";

auto main_log() { return log::get("vovere"); }

std::string trimmed_text(const std::string& bytes) {
  return std::string(app::trim_white_space(storage::utf8_lossy(core::as_bytes(bytes))));
}

}  // namespace

core::ByteView app_icon_png() { return core::ByteView(kIconPng, sizeof kIconPng); }

// --- Desktop Entry text ---------------------------------------------------------------------

std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Readers of desktop entries ignore blanks after the equals sign, so a leading space has
        // to be written as \s: " my dir" becomes "\smy dir". Later spaces stay as they are.
        out += i == 0 ? "\\s" : " ";
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Escapes in two layers because a reader decodes in two: the quoting of the argument first, then
// the string escapes over the result.
std::expected<std::string, ErrorChain> desktop_exec_argument(std::string_view exe_text) {
  std::string quoted = "\"";
  for (char c : exe_text) {
    const auto u = static_cast<unsigned char>(c);
    // A line break would end the Exec line and let the rest of the path start a new key, so
    // control characters are refused.
    if (u < 0x20 || u == 0x7f) {
      return std::unexpected(ErrorChain("executable path cannot be written into a desktop entry"));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    // A single percent sign starts a field code such as %u; doubled, it stands for itself.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The string escapes apply to the whole value, before the quoting is read.
  std::string out;
  // For /opt/a$b the quoting gave "/opt/a\$b" and this pass gives "/opt/a\\$b". A backslash in the
  // path itself ends up as four.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Undoes desktop_exec_argument, so the layers come off in the opposite order. The value
// "/opt/a\\$b" %u first becomes "/opt/a\$b" %u and then the two arguments /opt/a$b and %u. Field
// codes are kept as text, not expanded.
std::vector<std::string> parse_desktop_exec(std::string_view value) {
  // String escapes first.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      switch (n) {
        case 's': text.push_back(' '); break;
        case 'n': text.push_back('\n'); break;
        case 't': text.push_back('\t'); break;
        case 'r': text.push_back('\r'); break;
        case '\\': text.push_back('\\'); break;
        // An unknown escape keeps its backslash, as does a backslash at the very end of the value.
        default:
          text.push_back('\\');
          text.push_back(n);
      }
    } else {
      text.push_back(value[i]);
    }
  }
  // Then the quoting and the field codes.
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Set before any character is read, so "" yields an empty argument. A quote left open runs
      // to the end of the text and still gives its argument.
      in_arg = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
        current.push_back(text[i]);
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before reuse. With in_arg
      // false, further spaces add no empty arguments.
      current.clear();
      in_arg = false;
    } else {
      in_arg = true;
      if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
      current.push_back(text[i]);
    }
  }
  if (in_arg) args.push_back(std::move(current));
  return args;
}

// The %u stands outside the quoted path, where launchers replace it with the clicked link.
// url_scheme_points_here compares the Exec line built here with the one on disk.
std::expected<std::string, ErrorChain> url_handler_entry_text(const fs::path& exe) {
  auto arg = desktop_exec_argument(path_text(exe));
  if (!arg) return std::unexpected(arg.error());
  return "[Desktop Entry]\nType=Application\nName=VOVERE\nNoDisplay=true\nExec=" + *arg +
         " %u\nMimeType=x-scheme-handler/vovere;\n";
}

// The uninstall action reuses the escaped path with --uninstall-self added.
// uninstall_entry_present searches for that action's header, so both places must use the same
// text. A bare file name has no parent folder, and Path becomes ".".
std::expected<std::string, ErrorChain> shortcut_entry_text(const fs::path& exe) {
  auto arg = desktop_exec_argument(path_text(exe));
  if (!arg) return std::unexpected(arg.error());
  const std::string folder = path_text(exe.has_parent_path() ? exe.parent_path() : fs::path("."));
  return "[Desktop Entry]\nType=Application\nName=VOVERE\nComment=" + std::string(kComment) + "\nExec=" + *arg +
         "\nPath=" + desktop_string_value(folder) +
         "\nIcon=vovere\nTerminal=false\nCategories=Network;Chat;InstantMessaging;\nActions=uninstall;\n"
         "\n[Desktop Action uninstall]\nName=Uninstall VOVERE\nExec=" +
         *arg + " --uninstall-self\n";
}

// --- Windows argument lists -----------------------------------------------------------------

std::string windows_open_command(std::string_view exe) { return fmt::format("\"{}\" \"%1\"", exe); }

std::string windows_uninstall_command(std::string_view exe) { return fmt::format("\"{}\" --uninstall-self", exe); }

// The empty URL Protocol value is what makes Windows treat the key as a link scheme. /ve sets a
// key's default value, and /f keeps reg from asking before it overwrites. The last list stores the
// windows_open_command text that url_scheme_points_here looks for.
std::vector<std::vector<std::string>> windows_register_scheme_args(std::string_view exe) {
  return {
      {"add", std::string(kRegSchemeKey), "/ve", "/d", "URL:VOVERE Protocol", "/f"},
      {"add", std::string(kRegSchemeKey), "/v", "URL Protocol", "/d", "", "/f"},
      {"add", std::string(kRegCommandKey), "/ve", "/d", windows_open_command(exe), "/f"},
  };
}

std::vector<std::vector<std::string>> windows_uninstall_entry_args(std::string_view exe) {
  const std::string key(kRegUninstallKey);
  return {
      {"add", key, "/v", "DisplayName", "/d", "VOVERE", "/f"},
      {"add", key, "/v", "DisplayIcon", "/d", std::string(exe), "/f"},
      {"add", key, "/v", "UninstallString", "/d", windows_uninstall_command(exe), "/f"},
  };
}

// The paths stand between single quotes, so each goes through quote_powershell_literal. The
// shortcut reaches the disk only with Save().
std::string windows_shortcut_script(std::string_view shortcut, std::string_view exe, std::string_view workdir) {
  return "$ws = New-Object -ComObject WScript.Shell; $sc = $ws.CreateShortcut('" +
         platform::quote_powershell_literal(shortcut) + "'); $sc.TargetPath = '" +
         platform::quote_powershell_literal(exe) + "'; $sc.WorkingDirectory = '" +
         platform::quote_powershell_literal(workdir) + "'; $sc.Description = '" + std::string(kComment) +
         "'; $sc.Save()";
}

std::vector<std::string> windows_shortcut_args(std::string_view script) {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
}

// netsh exits with an error when no rule has this name, which is how add_firewall_rules learns
// that one is missing.
std::vector<std::string> windows_firewall_show_args(std::string_view rule) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + std::string(rule)};
}

std::vector<std::string> windows_firewall_add_args(std::string_view rule, std::string_view exe,
                                                   std::string_view protocol) {
  return {"advfirewall", "firewall", "add", "rule", "name=" + std::string(rule), "dir=in", "action=allow",
          "program=" + std::string(exe), "protocol=" + std::string(protocol), "profile=any"};
}

std::vector<std::string> windows_firewall_delete_args(std::string_view rule) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(rule)};
}

// netsh adds a second rule under a name already in use, so only missing ones are listed: with TCP
// present and UDP absent, just the UDP rule.
std::vector<std::string_view> firewall_rules_to_add(bool tcp_exists, bool udp_exists) {
  std::vector<std::string_view> out;
  if (!tcp_exists) out.push_back(kFirewallTcpRule);
  if (!udp_exists) out.push_back(kFirewallUdpRule);
  return out;
}

// Without appdata the temp folder is the base. C:\Data gains a separator before Microsoft, a base
// that already ends in a backslash is used as it stands, and an empty base gets no separator.
std::string windows_shortcut_path(const std::optional<std::string>& appdata, std::string_view temp) {
  std::string base = appdata ? *appdata : std::string(temp);
  if (!base.empty() && base.back() != '\\') base.push_back('\\');
  return base + "Microsoft\\Windows\\Start Menu\\Programs\\VOVERE.lnk";
}

#ifndef _WIN32

// --- Linux operations -----------------------------------------------------------------------

namespace {

// Fails both when the program cannot be started and when it exits nonzero; out is written only on
// success.
std::expected<void, ErrorChain> run_xdg_mime(const std::vector<std::string>& args, std::string* out = nullptr) {
  auto ran = platform::run_child("xdg-mime", args);
  if (!ran) return std::unexpected(ErrorChain("failed to run xdg-mime", ran.error()));
  if (ran->exit_code != 0) return std::unexpected(ErrorChain("xdg-mime failed: " + trimmed_text(ran->err)));
  if (out) *out = ran->out;
  return {};
}

// The text goes through a uniquely named temporary path, so a reader does not meet a half-written
// entry.
std::expected<void, ErrorChain> write_entry(const fs::path& path, std::string_view text) {
  if (auto made = platform::create_private_dirs(path.parent_path()); !made) {
    return std::unexpected(ErrorChain("failed to create " + path_text(path.parent_path()), made.error()));
  }
  auto written = storage::write_file_atomically(path, core::as_bytes(text), storage::unique_temp_path(path));
  if (!written) return std::unexpected(ErrorChain("failed to write " + path_text(path), written.error()));
  return {};
}

void refresh_desktop_database() {
  // The tool is optional: its absence or failure does not fail the caller.
  if (platform::program_on_path("update-desktop-database")) {
    (void)platform::run_child("update-desktop-database", {applications_folder().string()});
  }
}

// Gives the first Exec value ahead of any action group, so an action's command is not taken for
// the launch line.
std::optional<std::string> exec_line(const std::string& entry_text) {
  std::string_view rest = entry_text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("[Desktop Action")) return std::nullopt;
    if (line.starts_with("Exec=")) return std::string(line.substr(5));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// fs::remove reports a missing file through its false result, not through ec, so removing twice
// succeeds.
std::expected<void, ErrorChain> remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(ErrorChain("failed to remove " + path_text(path), ec.message()));
  return {};
}

}  // namespace

fs::path applications_folder() { return platform::base_folder(platform::process_env) / "applications"; }

// The file name without its extension must match Icon=vovere in the shortcut entry, since icon
// themes are searched by name.
fs::path icon_path() {
  return platform::base_folder(platform::process_env) / "icons" / "hicolor" / "256x256" / "apps" / "vovere.png";
}

fs::path start_menu_shortcut_path() { return applications_folder() / kShortcutEntry; }

std::expected<void, ErrorChain> register_url_scheme(const fs::path& exe) {
  auto text = url_handler_entry_text(exe);
  if (!text) return std::unexpected(text.error());
  // The entry is written before xdg-mime makes it the default, because xdg-mime is given only its
  // file name.
  if (auto written = write_entry(applications_folder() / kUrlHandlerEntry, *text); !written) return written;
  if (auto set = run_xdg_mime({"default", std::string(kUrlHandlerEntry), std::string(kSchemeMime)}); !set) {
    return set;
  }
  refresh_desktop_database();
  return {};
}

// True only if the default handler is this entry and the Exec line on disk equals the one this
// executable would get. After the executable is moved the lines differ, so
// ensure_desktop_integration registers again; a failed query or read has the same effect.
bool url_scheme_points_here(const fs::path& exe) {
  std::string out;
  if (!run_xdg_mime({"query", "default", std::string(kSchemeMime)}, &out)) return false;
  if (app::trim_white_space(out) != kUrlHandlerEntry) return false;
  auto expected = url_handler_entry_text(exe);
  auto present = storage::read_whole_file(applications_folder() / kUrlHandlerEntry);
  if (!expected || !present) return false;
  auto want = exec_line(*expected);
  auto have = exec_line(std::string(present->begin(), present->end()));
  return want && have && *want == *have;
}

// An error leaves the earlier steps in place. The icon is written before the shortcut that names
// it.
std::expected<void, ErrorChain> install_user_integration(const fs::path& exe) {
  if (auto registered = register_url_scheme(exe); !registered) return registered;
  auto text = shortcut_entry_text(exe);
  if (!text) return std::unexpected(text.error());
  // The length is passed explicitly because PNG data contains zero bytes, at which a plain C
  // string would end.
  if (auto written = write_entry(icon_path(), std::string_view(reinterpret_cast<const char*>(kIconPng), sizeof kIconPng));
      !written) {
    return written;
  }
  if (auto written = write_entry(start_menu_shortcut_path(), *text); !written) return written;
  refresh_desktop_database();
  return {};
}

// All three paths are tried even after a failure, so one stuck file does not keep the others in
// place.
std::expected<void, ErrorChain> uninstall_user_integration() {
  std::optional<ErrorChain> first;
  for (const auto& path : {applications_folder() / kUrlHandlerEntry, start_menu_shortcut_path(), icon_path()}) {
    if (auto removed = remove_if_present(path); !removed && !first) first = removed.error();
  }
  refresh_desktop_database();
  if (first) return std::unexpected(*first);
  return {};
}

void add_firewall_rules(const fs::path&) {}

bool uninstall_entry_present() {
  auto text = storage::read_whole_file(start_menu_shortcut_path());
  if (!text) return false;
  std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  return view.find("[Desktop Action uninstall]") != std::string_view::npos;
}

// Nothing is rewritten when the handler is already right, and a failed registration is logged, not
// returned.
void ensure_desktop_integration() {
  auto exe = platform::current_exe_path();
  if (!exe) return;
  if (url_scheme_points_here(*exe)) return;
  if (auto registered = register_url_scheme(*exe); registered) {
    main_log()->info("vovere:// links now open this VOVERE");
  } else {
    main_log()->warn("could not register vovere:// links {}", log::kv("error", registered.error().display()));
  }
}

#else

// --- Windows operations ---------------------------------------------------------------------

namespace {

std::expected<void, ErrorChain> run_reg(const std::vector<std::string>& args) {
  auto ran = platform::run_child("reg", args);
  if (!ran) return std::unexpected(ErrorChain("failed to run reg.exe", ran.error()));
  if (ran->exit_code != 0) return std::unexpected(ErrorChain("reg.exe failed: " + trimmed_text(ran->err)));
  return {};
}

// A netsh that cannot be started counts the same as one that reports failure, so its rule is
// treated as missing.
bool netsh_ok(const std::vector<std::string>& args) {
  auto ran = platform::run_child("netsh", args);
  return ran && ran->exit_code == 0;
}

}  // namespace

fs::path applications_folder() { return start_menu_shortcut_path().parent_path(); }
// No icon file is installed here; the uninstall entry names the executable as its icon.
fs::path icon_path() { return {}; }

fs::path start_menu_shortcut_path() {
  return platform::path_from_utf8(windows_shortcut_path(platform::process_env("APPDATA"), platform::path_utf8(platform::temp_folder())));
}

std::expected<void, ErrorChain> register_url_scheme(const fs::path& exe) {
  // The command comes last, so when a first registration breaks off early, url_scheme_points_here
  // does not find it and the next attempt starts over.
  for (const auto& args : windows_register_scheme_args(path_text(exe))) {
    if (auto ran = run_reg(args); !ran) return ran;
  }
  return {};
}

bool url_scheme_points_here(const fs::path& exe) {
  auto ran = platform::run_child("reg", {"query", std::string(kRegCommandKey), "/ve"});
  if (!ran || !core::is_valid_utf8(core::as_bytes(ran->out))) return false;
  // reg prints the key and type around the value, so the whole command, with its quotes and "%1",
  // is searched for inside the output.
  return ran->out.find(windows_open_command(path_text(exe))) != std::string::npos;
}

std::expected<void, ErrorChain> install_user_integration(const fs::path& exe) {
  if (auto registered = register_url_scheme(exe); !registered) return registered;
  const fs::path shortcut = start_menu_shortcut_path();
  std::error_code ec;
  fs::create_directories(shortcut.parent_path(), ec);
  if (ec) return std::unexpected(ErrorChain("failed to create " + path_text(shortcut.parent_path()), ec.message()));
  const std::string workdir = exe.has_parent_path() ? path_text(exe.parent_path()) : std::string(".");
  auto ran = platform::run_child("powershell", windows_shortcut_args(windows_shortcut_script(
                                                   path_text(shortcut), path_text(exe), workdir)));
  if (!ran) return std::unexpected(ErrorChain("failed to create Start Menu shortcut", ran.error()));
  if (ran->exit_code != 0) return std::unexpected(ErrorChain("shortcut creation failed: " + trimmed_text(ran->err)));
  for (const auto& args : windows_uninstall_entry_args(path_text(exe))) {
    if (auto done = run_reg(args); !done) return done;
  }
  return {};
}

std::expected<void, ErrorChain> uninstall_user_integration() {
  std::optional<ErrorChain> first;
  auto note = [&](std::expected<void, ErrorChain> r) {
    if (!r && !first) first = r.error();
  };
  const bool scheme_present = platform::run_child("reg", {"query", std::string(kRegSchemeKey)}).value_or(
                                  platform::ChildOutput{}).exit_code == 0;
  // reg reports an error when asked to delete a missing key, so the delete depends on the query
  // before it.
  if (scheme_present) note(run_reg({"delete", std::string(kRegSchemeKey), "/f"}));
  const fs::path shortcut = start_menu_shortcut_path();
  std::error_code ec;
  if (fs::exists(shortcut, ec)) {
    fs::remove(shortcut, ec);
    if (ec) note(std::unexpected(ErrorChain("failed to remove " + path_text(shortcut), ec.message())));
  }
  const bool entry_present = uninstall_entry_present();
  // The results of the two netsh deletes below are dropped, so a missing rule does not turn into
  // an error.
  if (entry_present) note(run_reg({"delete", std::string(kRegUninstallKey), "/f"}));
  (void)platform::run_child("netsh", windows_firewall_delete_args(kFirewallTcpRule));
  (void)platform::run_child("netsh", windows_firewall_delete_args(kFirewallUdpRule));
  if (first) return std::unexpected(*first);
  return {};
}

void add_firewall_rules(const fs::path& exe) {
  const bool tcp = netsh_ok(windows_firewall_show_args(kFirewallTcpRule));
  const bool udp = netsh_ok(windows_firewall_show_args(kFirewallUdpRule));
  for (auto rule : firewall_rules_to_add(tcp, udp)) {
    const std::string_view protocol = rule == kFirewallTcpRule ? "TCP" : "UDP";
    // Adding a rule needs administrator rights; a refusal is logged and the other rule is still
    // tried.
    if (!netsh_ok(windows_firewall_add_args(rule, path_text(exe), protocol))) {
      main_log()->warn("could not add the firewall rule {}", log::kv("rule", rule));
    }
  }
}

bool uninstall_entry_present() {
  auto ran = platform::run_child("reg", {"query", std::string(kRegUninstallKey)});
  return ran && ran->exit_code == 0;
}

void ensure_desktop_integration() {
  auto exe = platform::current_exe_path();
  if (exe) {
    // Unlike the Linux branch, links that are already right do not end the call, because the
    // firewall rules still have to be checked.
    if (!url_scheme_points_here(*exe)) {
      if (auto registered = register_url_scheme(*exe); registered) {
        main_log()->info("vovere:// links now open this VOVERE");
      } else {
        main_log()->warn("could not register vovere:// links {}", log::kv("error", registered.error().display()));
      }
    }
  }
  auto again = platform::current_exe_path();
  if (!again) return;
  add_firewall_rules(*again);
}

#endif

}  // namespace vovere::startup
