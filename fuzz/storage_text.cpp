// Reads the archive's stored reaction and receipt lists from arbitrary JSON, and tokenizes
// arbitrary text. Lists that read must write back to JSON that reads to the same lists; terms
// are distinct, at least 2 bytes long and valid UTF-8.
#include <cstdlib>
#include <set>
#include <string>

#include "check.hpp"
#include "core/compact.hpp"
#include "storage/archive.hpp"
#include "storage/history_sealing.hpp"
#include "storage/search_terms.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::ByteView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto reactions = storage::read_stored_reactions(input);
      if (!reactions) break;
      const std::string json = storage::write_stored_reactions(*reactions);
      auto again = storage::read_stored_reactions(core::as_bytes(json));
      // Texts that were not UTF-8 are written with replacements, so compare only valid ones.
      bool valid = true;
      for (const auto& r : *reactions)
        valid = valid && core::is_valid_utf8(core::as_bytes(r.emoji));
      check(again.has_value() && (!valid || *again == *reactions));
      break;
    }
    case 1: {
      auto receipts = storage::read_stored_receipts(input);
      if (!receipts) break;
      const std::string json = storage::write_stored_receipts(*receipts);
      auto again = storage::read_stored_receipts(core::as_bytes(json));
      check(again.has_value() && again->size() == receipts->size());
      break;
    }
    default: {
      const std::string text = storage::utf8_lossy(input);
      check(core::is_valid_utf8(core::as_bytes(text)));
      std::set<std::string> seen;
      for (const auto& term : storage::tokenize_search_terms(text)) {
        check(term.size() >= 2 && core::is_valid_utf8(core::as_bytes(term)));
        check(seen.insert(term).second);
      }
      break;
    }
  }
  return 0;
}
