// The Linux backend.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

// Walked directly because getenv yields a single value, while take_env_secret must reach each
// matching entry and child_environment needs the whole list.
extern char** environ;

namespace vovere::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string with_path(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + errno_text(err);
}

// Owns one descriptor and closes it on every return path; a negative value owns nothing. Copying
// is deleted because two owners would close the same number twice, possibly after it was reused.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on; the destructor then has
  // nothing to do.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Loops because write may take only part of the bytes: if 4096 of 10000 are taken, p advances by
// 4096 and 5904 remain. On false, errno still holds the reason and part of the data may already be
// written.
bool write_all(int fd, core::ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// --- secrets and environment -------------------------------------------------------------

SecretText::SecretText(std::string_view text) {
  // Empty text allocates nothing, so data_ stays null with size_ 0. Other text is stored without a
  // terminating zero, so readers must go by size_.
  if (text.empty()) return;
  data_ = new char[text.size()];
  size_ = text.size();
  std::memcpy(data_, text.data(), size_);
}
SecretText::SecretText(SecretText&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The source is emptied so that its destructor neither wipes nor frees the buffer that now
  // belongs to this object.
  other.data_ = nullptr;
  other.size_ = 0;
}
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old secret is zeroed and freed before its pointer is overwritten; on self-assignment
    // this would destroy the very value being kept, hence the check.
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
    // explicit_bzero is used because a plain memset just before delete[] may be optimised away.
    // Resetting both fields afterwards makes a second wipe harmless.
    explicit_bzero(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable set to nothing gives an empty string, not nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<SecretText> take_env_secret(const char* name) {
  const std::size_t name_len = std::strlen(name);
  std::optional<SecretText> out;
  // The walk goes on after a match because the block can hold the same name twice: the first value
  // is returned and every one is overwritten. The zeroing must come before unsetenv, which drops
  // the pointer but does not clear the bytes.
  for (char** entry = environ; entry && *entry; ++entry) {
    char* text = *entry;
    // The '=' test keeps a name from matching a longer one that starts with it. A shorter entry
    // already differs in strncmp, so text[name_len] is not read past its end.
    if (std::strncmp(text, name, name_len) != 0 || text[name_len] != '=') continue;
    char* value = text + name_len + 1;
    const std::size_t len = std::strlen(value);
    if (!out) out.emplace(std::string_view(value, len));
    explicit_bzero(value, len);
  }
  ::unsetenv(name);
  return out;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return filter_child_environment(entries);
}

// --- paths --------------------------------------------------------------------------------

std::expected<fs::path, std::string> current_exe_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno_text(errno));
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete. Only a shorter one is accepted; otherwise the size doubles, from 4096 to 8192
    // and on.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> passwd_home() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r returns 0 even when the user has no entry, so result must be checked too. The
  // strings in pw point into buffer, which is why the folder is copied before returning.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || !result ||
      !pw.pw_dir || !*pw.pw_dir) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

fs::path base_folder(const EnvLookup& env) {
  auto home = env("HOME");
  std::optional<std::string> passwd;
  // The password database is consulted only when HOME is unset or empty.
  if (!home || home->empty()) passwd = passwd_home();
  return linux_base_folder(env, passwd);
}

std::vector<fs::path> earlier_profile_candidates(const fs::path& exe, const EnvLookup& env) {
  std::vector<fs::path> out;
  std::string folder = exe.has_parent_path() ? exe.parent_path().string() : std::string();
  for (auto& text : linux_earlier_candidates(folder, env)) out.emplace_back(text);
  return out;
}

bool owned_by_current_user(const fs::path& path) {
  struct stat st {};
  // lstat looks at a link itself, not its target. A path that cannot be examined counts as not
  // owned.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

bool has_legacy_temp_locations() { return false; }

fs::path temp_folder() { return fs::temp_directory_path(); }

// Creates the path one component at a time, so a/b/c tries a, then a/b, then a/b/c. An empty path
// succeeds without doing anything.
std::expected<void, std::string> create_private_dirs(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    // EEXIST is accepted so that existing parents, or a folder another process has just made, do
    // not stop the walk.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(with_path("failed to create", partial, errno));
    }
  }
  // EEXIST also comes back when a plain file has the name, so the finished path is checked to be a
  // folder.
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(with_path("failed to create", path, ENOTDIR));
  }
  return {};
}

std::expected<void, std::string> write_private_file(const fs::path& path, core::ByteView bytes,
                                                    bool flush) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  // The error text is built before fd's destructor runs, so closing the file cannot replace errno.
  if (!write_all(fd.get(), bytes)) return std::unexpected(errno_text(errno));
  if (flush && ::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

// --- instance lock ------------------------------------------------------------------------

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Any lock already held here is dropped before the other one is taken over; the self-check
    // keeps an object from releasing its own lock.
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void InstanceLock::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// The flock lives as long as the open descriptor, so success moves that descriptor into the
// InstanceLock. The file's contents are neither read nor changed.
std::expected<std::optional<InstanceLock>, std::string> lock_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(with_path("failed to open", path, errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // LOCK_NB makes flock return at once; this errno means another open of the file holds the
    // lock, which is reported as an empty optional and not as an error.
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return std::unexpected(with_path("failed to lock", path, errno));
  }
  return std::optional<InstanceLock>(InstanceLock(fd.release()));
}

// --- executable replacement ---------------------------------------------------------------

bool sync_file_system(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::syncfs(fd.get()) == 0;
}

// Best effort: failures are not reported to the caller. An empty folder, as parent_path gives for
// a bare file name, means the current one.
void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::expected<void, std::string> write_executable_copy(const fs::path& source,
                                                       std::uint64_t plain_len,
                                                       const std::function<core::ByteView()>& next_part,
                                                       const fs::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(with_path("failed to open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(with_path("failed to stat", source, errno));
  // Keeps the permission, set-id and sticky bits and drops the file-type bits that st_mode also
  // carries.
  const mode_t mode = st.st_mode & 07777;
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(with_path("failed to create", target, errno));
  // The umask may have taken bits away; the copy gets exactly the executable's mode.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(with_path("failed to chmod", target, errno));
  std::uint64_t left = plain_len;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (left > 0) {
    // Limits the read to what is left of the plain part, so bytes of source beyond plain_len are
    // not copied. For 2.5 MiB the requests are at most 1 MiB, 1 MiB and 0.5 MiB.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    ssize_t n = ::read(in.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(with_path("failed to read", source, errno));
    // End of file here means source is shorter than plain_len. read sets no errno for that, so EIO
    // is supplied.
    if (n == 0) return std::unexpected(with_path("failed to read", source, EIO));
    if (!write_all(out.get(), core::ByteView(buffer.data(), static_cast<std::size_t>(n)))) {
      return std::unexpected(with_path("failed to write", target, errno));
    }
    left -= static_cast<std::uint64_t>(n);
  }
  // Write-back of each part starts as soon as it is written, so the flush at the end waits
  // only for the last of it; the flush still decides.
  auto at = static_cast<off_t>(plain_len);
  // Each view must stay valid until the next call to next_part; an empty view ends the tail.
  for (auto part = next_part(); !part.empty(); part = next_part()) {
    if (!write_all(out.get(), part)) return std::unexpected(with_path("failed to write", target, errno));
    (void)::sync_file_range(out.get(), at, static_cast<off_t>(part.size()), SYNC_FILE_RANGE_WRITE);
    at += static_cast<off_t>(part.size());
  }
  if (::fsync(out.get()) != 0) return std::unexpected(with_path("failed to flush", target, errno));
  return {};
}

// rename replaces the name atomically but only within one file system, so next must be on the same
// one as exe. The folder flush follows so that the new name itself reaches the disk.
std::expected<void, std::string> replace_executable(const fs::path& next, const fs::path& exe,
                                                    const fs::path& /*old*/) {
  // The running process keeps its inode; the name moves to the new file in one step.
  if (::rename(next.c_str(), exe.c_str()) != 0) {
    return std::unexpected(with_path("failed to rename onto", exe, errno));
  }
  sync_folder(exe.parent_path());
  return {};
}

// --- folder walk --------------------------------------------------------------------------

std::expected<std::vector<FolderEntry>, std::string> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<FolderEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    struct stat st {};
    const fs::path path = it->path();
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    // lstat reports a link as a link, so links keep this default together with FIFOs, sockets and
    // devices, and a caller that descends into folders is not led through one.
    EntryKind kind = EntryKind::Skipped;
    if (S_ISREG(st.st_mode)) kind = EntryKind::File;
    if (S_ISDIR(st.st_mode)) kind = EntryKind::Folder;
    out.push_back({path, kind});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it; the error is caught here.
  if (ec) return std::unexpected(ec.message());
  return out;
}

// --- child processes ----------------------------------------------------------------------

namespace {

// A started child and the read ends of its two pipes. The caller must close both descriptors and
// reap pid.
struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
};

// Starts program with stdin from /dev/null. With capture its outputs go into the pipes, otherwise
// to /dev/null; the pipes are made in both cases, so the caller always gets two descriptors to
// close.
std::expected<Spawned, std::string> spawn(const std::string& program,
                                          const std::vector<std::string>& args, bool capture) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because the closes may change errno. Ends that were not created are still -1 and
    // are skipped.
    int err = errno;
    close_pipes();
    return std::unexpected(errno_text(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    // dup2 clears close-on-exec on the copy, so the child keeps 1 and 2 while the pipe descriptors
    // themselves are marked to close.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours beyond the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // argv and envp hold bare pointers into program, args and env_entries, which must stay alive and
  // unchanged until posix_spawnp returns. Both arrays end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_entries = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, whether or not the start worked; while they stayed
  // open, reading the pipes would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns the error number itself, so rc is used and not errno.
    return std::unexpected(errno_text(rc));
  }
  return Spawned{pid, out_pipe[0], err_pipe[0]};
}

// Reaps the child and gives its exit code, or 128 plus the signal number when a signal ended it:
// SIGKILL, number 9, gives 137. -1 means that waitpid failed.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::expected<ChildOutput, std::string> run_child(const std::string& program,
                                                  const std::vector<std::string>& args) {
  auto spawned = spawn(program, args, true);
  if (!spawned) return std::unexpected(spawned.error());
  ChildOutput result;
  // Both pipes are watched together because a child blocked on a full stderr pipe would never
  // finish while the parent waited on stdout alone.
  pollfd fds[2] = {{spawned->out_fd, POLLIN, 0}, {spawned->err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read below then returns 0 and the pipe is
      // closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe stays in the array without waking
        // the loop again.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Waits only after the pipes are drained; waiting first could hang on a child that has more
  // output than a pipe holds.
  result.exit_code = wait_exit(spawned->pid);
  return result;
}

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  auto spawned = spawn(program, args, false);
  if (!spawned) return std::unexpected(spawned.error());
  ::close(spawned->out_fd);
  ::close(spawned->err_fd);
  const pid_t pid = spawned->pid;
  // Without a wait the finished child would stay a zombie for as long as this process runs. The
  // thread takes pid by value because it outlives this call.
  std::thread([pid] { (void)wait_exit(pid); }).detach();
  return {};
}

bool program_on_path(const std::string& program) {
  // A name containing a slash is a path already and is not searched for, as with posix_spawnp.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  auto path = process_env("PATH");
  if (!path) return false;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH element means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::vector<int> stop_signals() { return {SIGINT, SIGTERM}; }

// Success means only that notify-send was started; its exit code is discarded by the background
// waiter.
std::expected<void, std::string> show_notification(std::string_view title, std::string_view body) {
  return spawn_detached("notify-send", notify_send_args(title, body));
}

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno_text(errno));
  // A process may raise its soft limit up to the hard one without privileges. When the two are
  // already equal, setrlimit is not called.
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(errno_text(errno));
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vovere::platform

#endif  // _WIN32
