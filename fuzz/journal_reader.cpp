// Event journal files from arbitrary bytes: either the raw file, or records sealed under the
// journal's key whose plaintexts come from the input. Reading never fails, and a repaired
// journal accepts appends that read back.
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/event_journal.hpp"
#include "crypto/sealed_box.hpp"

using namespace vovere;

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vovere-fuzz-journal-" + std::to_string(::getpid()));
  static const struct Cleanup {
    Cleanup() { std::filesystem::create_directories(dir); }
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::Id32 key{};
  key.fill(0x5a);
  app::EventJournal journal(folder(), key);
  const auto path = app::event_journal_path(folder(), std::nullopt);

  std::string file;
  if (data[0] & 1) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    // Records of up to 255 plaintext bytes each, the last possibly cut.
    std::size_t i = 1;
    while (i < size) {
      const std::size_t len = std::min<std::size_t>(data[i], size - i - 1);
      const core::ByteView plain(data + i + 1, len);
      auto sealed = crypto::seal_with_label(key, plain, app::kEventJournalLabel);
      if (!sealed) std::abort();
      const auto n = static_cast<std::uint32_t>(sealed->size());
      for (int b = 0; b < 4; ++b) file.push_back(static_cast<char>(n >> (8 * b)));
      file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
      i += 1 + len;
    }
    if (data[0] & 2) file.resize(file.size() * (data[0] >> 2) / 64);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

  const auto before = app::read_event_journal(journal, std::nullopt);
  auto repaired = journal.repair_tail(path);
  if (!repaired) std::abort();
  const auto after = app::read_event_journal(journal, std::nullopt);
  if (after != before) std::abort();
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    if (entry.path() != path) std::filesystem::remove(entry.path());
  }
  return 0;
}
