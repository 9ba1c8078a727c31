#pragma once
// Whole-file reads and crash-safe whole-file writes. Blocking file I/O.

#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.hpp"

namespace vovere::storage {

// The file's bytes, or the system error text.
[[nodiscard]] std::expected<core::Bytes, std::string> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to "<path without extension>.tmp", flushes it to the disk, renames it over
// `path` and flushes the folder, so a crash leaves either the old or the new file.
// Error: "<step> <path>: <reason>".
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     core::ByteView bytes);
// The same through a temporary file of the caller's choice.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     core::ByteView bytes,
                                                                     const std::filesystem::path& tmp);
// The same without flushing the file or the folder: readers never see a partly written file
// under `path`, but after a crash of the machine it may be missing, empty or short. Only for
// files whose readers check them and can fetch them again.
[[nodiscard]] std::expected<void, std::string> write_file_into_place(
    const std::filesystem::path& path, core::ByteView bytes, const std::filesystem::path& tmp);
// Writes all bytes to fd, again after an interruption; false on a write error (errno tells).
[[nodiscard]] bool write_all(int fd, core::ByteView bytes);
// Flushes the folder's entries to the disk (best effort: a failure is ignored).
void sync_folder(const std::filesystem::path& dir);
// A temporary name beside `path` that no other writer of this process or another uses.
std::filesystem::path unique_temp_path(const std::filesystem::path& path);

// Creates `path` exclusively (never replacing a file) and writes `bytes`. Returns false with
// `exists` set when the file was already there.
[[nodiscard]] std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                              core::ByteView bytes, bool& exists);

}  // namespace vovere::storage
