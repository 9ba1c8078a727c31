/*
 * Reads and writes whole files through POSIX calls and reports failures as text, or as a bool in
 * write_all. Replacing a file goes through write_then_rename: the bytes land in a temporary file
 * that is then renamed over the target, so other processes see the old content or the new, not a
 * mixture. Its callers choose between flushing to the disk and leaving that to the system.
 * write_new_file instead creates the target directly and refuses one that exists.
 */
#include "storage/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace vovere::storage {

namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

bool write_all(int fd, core::ByteView bytes) {
  std::size_t done = 0;
  // write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers 40 from
  // offset 60. A signal before any byte was written just repeats the call.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const std::filesystem::path& dir) {
  // parent_path() of a bare file name is empty, which means the current folder.
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<core::Bytes, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), errno_text()));
  // Sized once from the file, read in large pieces; a file that grows meanwhile is read to
  // its end all the same.
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // The spare byte lets the end be noticed without growing: a 10-byte file gets 11 bytes, the
  // first read fills 10 and the next returns 0. A file reporting size 0 starts at 1 byte and
  // doubles as needed.
  core::Bytes bytes(expected + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const std::string reason = errno_text();
      ::close(fd);
      return std::unexpected(fmt::format("read {}: {}", path.string(), reason));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       core::ByteView bytes) {
  std::filesystem::path tmp = path;
  // Replaces the extension, so "a.json" and "a.db" both use "a.tmp" and must not be written at the
  // same time.
  tmp.replace_extension("tmp");
  return write_file_atomically(path, bytes, tmp);
}

std::filesystem::path unique_temp_path(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  auto tmp = path;
  // The process id and the counter keep concurrent writers of one path apart. The name stays in
  // the target's folder, as rename can't cross file systems.
  tmp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
  return tmp;
}

namespace {

std::expected<void, std::string> write_then_rename(const std::filesystem::path& path,
                                                   core::ByteView bytes,
                                                   const std::filesystem::path& tmp, bool flush) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", tmp.string(), errno_text()));
  // The flush has to precede the rename, or a crash could leave the final name on incomplete data.
  if (!write_all(fd, bytes) || (flush && ::fsync(fd) != 0)) {
    const std::string reason = errno_text();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("write {}: {}", tmp.string(), reason));
  }
  ::close(fd);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("rename {}: {}", path.string(), ec.message()));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (flush) sync_folder(path.parent_path());
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       core::ByteView bytes,
                                                       const std::filesystem::path& tmp) {
  return write_then_rename(path, bytes, tmp, true);
}

std::expected<void, std::string> write_file_into_place(const std::filesystem::path& path,
                                                       core::ByteView bytes,
                                                       const std::filesystem::path& tmp) {
  return write_then_rename(path, bytes, tmp, false);
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                core::ByteView bytes, bool& exists) {
  exists = false;
  // O_EXCL makes the check and the creation one step, so of two callers racing for a name only one
  // gets it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      exists = true;
      return std::unexpected(std::string("file exists"));
    }
    return std::unexpected(errno_text());
  }
  // On failure the file is removed, because it already bears its final name and would pass for
  // complete.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    const std::string reason = errno_text();
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(reason);
  }
  ::close(fd);
  return {};
}

}  // namespace vovere::storage
