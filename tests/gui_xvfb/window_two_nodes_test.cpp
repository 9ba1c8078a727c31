// Two copies of the program, each with its own home and display, in a loopback-only network
// namespace: A listens on a fixed port, B starts with A as its bootstrap peer. Both see each
// other; B's "Msg" opens the conversation with Ann and "hi" arrives at A.
#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "xvfb_runner.hpp"

namespace vovere::testing {
namespace {

void first_run(ProgramCopy& program, const std::string& name) {
  ASSERT_TRUE(program.wait_for_text("Create your identity", 120s)) << program.output();
  ASSERT_TRUE(program.click("password", "field"));
  program.type("pw");
  ASSERT_TRUE(program.click("password_again", "field"));
  program.type("pw");
  ASSERT_TRUE(program.click("display_name", "field"));
  program.type(name);
  ASSERT_TRUE(program.wait_probe([&](const auto& f) {
    const auto* field = f.find_id("display_name");
    return field != nullptr && field->text == name;
  }));
  program.key("Return");
}

const gui::ui::ProbeWidget* msg_button(const gui::ui::ProbeFrame& f) {
  for (const auto& w : f.widgets) {
    if (w.id.starts_with("##msg_")) return &w;
  }
  return nullptr;
}

TEST(WindowTwoNodes, BothSeeEachOtherAndADirectMessageArrives) {
  if (const std::string missing = missing_tools(); !missing.empty()) {
    if (in_ci()) FAIL() << "missing: " << missing;
    GTEST_SKIP() << "missing: " << missing;
  }
  if (auto why = NetnsLab::unavailable()) {
    if (in_ci()) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  NetnsLab lab;
  const std::string ns = lab.add_namespace("win");
  TempDir dir;
  Xvfb display_a(dir.path, "1400x900x24");
  Xvfb display_b(dir.path, "1400x900x24");
  ASSERT_TRUE(display_a.ok() && display_b.ok());
  ProgramCopy a(dir.path / "a", display_a.display());
  ProgramCopy b(dir.path / "b", display_b.display());
  a.set_namespace(ns);
  b.set_namespace(ns);
  const std::string port = std::to_string(41000 + ::getpid() % 1000);
  a.start({"VOVERE_LISTEN=127.0.0.1:" + port});
  b.start({"VOVERE_LISTEN=127.0.0.1:0", "VOVERE_BOOTSTRAP_PEERS=127.0.0.1:" + port});
  first_run(a, "Ann");
  first_run(b, "Ben");
  auto online = [](ProgramCopy& p, const std::string& other) {
    return p.wait_probe(
        [&](const auto& f) {
          const auto* count = f.find("1 online", "label");
          return count != nullptr && count->colour == 0x57F287u &&
                 f.find(other, "label") != nullptr;
        },
        240s);
  };
  if (!online(a, "Ben")) {
    if (auto last = a.probe()) {
      for (const auto& w : last->widgets)
        std::cerr << "A: " << w.kind << " [" << w.id << "] " << w.text << "\n";
    }
    FAIL() << "A:\n" << a.log_text() << "\nB:\n" << b.log_text();
  }
  auto seen_at_b = online(b, "Ann");
  ASSERT_TRUE(seen_at_b) << b.log_text();
  const auto* msg = msg_button(*seen_at_b);
  ASSERT_NE(msg, nullptr);
  b.click_at(msg->rect.cx(), msg->rect.cy());
  auto conversation = b.wait_for_text("Message Ann");
  ASSERT_TRUE(conversation);
  const gui::ui::ProbeWidget* field = nullptr;
  for (const auto& w : conversation->widgets) {
    if (w.id.starts_with("##dm_input_")) field = &w;
  }
  ASSERT_NE(field, nullptr);
  b.click_at(field->rect.cx(), field->rect.cy());
  b.type("hi");
  b.key("Return");
  ASSERT_TRUE(b.wait_for_text("hi", 120s)) << b.log_text();
  // At A: open the conversation with Ben; the message shows with its id.
  auto at_a = a.probe();
  ASSERT_TRUE(at_a);
  const auto* msg_a = msg_button(*at_a);
  ASSERT_NE(msg_a, nullptr);
  a.click_at(msg_a->rect.cx(), msg_a->rect.cy());
  auto shown = a.wait_probe(
      [](const auto& f) {
        bool id = false;
        for (const auto& w : f.widgets)
          id = id || (w.kind == "label" && w.text.size() == 7 && w.text[0] == '#');
        return f.find("hi", "label") != nullptr && id;
      },
      120s);
  ASSERT_TRUE(shown) << a.log_text();
  (void)a.screenshot("two-nodes-a");
  EXPECT_EQ(a.close(), 0) << a.output();
  EXPECT_EQ(b.close(), 0) << b.output();
}

}  // namespace
}  // namespace vovere::testing
