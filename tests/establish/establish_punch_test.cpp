/*
 * One hole punch entry is taken through successive passes of the section at hand-picked times,
 * from its first pick to its removal. The table keeps the state between calls, so the steps depend
 * on their order.
 */
#include <gtest/gtest.h>

#include "establish/punch.hpp"

namespace vovere::establish {
namespace {

core::SocketAddr at(std::string_view t) { return core::SocketAddr::parse(t).value(); }

PeerId id(std::uint8_t b) {
  PeerId out;
  out.fill(b);
  return out;
}

TEST(HolePunchSection, OwnAddressPickCountsAndMovesOn) {
  net::relay::HolePunchTable table;
  const auto bound = at("192.0.2.1:5000");
  const auto advertised = at("203.0.113.1:5000");
  auto& entry = table.entry(id(1), id(2), 7, 1000);
  entry.sort_local();
  // The node's own bound address comes first with the higher priority, so the first pass picks it,
  // skips it and still counts the attempt. That moves the second pass on to the other address.
  entry.set_remote({{bound, 300, false}, {at("198.51.100.9:6000"), 200, true}});
  ASSERT_EQ(entry.state, net::relay::HolePunchState::RemoteKnown);

  auto first = hole_punch_section(table, {}, advertised, bound, 1100);
  EXPECT_TRUE(first.empty()) << "own bound address skipped";
  EXPECT_EQ(table.get(id(1), id(2))->attempts, 1u) << "and counted";
  auto second = hole_punch_section(table, {}, advertised, bound, 1200);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].addr, at("198.51.100.9:6000"));
  EXPECT_EQ(second[0].peer, id(2));

  // Connected peers are skipped; timed-out entries fail and are expired.
  auto connected = hole_punch_section(table, [](const PeerId&) { return true; }, advertised, bound,
                                      1300);
  EXPECT_TRUE(connected.empty());
  EXPECT_EQ(table.get(id(1), id(2))->attempts, 2u);
  // Created at 1,000, the entry is 10,001 ms old here.
  EXPECT_TRUE(hole_punch_section(table, {}, advertised, bound, 1000 + 10'001).empty());
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace vovere::establish
