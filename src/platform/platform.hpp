#pragma once
// What the program asks of the operating system: its own path, per-user folders, the instance
// lock, replacing the running executable, folder walks, child processes, the stop signals and
// desktop notifications. Decisions (paths, argument lists, texts) are portable functions over
// text so that both backends' choices can be tested anywhere.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"

namespace vovere::platform {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// A path as UTF-8 text (Windows paths are UTF-16 underneath), and back.
std::string path_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// Secret text in a buffer of its own that is overwritten with zeros when it goes away.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  SecretText clone() const { return SecretText(view()); }
  void wipe();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Takes a variable out of the environment: copies its value, overwrites the value's bytes in
// the environment block (so /proc/<pid>/environ no longer shows them) and unsets it. Call it
// before any thread exists.
std::optional<SecretText> take_env_secret(const char* name);

// The process environment without the VOVERE_IDENTITY_* variables, as NAME=value entries:
// what every child gets.
std::vector<std::string> child_environment();
// The same filter over a given list.
std::vector<std::string> filter_child_environment(std::span<const std::string> entries);

// The executable's own path.
std::expected<std::filesystem::path, std::string> current_exe_path();

// Per-user base folder of the profiles.
//   Linux: $XDG_DATA_HOME when absolute, else $HOME/.local/share, else the password
//   database's home + /.local/share; with no home at all, ".local/share" under the current
//   folder (never the shared /tmp).
//   Windows: LOCALAPPDATA, else HOME\.local\share, else the temporary folder.
std::filesystem::path base_folder(const EnvLookup& env);
std::string linux_base_folder(const EnvLookup& env, const std::optional<std::string>& passwd_home);
std::string windows_base_folder(const EnvLookup& env, const std::string& temp_folder);

// The home folder of the current user in the password database.
std::optional<std::string> passwd_home();

// Folders where an earlier version kept its profile, in the order they are tried.
std::vector<std::filesystem::path> earlier_profile_candidates(const std::filesystem::path& exe,
                                                              const EnvLookup& env);
std::vector<std::string> linux_earlier_candidates(const std::string& exe_folder,
                                                  const EnvLookup& env);
std::vector<std::string> windows_earlier_candidates(const std::string& exe_folder,
                                                    const EnvLookup& env);

// True when the current user owns the path itself (a link is not followed). On Windows
// always true.
bool owned_by_current_user(const std::filesystem::path& path);

// Whether this platform has the 0.2 legacy locations in the temporary folder.
bool has_legacy_temp_locations();
// The system's temporary folder (used only where legacy locations exist).
std::filesystem::path temp_folder();

// Creates a folder with all missing parents, new folders readable by the user alone.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& path);
// Writes a whole new file (replacing one), readable by the user alone; with `flush`, the
// bytes are on the disk when it returns.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    core::ByteView bytes, bool flush = false);
// Swaps two existing paths in one step where the platform can (Linux renameat2
// RENAME_EXCHANGE); an error otherwise, and both stay as they were.
std::expected<void, std::string> exchange_paths(const std::filesystem::path& a,
                                                const std::filesystem::path& b);

// The instance lock: an open lock file that no second process can lock while it is open.
// The kernel drops it when the process dies; it is never inherited by children.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock() { release(); }
  void release();
  bool held() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;
};

// The lock, or nullopt when another process holds it; an error when the file cannot be
// opened at all.
std::expected<std::optional<InstanceLock>, std::string> lock_file(const std::filesystem::path& path);

// Writes the plain first `plain_len` bytes of `source` followed by `tail` parts to `target`
// (created or replaced) with the permission bits of `source`, flushed to the disk. The source
// bytes are copied through, not held in memory.
std::expected<void, std::string> write_executable_copy(const std::filesystem::path& source,
                                                       std::uint64_t plain_len,
                                                       std::span<const core::ByteView> tail,
                                                       const std::filesystem::path& target);
// The same with the tail taken from `next_part` until it gives an empty view; each part is
// written before the next is asked for, so a producer may still be filling later ones.
std::expected<void, std::string> write_executable_copy(const std::filesystem::path& source,
                                                       std::uint64_t plain_len,
                                                       const std::function<core::ByteView()>& next_part,
                                                       const std::filesystem::path& target);

// Puts `next` in place of `exe` so that a crash at any moment leaves one of the two files
// under the executable's name. Linux: one rename and a folder flush; Windows: ReplaceFileW,
// or two renames through `old` when it refuses.
std::expected<void, std::string> replace_executable(const std::filesystem::path& next,
                                                    const std::filesystem::path& exe,
                                                    const std::filesystem::path& old);

// Flushes every written file of the file system that holds `path` to the disk (Linux
// syncfs); false where the platform has no such call, and files must be flushed one by one.
bool sync_file_system(const std::filesystem::path& path);

// Flushes a folder's entries to the disk (no-op where the platform has no such call).
void sync_folder(const std::filesystem::path& folder);

enum class EntryKind : std::uint8_t { File, Folder, Skipped };
struct FolderEntry {
  std::filesystem::path path;
  EntryKind kind;
};
// The entries of a folder without following links: regular files, folders, and everything
// else (links, junctions, FIFOs, sockets, devices) as Skipped.
std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::filesystem::path& folder);

struct ChildOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a program found on PATH with an argument array and no shell, without a console window,
// stdin from the null device and both outputs captured, and waits for it. The error is the
// system's reason when it cannot start.
std::expected<ChildOutput, std::string> run_child(const std::string& program,
                                                  const std::vector<std::string>& args);
// Starts a program the same way without waiting; a background waiter reaps it.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);
// Whether a program is found on PATH.
bool program_on_path(const std::string& program);

// The file a Windows child named `program` is started from: reg, netsh and powershell under
// the system folder, so that a program of the same name in the executable's folder or the
// current folder (which CreateProcessW would search first) is never started. Other names, and
// every name when the system folder is unknown (empty), are returned unchanged.
std::string windows_program_path(std::string_view program, std::string_view system_folder);

// Windows command-line quoting of one argument (CommandLineToArgvW rules).
std::string windows_quote_argument(std::string_view arg);
// The whole command line: the program and each argument quoted, separated by spaces.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

// The text with every character PowerShell takes for a single quote (U+0027, U+2018, U+2019,
// U+201A, U+201B) doubled, for use inside a PowerShell single-quoted literal.
std::string quote_powershell_literal(std::string_view text);

// The signals that ask the program to stop: SIGINT and SIGTERM (Windows: the console's Ctrl-C).
std::vector<int> stop_signals();

// Raises a desktop notification without waiting for it.
//   Linux: notify-send --app-name=VOVERE -- <title> <body with &, <, > escaped as markup>.
//   Windows: a hidden PowerShell toast.
std::expected<void, std::string> show_notification(std::string_view title, std::string_view body);
// The argument lists that show_notification issues.
std::vector<std::string> notify_send_args(std::string_view title, std::string_view body);
std::vector<std::string> toast_powershell_args(std::string_view title, std::string_view body);
std::string escape_markup(std::string_view text);

// Opens a TCP connection to `address` and closes it at once. The error is the system's text,
// or "connection timed out" when no connection was made within `timeout`.
std::expected<void, std::string> probe_tcp(const core::SocketAddr& address,
                                           std::chrono::milliseconds timeout);

// Raises the soft limit of open files to the hard limit; returns the new soft limit.
std::expected<std::uint64_t, std::string> raise_open_file_limit();

}  // namespace vovere::platform
