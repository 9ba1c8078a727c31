/*
 * Fills a buffer from the kernel in a loop, because getrandom may return fewer bytes than asked or
 * be interrupted by a signal.
 */
#include "core/random.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstdlib>

namespace vovere::core {

void os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vovere::core
