/*
 * Splits text into search terms in a single pass. The whole text is lower-cased into one UTF-8
 * buffer, a cursor then steps through it one code point at a time, and each cut hands the piece
 * before it to a filter that decides whether it becomes a term. For "The cat, the CAT-5" the
 * result is just "cat": "the" is a stop word, the second "cat" is a repeat and "5" is too short.
 */
#include "storage/search_terms.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vovere::storage {

namespace {

constexpr std::array<std::string_view, 33> kStopWords = {
    "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
    "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
    "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The match is exact and the list is lower-case, so the word must be lower-cased first: "The" does
// not match.
bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

std::vector<std::string> tokenize_search_terms(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language settings; Turkish
  // rules, for instance, would lower-case "I" to a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);

  std::vector<std::string> terms;
  // The views point into lowered, which must not change from here on; views into terms could
  // dangle when that vector grows.
  std::unordered_set<std::string_view> seen;
  auto flush = [&](std::size_t start, std::size_t end) {
    // Adjacent separators give a length of 0 and end here too. The length is in bytes, so a lone
    // "é", which takes two, passes.
    if (end - start < 2) return;
    std::string_view word(lowered.data() + start, end - start);
    if (is_stop_word(word) || seen.contains(word)) return;
    terms.emplace_back(word);
    seen.insert(word);
  };

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
  const auto length = static_cast<std::int32_t>(lowered.size());
  std::int32_t offset = 0;
  std::size_t word_start = 0;
  while (offset < length) {
    std::int32_t at = offset;
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0 || !is_alphanumeric(c)) {
      flush(word_start, static_cast<std::size_t>(at));
      word_start = static_cast<std::size_t>(offset);
    }
  }
  // The loop flushes at separators, so a word that runs to the end of the text is still waiting
  // here.
  flush(word_start, lowered.size());
  return terms;
}

}  // namespace vovere::storage
