// Checks arbitrary datagrams as STUN Binding responses, once against a fixed transaction id and
// once against the id the datagram carries (so the attribute scan is reached). The echo-answer
// reader gets the same bytes.
#include <algorithm>

#include "check.hpp"
#include "net/discovery/stun.hpp"

using namespace vovere;
using namespace vovere::net::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView datagram(data, size);
  const StunTransactionId fixed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto first = check_stun_response(datagram, fixed);
  check(first.has_value() || !first.error().empty());
  if (size >= 20) {
    StunTransactionId own;
    std::copy(data + 8, data + 20, own.begin());
    auto second = check_stun_response(datagram, own);
    if (second) check(second->is_v4());
  }
  if (auto ip = parse_echo_answer(datagram)) check(ip->port == 0);
  return 0;
}
