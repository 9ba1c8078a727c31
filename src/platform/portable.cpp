// The platform decisions that are plain text work, the same on every platform.
#include <algorithm>
#include <utility>

#include "platform/platform.hpp"

namespace vovere::platform {

namespace {

// Builds paths, argument lists and escaped text from values passed in: environment lookups arrive
// through an EnvLookup and system folders as strings, so platform code does the querying and this
// code does the choosing. Folder choices run from the most specific source to a fallback, and
// their pieces are joined with exactly one separator added where the base lacks it. Command text
// is built in layers, each argument being escaped for the program that reads it and then quoted
// for the Windows command line. The one function that leads to file work adapts a list of byte
// views to the callback form of write_executable_copy.
std::string join_slash(std::string base, std::string_view name, char sep) {
  if (!base.empty() && base.back() != sep) base.push_back(sep);
  base.append(name);
  return base;
}

bool set_and_nonempty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::expected<void, std::string> write_executable_copy(const std::filesystem::path& source,
                                                       std::uint64_t plain_len,
                                                       std::span<const core::ByteView> tail,
                                                       const std::filesystem::path& target) {
  std::size_t at = 0;
  // An empty view tells the callback overload that the tail has ended, so empty parts in the list
  // are skipped here. A tail of {A, empty, B} is handed out as A, B, then empty; without the skip,
  // B would be lost.
  const auto next_part = [&]() -> core::ByteView {
    while (at < tail.size() && tail[at].empty()) ++at;
    return at < tail.size() ? tail[at++] : core::ByteView();
  };
  return write_executable_copy(source, plain_len, next_part, target);
}

// Goes through u8string because string() on Windows converts to the active code page, which can't
// hold every file name.
std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// A relative XDG_DATA_HOME is ignored, as the XDG rules ask. With HOME=/home/u the result is
// /home/u/.local/share; the passwd folder counts only when HOME is unset or empty, and the last
// resort is relative to the working folder.
std::string linux_base_folder(const EnvLookup& env, const std::optional<std::string>& passwd) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = env("HOME"); set_and_nonempty(home)) return join_slash(*home, ".local/share", '/');
  if (set_and_nonempty(passwd)) return join_slash(*passwd, ".local/share", '/');
  return ".local/share";
}

std::string windows_base_folder(const EnvLookup& env, const std::string& temp) {
  if (auto local = env("LOCALAPPDATA")) return *local;
  if (auto home = env("HOME")) return join_slash(*home, ".local\\share", '\\');
  return temp;
}

std::vector<std::string> linux_earlier_candidates(const std::string& exe_folder,
                                                  const EnvLookup& env) {
  std::vector<std::string> out;
  if (!exe_folder.empty()) out.push_back(join_slash(exe_folder, ".vovere-data", '/'));
  auto home = env("HOME");
  if (set_and_nonempty(home)) out.push_back(join_slash(*home, ".vovere", '/'));
  // XDG_CONFIG_HOME takes the place of HOME/.config, so at most one of the two is listed. The
  // order of the list is exe folder, home, then config.
  if (auto config = env("XDG_CONFIG_HOME"); set_and_nonempty(config)) {
    out.push_back(join_slash(*config, "VOVERE", '/'));
  } else if (set_and_nonempty(home)) {
    out.push_back(join_slash(*home, ".config/VOVERE", '/'));
  }
  return out;
}

std::vector<std::string> windows_earlier_candidates(const std::string& exe_folder,
                                                    const EnvLookup& env) {
  std::vector<std::string> out;
  if (!exe_folder.empty()) out.push_back(join_slash(exe_folder, ".vovere-data", '\\'));
  if (auto profile = env("USERPROFILE")) out.push_back(join_slash(*profile, ".vovere", '\\'));
  if (auto appdata = env("APPDATA")) out.push_back(join_slash(*appdata, "VOVERE", '\\'));
  return out;
}

std::vector<std::string> filter_child_environment(std::span<const std::string> entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (entry.starts_with("VOVERE_IDENTITY_")) continue;
    out.push_back(entry);
  }
  return out;
}

std::string windows_quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them, so they are counted and held back until
    // the next character is known. Before a quote, n of them become 2n+1: two to four, plus one
    // that escapes the quote itself.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_program_path(std::string_view program, std::string_view system_folder) {
  static constexpr std::pair<std::string_view, std::string_view> kTools[] = {
      {"reg", "reg.exe"},
      {"netsh", "netsh.exe"},
      {"powershell", "WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  while (!system_folder.empty() && (system_folder.back() == '\\' || system_folder.back() == '/')) {
    system_folder.remove_suffix(1);
  }
  // With no system folder, or a name that isn't in the table, the program comes back unchanged.
  // The caller compares result and input to see whether a full path was found.
  if (system_folder.empty()) return std::string(program);
  for (const auto& [name, file] : kTools) {
    if (program == name) return std::string(system_folder) + "\\" + std::string(file);
  }
  return std::string(program);
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  std::string out = windows_quote_argument(program);
  for (const auto& arg : args) {
    out.push_back(' ');
    out += windows_quote_argument(arg);
  }
  return out;
}

std::string quote_powershell_literal(std::string_view text) {
  // PowerShell accepts these typographic quotes as single quotes too, so doubling only the ASCII
  // one would let the others end the literal. Each match is doubled whole, as it can span several
  // bytes: it's becomes it''s.
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (auto q : kQuotes) {
      if (text.substr(i, q.size()) == q) {
        out.append(q);
        out.append(q);
        i += q.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> notify_send_args(std::string_view title, std::string_view body) {
  // The -- ends option parsing, so a title that starts with a dash stays a title. Only the body is
  // escaped, since notification servers may read markup there.
  return {"--app-name=VOVERE", "--", std::string(title), escape_markup(body)};
}

// Title and body sit inside single-quoted literals, so both must pass through
// quote_powershell_literal. They need no XML escaping because CreateTextNode takes plain text. The
// script goes last, as -Command takes everything after it.
std::vector<std::string> toast_powershell_args(std::string_view title, std::string_view body) {
  std::string script =
      "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
      "ContentType = WindowsRuntime] > $null; "
      "$t = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
      "[Windows.UI.Notifications.ToastTemplateType]::ToastText02); "
      "$n = $t.GetElementsByTagName('text'); "
      "$n.Item(0).AppendChild($t.CreateTextNode('" +
      quote_powershell_literal(title) + "')) > $null; " +
      "$n.Item(1).AppendChild($t.CreateTextNode('" + quote_powershell_literal(body) +
      "')) > $null; "
      "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('VOVERE').Show("
      "[Windows.UI.Notifications.ToastNotification]::new($t))";
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command", script};
}

}  // namespace vovere::platform
