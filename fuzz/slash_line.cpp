// Feeds arbitrary lines to the slash-command reader. The word never holds a space, the
// argument is trimmed and not empty, a known word names its row, a met rule fills its parts,
// and the line rebuilt from the word and the argument reads the same again.
#include <string>
#include <string_view>

#include "check.hpp"
#include "gui/commands/interpreter.hpp"
#include "gui/commands/text_rules.hpp"

using namespace vovere::gui;

namespace {

bool same(const SlashLine& a, const SlashLine& b) {
  return a.word == b.word && a.argument == b.argument && a.row == b.row && a.args == b.args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SlashLine read = read_slash_line(text);
  check(read.word.find(' ') == std::string::npos);
  if (read.argument) {
    check(!read.argument->empty());
    check(trim_unicode(*read.argument) == *read.argument);
  }
  if (read.row) {
    bool named = read.row->name == read.word;
    for (auto alias : read.row->aliases) named = named || alias == read.word;
    check(named);
  } else {
    check(!read.args);
  }
  if (read.args) {
    switch (read.row->rule) {
      case ArgRule::Text:
        check(read.args->argument.has_value());
        break;
      case ArgRule::TwoWords:
      case ArgRule::PrefixText:
        check(!read.args->first.empty() && !read.args->second.empty());
        check(read.args->first.find(' ') == std::string::npos);
        break;
      case ArgRule::ThreeWords:
        check(!read.args->first.empty() && !read.args->second.empty() && !read.args->third.empty());
        break;
      case ArgRule::PeerReason:
        check(!read.args->first.empty());
        if (read.args->reason) check(!read.args->reason->empty());
        break;
      default:
        break;
    }
  }
  std::string again = "/" + read.word;
  if (read.argument) again += " " + *read.argument;
  check(same(read_slash_line(again), read));
  return 0;
}
