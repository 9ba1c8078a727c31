/*
 * Checks that NodeNames reads the node at the time of each call: it is built before the hub exists
 * and still finds its names, and it returns nothing for ids the node does not know.
 */
#include "app/node_names.hpp"

#include <gtest/gtest.h>

#include "node_fixture.hpp"

namespace vovere::app {
namespace {

using testing::NodeTest;

TEST_F(NodeTest, NamesForStoredHistory) {
  NodeNames names(*node);
  const auto hub = node->create_hub("Book club").value();
  const auto channel =
      node->create_channel(hub, "novels", hub_rules::ChannelType::Text).value().first;
  EXPECT_EQ(names.hub_name(hub), "Book club");
  EXPECT_EQ(names.channel_name(hub, channel), "novels");
  EXPECT_EQ(names.channel_name(hub, core::Id32{}), std::nullopt);
  core::Id32 unknown{};
  unknown.fill(0xee);
  EXPECT_EQ(names.hub_name(unknown), std::nullopt);
  EXPECT_EQ(names.peer_display_name(unknown), std::nullopt);
}

}  // namespace
}  // namespace vovere::app
