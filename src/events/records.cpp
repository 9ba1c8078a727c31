/*
 * Appends channel fields and optional numbers to a byte buffer, with a tag ahead of each optional
 * value so that a reader knows whether one follows.
 */
#include "events/records.hpp"

namespace vovere::events {

void encode_channel_fields(core::Bytes& out, std::string_view name,
                           const std::optional<std::string>& topic, std::uint32_t position,
                           std::uint32_t channel_type) {
  core::encode_bytes(out, name);
  core::encode_option_tag(out, topic.has_value());
  if (topic) core::encode_bytes(out, std::string_view(*topic));
  core::encode_varint_u32(out, position);
  core::encode_varint_u32(out, channel_type);
}

void encode_optional_u32(core::Bytes& out, std::optional<std::uint32_t> value) {
  core::encode_option_tag(out, value.has_value());
  // A present 0 still writes its tag and value, unlike an absent one.
  if (value) core::encode_varint_u32(out, *value);
}

}  // namespace vovere::events
