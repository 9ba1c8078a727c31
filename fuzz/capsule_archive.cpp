// The profile archive decoder from arbitrary bytes: what decodes re-encodes (version 1) to a
// prefix-equal archive, and every path is either refused or splits into plain components.
#include "app/capsule.hpp"
#include "check.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = app::decode_profile_archive(core::ByteView(data, size));
  if (!archive) return 0;
  auto again = app::decode_profile_archive(app::encode_profile_archive(archive->entries));
  check(again.has_value() && again->entries == archive->entries);
  for (const auto& entry : archive->entries) {
    auto parts = app::archive_path_components(entry.path);
    if (!parts) continue;
    for (const auto& part : *parts) {
      check(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
            part.find('\\') == std::string::npos);
    }
  }
  return 0;
}
