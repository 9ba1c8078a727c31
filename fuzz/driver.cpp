// Replays a fuzz target's seed corpus, then feeds it mutations of those seeds.
// Used where libFuzzer is not available, so every target runs with the tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Stands in for the fuzzing engine by calling the linked target's entry point from an ordinary
// main. The corpus folder is read into memory, each seed is run unchanged, and then randomly
// edited copies are run. A target reports failure by ending the process, so its return value is
// not looked at.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::vector<std::uint8_t>> load_corpus(const std::filesystem::path& dir) {
  std::vector<std::vector<std::uint8_t>> seeds;
  std::error_code ec;
  // With the error code overload, a missing folder gives an empty list instead of an exception.
  if (!std::filesystem::is_directory(dir, ec)) return seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

void mutate(std::vector<std::uint8_t>& input, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 5) {
      case 0:
        if (!input.empty()) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        // The position is always below the size, so a byte goes in front of an existing one; only
        // an empty input gets it at the end.
        input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                     static_cast<std::uint8_t>(rng()));
        break;
      case 2:
        if (!input.empty()) input.erase(input.begin() + static_cast<long>(rng() % input.size()));
        break;
      case 3:
        // The new size is below the old one, possibly zero, so this step only shortens.
        if (!input.empty()) input.resize(rng() % input.size());
        break;
      default: {
        static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff};
        if (!input.empty())
          input[rng() % input.size()] = kInteresting[rng() % sizeof(kInteresting)];
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path corpus = argc > 1 ? argv[1] : "";
  const long runs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  auto seeds = load_corpus(corpus);
  // One empty seed keeps the modulo in the loop below from dividing by zero.
  if (seeds.empty()) seeds.emplace_back();

  for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());

  // A fixed seed makes the edits repeatable as long as the corpus loads in the same order.
  std::mt19937_64 rng(0x766f76657265ULL);
  for (long i = 0; i < runs; ++i) {
    // This is a copy, so edits do not build up in the seeds.
    auto input = seeds[rng() % seeds.size()];
    mutate(input, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%zu seeds and %ld mutated inputs ran cleanly\n", seeds.size(), runs);
  return 0;
}
