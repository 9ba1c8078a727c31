#pragma once
// The words of a text as the archive's search index holds them.

#include <string>
#include <string_view>
#include <vector>

namespace vovere::storage {

// Lower-cases the text, cuts it at every character that is neither alphabetic nor a number,
// drops pieces shorter than 2 bytes and stop words, and keeps each term once, in order of
// first occurrence.
std::vector<std::string> tokenize_search_terms(std::string_view text);

// True for the fixed English stop words that are never indexed.
bool is_stop_word(std::string_view word);

}  // namespace vovere::storage
