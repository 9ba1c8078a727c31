// allocate_memory MIB SECONDS: touches MIB MiB of anonymous memory, holds it, then exits.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  const long millis = std::strtol(argv[2], nullptr, 10) * 1000;
  auto block = std::make_unique_for_overwrite<unsigned char[]>(bytes);
  std::memset(block.get(), 0x5a, bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  // Read it back so the stores cannot be dropped.
  return block[bytes / 2] == 0x5a ? 0 : 1;
}
