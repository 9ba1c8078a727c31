#pragma once
// The toolkit keeps text as 16-bit characters and turns every code point above U+FFFF into
// U+FFFD. Such code points (and the private-use block's own, so the mapping stays one to one)
// are given slots in the private-use block U+E000..U+F8FF for the run: labels and field buffers
// hold the mapped text, the GUI state and everything stored or sent hold the real one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vovere::gui::ui {

inline constexpr char32_t kFirstSlot = 0xE000;
inline constexpr char32_t kLastSlot = 0xF8FF;
inline constexpr std::size_t kSlotCount = kLastSlot - kFirstSlot + 1;  // 6,400
// Shown for a code point that found no slot.
inline constexpr char32_t kBoxCodePoint = 0x25A1;
inline constexpr char32_t kReplacementCodePoint = 0xFFFD;
inline constexpr char32_t kVariationSelector16 = 0xFE0F;

// Whether a code point cannot pass through the toolkit as itself.
constexpr bool needs_slot(char32_t cp) {
  return cp > 0xFFFF || (cp >= kFirstSlot && cp <= kLastSlot);
}

// UTF-8 helpers. Decoding turns every invalid sequence into U+FFFD (one per bad byte).
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);

class AstralTable {
 public:
  // The slot of `cp`, given now when it has none; nullopt once every slot is taken.
  std::optional<char32_t> slot_for(char32_t cp);
  // The real code point behind a slot, or nullopt when the slot is free.
  std::optional<char32_t> real_of(char32_t slot) const;
  std::size_t used() const { return slots_.size(); }
  // The slots given since the last call, as (slot, real code point): the glyphs to add.
  std::vector<std::pair<char32_t, char32_t>> take_new_slots();

 private:
  std::unordered_map<char32_t, char32_t> to_slot_;
  std::vector<char32_t> slots_;  // slot - kFirstSlot -> real
  std::size_t reported_ = 0;
};

// The run's table (window thread only).
AstralTable& astral_table();

// A label's text: invalid UTF-8 becomes U+FFFD, every U+FE0F is dropped, code points that
// need a slot are mapped (a box when the table is full).
std::string map_label(AstralTable& table, std::string_view real);

// A field buffer's text: exact, U+FE0F kept. `complete` is false when some code point found
// no slot: the field then has to stay read-only, or an edit would lose it.
std::string map_field(AstralTable& table, std::string_view real, bool* complete = nullptr);

// Back to the real text: slots become their code points; everything else is kept as it is.
std::string unmap(const AstralTable& table, std::string_view mapped);

// The same two mappings into a fixed buffer, without allocating (secret fields): the text is
// cut at a character boundary to fit `capacity - 1` bytes and zero-terminated. Returns the
// length written.
std::size_t map_field_into(AstralTable& table, std::string_view real, char* out,
                           std::size_t capacity);
std::size_t unmap_into(const AstralTable& table, std::string_view mapped, char* out,
                       std::size_t capacity);

// The code point at `text[i]` and the bytes it takes (invalid bytes: U+FFFD, one byte).
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i);

// A typed character: its slot, itself, or nullopt when it needs a slot and none is left.
std::optional<char32_t> map_typed(AstralTable& table, char32_t cp);

}  // namespace vovere::gui::ui
