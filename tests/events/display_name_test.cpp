/*
 * Pins down how display names are trimmed and measured, and where the limit on profile metadata
 * entries lies.
 */
#include "events/display_name.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vovere::events {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit applies to characters left after trimming, not to bytes. Sixty-four two-byte
// characters are 128 bytes and pass, while 21 copies of "a b" plus "ab" make 21 * 3 + 2 = 65
// characters and fail.
TEST(DisplayName, TrimsAndCountsCharacters) {
  const std::string empty = "invalid display name: display name cannot be empty";
  const std::string too_long = "invalid display name: display name exceeds 64 characters";
  const struct {
    const char* name;
    std::string input;
    std::string expected;  // the name, or the error's display text
  } cases[] = {
      {"plain", "Alice", "Alice"},
      {"surrounding spaces and tabs", " \t Alice Smith \n", "Alice Smith"},
      {"no-break and ideographic spaces", "\u00a0\u3000Bob\u2003", "Bob"},
      {"empty", "", empty},
      {"only white space", " \t\r\n\u00a0\u2028 ", empty},
      {"64 characters", repeat("a", 64), repeat("a", 64)},
      {"65 characters", repeat("a", 65), too_long},
      {"64 two-byte characters", repeat("\u00e9", 64), repeat("\u00e9", 64)},
      {"65 four-byte characters", repeat("\U0001F600", 65), too_long},
      {"64 characters inside spaces", "  " + repeat("z", 64) + "  ", repeat("z", 64)},
      {"inner spaces count", repeat("a b", 21) + "ab", too_long},
  };
  for (const auto& c : cases) {
    auto result = validate_display_name(c.input);
    // A success gives the trimmed name and a failure gives its message, so one expected string
    // covers both outcomes.
    EXPECT_EQ(result ? *result : result.error().to_string(), c.expected) << c.name;
  }
}

TEST(DisplayName, ProfileMetadataLimit) {
  // The limit is inclusive: 32 is the last size taken and 33 the first refused.
  EXPECT_TRUE(validate_profile_metadata_size(32));
  auto result = validate_profile_metadata_size(33);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "invalid metadata: profile metadata cannot exceed 32 entries");
}

}  // namespace
}  // namespace vovere::events
