/*
 * Converts between real text and the form the toolkit can hold, where code points it cannot carry
 * are replaced by private-use slots. An AstralTable hands out slots on demand while text is mapped
 * and looks them up again when it is unmapped, so both directions must use the same table. Labels,
 * string fields and fixed buffers each have their own mapping function, built on the shared
 * decoder and differing in what they drop, report or allocate. Slots are never released, which
 * keeps text mapped earlier valid.
 */
#include "gui/ui/astral.hpp"

namespace vovere::gui::ui {

// The caller must pass i < text.size(), as the first byte is read unchecked. The returned length
// is at least 1, so loops that add it to i always move forward.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // len is still 0 for a byte that cannot start a sequence, such as a stray continuation byte, C0
  // or F5.
  bool ok = len != 0 && i + len <= text.size();
  for (std::size_t k = 1; ok && k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ok = false;
    } else {
      // Each continuation byte adds six bits: F0 9F 98 80 goes 0, 0x1F, 0x7D8, 0x1F600.
      cp = (cp << 6) | (b & 0x3F);
    }
  }
  if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  // Just one byte is consumed, so a valid character after a broken sequence survives: E2 82 41
  // gives U+FFFD twice, then "A".
  if (!ok) return {kReplacementCodePoint, 1};
  return {cp, len};
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = next_code_point(text, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Encodes without checking for surrogates or values past U+10FFFF; that is up to the caller.
// U+25A1 takes the three-byte branch and becomes E2 96 A1.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

// Slots are given in order of first use: the first code point gets U+E000, the next U+E001. The
// vector and the map must grow together, since one answers real_of and the other finds repeats.
std::optional<char32_t> AstralTable::slot_for(char32_t cp) {
  if (auto it = to_slot_.find(cp); it != to_slot_.end()) return it->second;
  if (slots_.size() >= kSlotCount) return std::nullopt;
  const char32_t slot = kFirstSlot + static_cast<char32_t>(slots_.size());
  slots_.push_back(cp);
  to_slot_.emplace(cp, slot);
  return slot;
}

std::optional<char32_t> AstralTable::real_of(char32_t slot) const {
  // The lower bound has to be tested first, because the unsigned subtraction below would wrap.
  if (slot < kFirstSlot || slot > kLastSlot) return std::nullopt;
  const std::size_t index = slot - kFirstSlot;
  if (index >= slots_.size()) return std::nullopt;
  return slots_[index];
}

// Slots are only ever appended, so reported_ alone marks what has been handed over. Each slot is
// returned once; a second consumer would miss those the first one took.
std::vector<std::pair<char32_t, char32_t>> AstralTable::take_new_slots() {
  std::vector<std::pair<char32_t, char32_t>> out;
  for (; reported_ < slots_.size(); ++reported_) {
    out.emplace_back(kFirstSlot + static_cast<char32_t>(reported_), slots_[reported_]);
  }
  return out;
}

AstralTable& astral_table() {
  static AstralTable table;
  return table;
}

namespace {

// Text that passes has no invalid bytes, no U+FE0F and no code point that needs a slot, so the
// mapping functions can return it unchanged.
bool plain_bmp(std::string_view text) {
  // Fast path: ASCII only.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string map_label(AstralTable& table, std::string_view real) {
  if (plain_bmp(real)) return std::string(real);
  std::string out;
  out.reserve(real.size());
  for (char32_t cp : decode_utf8(real)) {
    if (cp == kVariationSelector16) continue;
    if (needs_slot(cp)) cp = table.slot_for(cp).value_or(kBoxCodePoint);
    append_utf8(out, cp);
  }
  return out;
}

std::string map_field(AstralTable& table, std::string_view real, bool* complete) {
  if (complete != nullptr) *complete = true;
  if (plain_bmp(real)) return std::string(real);
  std::string out;
  out.reserve(real.size());
  for (char32_t cp : decode_utf8(real)) {
    if (needs_slot(cp)) {
      auto slot = table.slot_for(cp);
      if (!slot && complete != nullptr) *complete = false;
      cp = slot.value_or(kBoxCodePoint);
    }
    append_utf8(out, cp);
  }
  return out;
}

// Works on bytes instead of decoding, so invalid sequences come through untouched.
std::string unmap(const AstralTable& table, std::string_view mapped) {
  if (plain_bmp(mapped)) return std::string(mapped);
  std::string out;
  out.reserve(mapped.size());
  std::size_t i = 0;
  while (i < mapped.size()) {
    // Slots are three-byte sequences EE 80 80 .. EF A3 BF; everything else is copied byte for byte.
    const auto b0 = static_cast<unsigned char>(mapped[i]);
    if ((b0 == 0xEE || b0 == 0xEF) && i + 2 < mapped.size()) {
      const auto b1 = static_cast<unsigned char>(mapped[i + 1]);
      const auto b2 = static_cast<unsigned char>(mapped[i + 2]);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        const char32_t cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        // EE 80 80 gives U+E000, the first slot. The lead bytes also cover characters beyond the
        // block, such as U+FFFD, and slots not given yet; real_of refuses both and they are
        // copied.
        if (auto real = table.real_of(cp)) {
          append_utf8(out, *real);
          i += 3;
          continue;
        }
      }
    }
    out.push_back(mapped[i]);
    ++i;
  }
  return out;
}

namespace {

// Writes `cp` at out[n] when it fits in capacity - 1; returns false when it does not.
bool put_utf8(char* out, std::size_t capacity, std::size_t& n, char32_t cp) {
  char tmp[4];
  std::size_t len = 0;
  if (cp < 0x80) {
    tmp[len++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    tmp[len++] = static_cast<char>(0xC0 | (cp >> 6));
    tmp[len++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    tmp[len++] = static_cast<char>(0xE0 | (cp >> 12));
    tmp[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[len++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    tmp[len++] = static_cast<char>(0xF0 | (cp >> 18));
    tmp[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    tmp[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[len++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  // The extra 1 keeps room for the terminating zero. The whole character is checked before any
  // byte is written, so the buffer never ends in half a sequence.
  if (n + len + 1 > capacity) return false;
  for (std::size_t k = 0; k < len; ++k) out[n + k] = tmp[k];
  tmp[0] = tmp[1] = tmp[2] = tmp[3] = 0;
  n += len;
  return true;
}

}  // namespace

std::size_t map_field_into(AstralTable& table, std::string_view real, char* out,
                           std::size_t capacity) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < real.size();) {
    auto [cp, len] = next_code_point(real, i);
    i += len;
    // A full table puts in the box here without telling the caller, as there is no completeness
    // flag.
    if (needs_slot(cp)) cp = table.slot_for(cp).value_or(kBoxCodePoint);
    if (!put_utf8(out, capacity, n, cp)) break;
  }
  // put_utf8 keeps n at most capacity - 1, so the zero lands inside the buffer; with a capacity of
  // 0 nothing is written at all.
  if (capacity > 0) out[n] = 0;
  return n;
}

std::size_t unmap_into(const AstralTable& table, std::string_view mapped, char* out,
                       std::size_t capacity) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < mapped.size();) {
    auto [cp, len] = next_code_point(mapped, i);
    i += len;
    // The real character can be longer than its slot, four bytes against three, so the result may
    // need more room than the mapped text.
    if (auto real = table.real_of(cp)) cp = *real;
    if (!put_utf8(out, capacity, n, cp)) break;
  }
  if (capacity > 0) out[n] = 0;
  return n;
}

// No box is substituted when the table is full, since unmapping would yield U+25A1 instead of the
// typed character.
std::optional<char32_t> map_typed(AstralTable& table, char32_t cp) {
  if (!needs_slot(cp)) return cp;
  return table.slot_for(cp);
}

}  // namespace vovere::gui::ui
