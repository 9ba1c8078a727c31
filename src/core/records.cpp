/*
 * Writes field groups with the compact encoders; the order of the calls is the format, so moving
 * one changes the bytes.
 */
#include "core/records.hpp"

namespace vovere::core {

void encode_channel_fields(Bytes& out, std::string_view name,
                           const std::optional<std::string>& topic, std::uint32_t position,
                           std::uint32_t channel_type) {
  encode_bytes(out, name);
  encode_option_tag(out, topic.has_value());
  if (topic) encode_bytes(out, std::string_view(*topic));
  encode_varint_u32(out, position);
  encode_varint_u32(out, channel_type);
}

// A present 0 still writes tag and value, which keeps it distinct from absent.
void encode_optional_u32(Bytes& out, std::optional<std::uint32_t> value) {
  encode_option_tag(out, value.has_value());
  if (value) encode_varint_u32(out, *value);
}

}  // namespace vovere::core
