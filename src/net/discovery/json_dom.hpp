#pragma once
// A JSON value that keeps every object member in order, duplicates included, and tells
// integers from fractions, for readers that must refuse what a map would hide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vovere::net::discovery {

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Int: negative integers
  std::uint64_t uint_value = 0;  // UInt: integers from 0 up
  double float_value = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // Defined where the type is complete: clang would otherwise instantiate the members' pair
  // while the type is still incomplete.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  // The value when it is an integer from 0 to `max`.
  std::optional<std::uint64_t> unsigned_at_most(std::uint64_t max) const;
};

inline constexpr std::size_t kJsonMaxDepth = 128;

// One JSON value nested at most `max_depth` levels, followed by nothing but white space.
[[nodiscard]] std::optional<JsonValue> parse_json(std::string_view text,
                                                  std::size_t max_depth = kJsonMaxDepth);

// Writes `text` as a JSON string with standard escaping.
void write_json_string(std::string& out, std::string_view text);

}  // namespace vovere::net::discovery
