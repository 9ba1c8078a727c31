#include "core/log.hpp"

#include <gtest/gtest.h>

namespace vovere::log {
namespace {

TEST(Log, FilterSetsDefaultAndPerTargetLevels) {
  auto node = get("vovere::node");
  auto supervisor = get("vovere::supervisor");
  set_filter("vovere::supervisor=trace,warn");
  EXPECT_EQ(node->level(), spdlog::level::warn);
  EXPECT_EQ(supervisor->level(), spdlog::level::trace);
  // Loggers made after the filter get it too.
  EXPECT_EQ(get("vovere_storage::db")->level(), spdlog::level::warn);
  set_filter("debug");
  EXPECT_EQ(supervisor->level(), spdlog::level::debug);
  set_filter("");
  EXPECT_EQ(node->level(), spdlog::level::info);
  EXPECT_EQ(get("vovere::node"), node);
}

TEST(Log, FieldsPrintAsKeyValue) {
  EXPECT_EQ(fmt::format("{} {}", kv("peer", "ab12"), kv("count", 3)), "peer=ab12 count=3");
}

}  // namespace
}  // namespace vovere::log
