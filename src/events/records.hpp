#pragma once
// Compound writers shared by hub and identity event bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/compact.hpp"

namespace vovere::events {

// 0 when absent; else 1, the entry count, then each key and value as texts, in the table's
// own iteration order. `Map` is any range of (text, text) pairs.
template <typename Map>
void encode_metadata_map(core::Bytes& out, const std::optional<Map>& metadata) {
  core::encode_option_tag(out, metadata.has_value());
  if (!metadata) return;
  core::encode_varint_usize(out,
                      static_cast<std::size_t>(std::distance(metadata->begin(), metadata->end())));
  for (const auto& [key, value] : *metadata) {
    core::encode_bytes(out, std::string_view(key));
    core::encode_bytes(out, std::string_view(value));
  }
}

// The name, the topic as an optional text, the position and the channel type as varints.
void encode_channel_fields(core::Bytes& out, std::string_view name,
                           const std::optional<std::string>& topic, std::uint32_t position,
                           std::uint32_t channel_type);

// 0 when absent; else 1 and the value as a varint.
void encode_optional_u32(core::Bytes& out, std::optional<std::uint32_t> value);

}  // namespace vovere::events
