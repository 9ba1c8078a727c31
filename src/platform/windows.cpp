// The Windows backend.
#ifdef _WIN32

#include <windows.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

namespace vovere::platform {

namespace fs = std::filesystem;

namespace {

// Implements the platform interface on Win32: environment and secrets, folders, file writes, the
// instance lock, executable replacement and child processes. Text is UTF-8 at the interface and
// UTF-16 at the system calls, with widen and narrow between them. Child processes go through
// start, which builds the command line, filtered environment and inherited handles; run_child adds
// pipes and waits, while spawn_detached lets go at once. Failures come back as system error text,
// which must be read before another call replaces the last error.
std::string last_error_text(DWORD code = GetLastError()) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the message and stores its address in text, hence
  // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders alone, as no arguments
  // are supplied for them.
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = text ? text : "system error";
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::wstring widen(std::string_view text) {
  // The conversion call rejects a length of zero, so empty text returns early. For the rest, the
  // first call measures and the second fills; an explicit length keeps a terminator out of the
  // result.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace

SecretText::SecretText(std::string_view text) {
  if (text.empty()) return;
  // The buffer holds exactly the text's bytes with no terminator, so it must be used together with
  // size_.
  data_ = new char[text.size()];
  size_ = text.size();
  std::memcpy(data_, text.data(), size_);
}
SecretText::SecretText(SecretText&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The source gives up the buffer, otherwise both destructors would wipe and delete it.
  other.data_ = nullptr;
  other.size_ = 0;
}
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Wiping before a self-move would destroy the very text being moved. In other cases the old
  // secret is wiped before its pointer is overwritten.
  if (this != &other) {
    wipe();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}
SecretText::~SecretText() { wipe(); }
void SecretText::wipe() {
  if (data_) {
    // A plain memset just before delete[] may be optimised away; SecureZeroMemory may not.
    // Clearing the fields afterwards makes a second wipe harmless.
    SecureZeroMemory(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

std::optional<std::string> process_env(std::string_view name) {
  std::wstring wname = widen(name);
  // The sizing call counts the terminator and the reading call doesn't: for abc they return 4 and
  // 3. The resize below drops the extra character.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::optional<SecretText> take_env_secret(const char* name) {
  auto value = process_env(name);
  std::wstring wname = widen(name);
  // The variable is removed from both the process environment and the C runtime's copy, so neither
  // getenv nor a later child sees it. The value can therefore be taken once; a second call finds
  // nothing.
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  _putenv_s(name, "");
  if (!value) return std::nullopt;
  SecretText out(*value);
  // SecretText has its own copy by now, so the UTF-8 string it came from is zeroed.
  SecureZeroMemory(value->data(), value->size());
  return out;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  LPWCH block = GetEnvironmentStringsW();
  // The block is a run of null-ended strings closed by an empty one, so each step skips one string
  // and its terminator.
  for (LPWCH p = block; p && *p; p += wcslen(p) + 1) entries.push_back(narrow(p));
  if (block) FreeEnvironmentStringsW(block);
  return filter_child_environment(entries);
}

std::expected<fs::path, std::string> current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_error_text());
    // A path that doesn't fit is cut and reported with the full buffer size, so only a smaller n
    // is a complete path. Otherwise the buffer doubles, from 260 to 520 characters and on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> passwd_home() { return std::nullopt; }

fs::path temp_folder() {
  std::error_code ec;
  // The error_code form returns an empty path on failure instead of throwing.
  return fs::temp_directory_path(ec);
}

fs::path base_folder(const EnvLookup& env) {
  return path_from_utf8(windows_base_folder(env, path_utf8(temp_folder())));
}

std::vector<fs::path> earlier_profile_candidates(const fs::path& exe, const EnvLookup& env) {
  std::vector<fs::path> out;
  // An exe path without a parent gives an empty folder, which leaves the candidate beside the exe
  // out of the list.
  std::string folder = exe.has_parent_path() ? path_utf8(exe.parent_path()) : std::string();
  for (auto& text : windows_earlier_candidates(folder, env)) out.push_back(path_from_utf8(text));
  return out;
}

bool owned_by_current_user(const fs::path&) { return true; }

bool has_legacy_temp_locations() { return true; }

std::expected<void, std::string> create_private_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected("failed to create " + path_utf8(path) + ": " + ec.message());
  return {};
}

// Fails without touching either path, so callers need another way to swap them on Windows.
std::expected<void, std::string> exchange_paths(const fs::path&, const fs::path&) {
  return std::unexpected(std::string("not supported"));
}

std::expected<void, std::string> write_private_file(const fs::path& path, core::ByteView bytes,
                                                    bool flush) {
  // CREATE_ALWAYS empties an existing file, and share mode 0 keeps others from opening it until
  // the handle is closed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (ok && flush) ok = FlushFileBuffers(h);
  CloseHandle(h);
  if (!ok || written != bytes.size()) return std::unexpected(last_error_text());
  return {};
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // The lock already held is released first, or its handle would leak. The source is then set to
    // -1 so that only one object closes the handle.
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void InstanceLock::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

// The open handle is the lock: share mode 0 makes a second open of the same file fail while it
// lasts. It ends when the InstanceLock releases the handle or the process exits, so a file left on
// disk doesn't count as locked.
std::expected<std::optional<InstanceLock>, std::string> lock_file(const fs::path& path) {
  // An inherited handle would keep the lock held by a child after this process had ended.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};  // not inheritable
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // An empty optional means that the file is in use elsewhere, which callers can tell apart from
    // a real error.
    if (code == ERROR_SHARING_VIOLATION) return std::optional<InstanceLock>{};
    return std::unexpected(last_error_text(code));
  }
  return std::optional<InstanceLock>(InstanceLock(reinterpret_cast<std::intptr_t>(h)));
}

bool sync_file_system(const fs::path&) { return false; }

void sync_folder(const fs::path&) {}

// Writes the first plain_len bytes of source to target, then the parts from next_part until it
// returns an empty view. The target is flushed before success is reported; after a failure,
// whatever was written stays on disk.
std::expected<void, std::string> write_executable_copy(const fs::path& source,
                                                       std::uint64_t plain_len,
                                                       const std::function<core::ByteView()>& next_part,
                                                       const fs::path& target) {
  // Sharing delete access lets the source be renamed or deleted while it is being read.
  HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    CloseHandle(in);
    return std::unexpected(last_error_text());
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t left = plain_len;
  bool ok = true;
  while (ok && left > 0) {
    // Copies in pieces of at most 1 MiB: a plain_len of 2.5 MiB takes reads of 1, 1 and 0.5 MiB
    // when each is filled.
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(left, buffer.size()));
    DWORD got = 0;
    DWORD put = 0;
    // A read of zero bytes means the source ended before plain_len. It counts as a failure, as the
    // loop would otherwise not end.
    ok = ReadFile(in, buffer.data(), want, &got, nullptr) && got > 0 &&
         WriteFile(out, buffer.data(), got, &put, nullptr) && put == got;
    left -= got;
  }
  // The next part is requested only after the current one is fully written, so a view has to stay
  // valid just until the following call.
  for (auto part = ok ? next_part() : core::ByteView(); ok && !part.empty(); part = next_part()) {
    // WriteFile takes at most 4 GiB - 1 at a time.
    for (std::size_t at = 0; ok && at < part.size();) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(part.size() - at, 1u << 30));
      DWORD put = 0;
      ok = WriteFile(out, part.data() + at, want, &put, nullptr) && put > 0;
      at += put;
    }
  }
  if (ok) ok = FlushFileBuffers(out);
  // The text is taken before the handles are closed, as CloseHandle can change the last error.
  std::string error = ok ? std::string() : last_error_text();
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) return std::unexpected(error);
  return {};
}

// Puts next in place of exe and keeps the previous file at old. Windows lets a running executable
// be renamed but not overwritten, so both ways move it aside rather than write into it.
std::expected<void, std::string> replace_executable(const fs::path& next, const fs::path& exe,
                                                    const fs::path& old) {
  // Clears a copy left by an earlier replacement. The result is ignored, since the file is often
  // absent.
  DeleteFileW(old.c_str());
  if (ReplaceFileW(exe.c_str(), next.c_str(), old.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                   nullptr, nullptr)) {
    return {};
  }
  // When ReplaceFileW fails, the same swap is done as two renames: exe to old, then next to exe.
  if (!MoveFileExW(exe.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected("failed to move " + path_utf8(exe) + " aside: " + last_error_text());
  }
  if (!MoveFileExW(next.c_str(), exe.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // The reason is saved before the rollback, whose own call would replace it. The rollback moves
    // the previous executable back so that exe exists again.
    std::string error = last_error_text();
    MoveFileExW(old.c_str(), exe.c_str(), MOVEFILE_REPLACE_EXISTING);
    return std::unexpected("failed to put the sealed EXE at " + path_utf8(exe) + ": " + error);
  }
  return {};
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> out;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  do {
    std::wstring name = data.cFileName;
    // In a do-while loop, continue jumps to the condition, so the search still moves on to the
    // next entry.
    if (name == L"." || name == L"..") continue;
    EntryKind kind = EntryKind::File;
    // This test comes before the folder test because junctions and folder links carry both
    // attributes. Marking them Skipped keeps a walk from leaving the tree or going in circles.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind = EntryKind::Skipped;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = EntryKind::Folder;
    }
    out.push_back({folder / name, kind});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

namespace {

std::expected<PROCESS_INFORMATION, std::string> start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      HANDLE out, HANDLE err) {
  std::wstring command = widen(windows_command_line(program, args));
  // The system tools are started from the system folder, never found by the search order.
  wchar_t system_folder[MAX_PATH];
  // The call returns 0 on failure and the needed size when the buffer is too small. Both give an
  // empty folder, and the program name is then used as it stands.
  const UINT folder_len = GetSystemDirectoryW(system_folder, MAX_PATH);
  const std::string folder =
      folder_len > 0 && folder_len < MAX_PATH ? narrow({system_folder, folder_len}) : std::string();
  const std::string file = windows_program_path(program, folder);
  const std::wstring application = widen(file);
  std::wstring env_block;
  for (const auto& entry : child_environment()) {
    env_block += widen(entry);
    env_block.push_back(L'\0');
  }
  // Each entry has its own terminator; this extra one ends the whole block.
  env_block.push_back(L'\0');
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  HANDLE inherit[2] = {out, err};
  SIZE_T size = 0;
  // The first call is expected to fail and only reports the size needed. The attrs buffer must
  // stay alive until the list is deleted after CreateProcessW.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> attrs(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size);
  const bool pipes = out != nullptr;
  if (pipes) {
    // Limits inheritance to these two handles. Otherwise the child would receive every inheritable
    // handle in the process, including pipe ends of another launch running at the same time, and
    // could hold them open.
    UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                              sizeof(inherit), nullptr, nullptr);
  }
  PROCESS_INFORMATION pi{};
  // A resolved tool is passed as the exact file to run. For other programs the null name makes
  // Windows search by the first word of the command line. That buffer must be writable, because
  // CreateProcessW may modify it.
  BOOL ok = CreateProcessW(file == program ? nullptr : application.c_str(), command.data(), nullptr, nullptr, pipes ? TRUE : FALSE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                               EXTENDED_STARTUPINFO_PRESENT,
                           env_block.data(), nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return std::unexpected(last_error_text());
  return pi;
}

}  // namespace

std::expected<ChildOutput, std::string> run_child(const std::string& program,
                                                  const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &sa, 0)) return std::unexpected(last_error_text());
  if (!CreatePipe(&err_read, &err_write, &sa, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return std::unexpected(last_error_text());
  }
  // Both ends of each pipe were created inheritable, but only the write ends belong to the child.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  auto pi = start(program, args, out_write, err_write);
  // The parent's write ends must be closed before reading: a pipe reports its end only when its
  // last writer is gone, so drain would otherwise wait forever.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!pi) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    return std::unexpected(pi.error());
  }
  ChildOutput result;
  auto drain = [](HANDLE h, std::string* sink) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) sink->append(buffer, n);
  };
  // Both pipes are read at the same time. If they were read in turn, a child that filled the error
  // pipe would block while this side still waited for its output.
  std::thread err_reader(drain, err_read, &result.err);
  drain(out_read, &result.out);
  // The reader appends to result.err, so it must finish before result is returned.
  err_reader.join();
  WaitForSingleObject(pi->hProcess, INFINITE);
  // Stands as the exit code if the query fails, so that case doesn't look like success.
  DWORD code = 1;
  GetExitCodeProcess(pi->hProcess, &code);
  result.exit_code = static_cast<int>(code);
  CloseHandle(pi->hProcess);
  CloseHandle(pi->hThread);
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  auto pi = start(program, args, nullptr, nullptr);
  if (!pi) return std::unexpected(pi.error());
  // Closing the handles doesn't stop the child; it only gives up the means to wait for it.
  CloseHandle(pi->hProcess);
  CloseHandle(pi->hThread);
  return {};
}

bool program_on_path(const std::string& program) {
  std::wstring name = widen(program);
  wchar_t found[MAX_PATH];
  // The .exe ending is added only to names without an extension. A path too long for the buffer
  // returns the needed size, which is not zero and still counts as found.
  return SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, found, nullptr) != 0;
}

std::vector<int> stop_signals() { return {SIGINT}; }

// Success means that PowerShell was started, not that the notification appeared, because its exit
// code isn't collected.
std::expected<void, std::string> show_notification(std::string_view title, std::string_view body) {
  return spawn_detached("powershell", toast_powershell_args(title, body));
}

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
  // Returns the limit in force: 8192 if the runtime accepts it, or its default of 512 if the call
  // is refused.
  return static_cast<std::uint64_t>(_setmaxstdio(8192) == -1 ? 512 : 8192);
}

}  // namespace vovere::platform

#endif  // _WIN32
