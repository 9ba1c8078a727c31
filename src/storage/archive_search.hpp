#pragma once
// Word search over the channel archive's blind index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/archive.hpp"

namespace vovere::storage {

struct ArchiveSearchScope {
  struct Channel {
    core::Id32 hub_id{};
    core::Id32 channel_id{};
  };
  struct Hub {
    core::Id32 hub_id{};
  };
  struct All {};

  std::variant<Channel, Hub, All> value;
};

struct ArchiveSearchResult {
  std::string sender_label;
  std::string text;
  std::optional<std::string> hub_name;
  std::optional<std::string> channel_name;
  core::Id32 message_id{};
  core::Id32 hub_id{};
  core::Id32 channel_id{};
  std::uint64_t timestamp = 0;
};

// The messages that hold every term of the query, newest first (equal times by id
// ascending), at most `limit`. Rows that do not decode or open are left out with a warning.
[[nodiscard]] ContextResult<std::vector<ArchiveSearchResult>> search_channel_archive(
    const NameSource& names, const StorageKey& key, Database& db, const ArchiveSearchScope& scope,
    std::string_view query, std::uint32_t limit);

}  // namespace vovere::storage
