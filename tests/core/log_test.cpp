#include "core/log.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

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

// Counts what reaches it; `gone` is set once its owner let it go, and a write after that is
// what the swap must never allow.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> records{0};
  std::atomic<bool> gone{false};
  std::atomic<int> after_gone{0};

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    ++records;
    if (gone) ++after_gone;
  }
  void flush_() override {}
};

// A thread logs while the sinks are swapped under it: once set_sinks returns, the replaced
// sink gets nothing more (its owner may free what it writes to).
TEST(Log, ASinkReplacedWhileAnotherThreadLogsGetsNothingAfterTheSwap) {
  auto logger = get("vovere::log_test");
  set_filter("info");
  for (int round = 0; round < 50; ++round) {
    auto first = std::make_shared<CountingSink>();
    set_sinks({first});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) logger->info("record");
    });
    while (first->records < 5) std::this_thread::yield();
    auto second = std::make_shared<CountingSink>();
    set_sinks({second});
    first->gone = true;
    while (second->records < 5) std::this_thread::yield();
    stop = true;
    writer.join();
    EXPECT_EQ(first->after_gone, 0) << "round " << round;
  }
  set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
}

}  // namespace
}  // namespace vovere::log
