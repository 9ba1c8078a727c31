#include "storage/search_terms.hpp"

#include <gtest/gtest.h>

namespace vovere::storage {
namespace {

TEST(TokenizeSearchTerms, SplitsLowercasesAndFilters) {
  struct Case {
    std::string_view text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"The cat's CATS and 42 dogs", {"cat", "cats", "42", "dogs"}},
      {"... ,,, !!!", {}},
      {"a the and to of x y z 1 2", {}},
      {"Café CAFÉ café", {"café"}},
      {"ÉCOLE Straße", {"école", "straße"}},
      // A single non-ASCII letter is at least 2 bytes and stays.
      {"é ü", {"é", "ü"}},
      // Han characters are letters; fullwidth and superscript digits are numbers.
      {"東京 ２０２４ x²", {"東京", "２０２４", "x²"}},
      {"hello-world_foo@bar.baz", {"hello", "world", "foo", "bar", "baz"}},
      // Greek capital sigma lower-cases by position.
      {"ΟΔΟΣ", {"οδος"}},
      {"emoji🎉party", {"emoji", "party"}},
      {"repeat Repeat REPEAT again", {"repeat", "again"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_search_terms(c.text), c.terms) << c.text;
  }
}

TEST(TokenizeSearchTerms, InvalidUtf8CutsLikePunctuation) {
  EXPECT_EQ(tokenize_search_terms(std::string("ab\xff"
                                              "cd")),
            (std::vector<std::string>{"ab", "cd"}));
}

}  // namespace
}  // namespace vovere::storage
