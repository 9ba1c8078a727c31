#pragma once
// Two copies of the program, each with its own home and display, in a loopback-only network
// namespace, through their first runs: what the two-node window tests share.
#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "xvfb_runner.hpp"

namespace vovere::testing {

// The frame in which `program` counts one peer online and lists `other`, and `also` holds.
inline std::optional<gui::ui::ProbeFrame> wait_online(
    ProgramCopy& program, const std::string& other,
    const std::function<bool(const gui::ui::ProbeFrame&)>& also = {}) {
  return program.wait_probe(
      [&](const auto& f) {
        return f.find("1 online", "label") != nullptr && f.find(other, "label") != nullptr &&
               (!also || also(f));
      },
      240s);
}

inline const gui::ui::ProbeWidget* msg_button(const gui::ui::ProbeFrame& f) {
  for (const auto& w : f.widgets) {
    if (w.id.starts_with("##msg_")) return &w;
  }
  return nullptr;
}

// Two programs, each with its own home and display, in a loopback-only namespace: A listens
// on a fixed port, B starts with A as its bootstrap peer; both are through their first run.
class WindowTwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = missing_tools(); !missing.empty()) {
      if (in_ci()) FAIL() << "missing: " << missing;
      GTEST_SKIP() << "missing: " << missing;
    }
    if (auto why = NetnsLab::unavailable()) {
      if (in_ci()) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
  }
  // `env` is given to both programs.
  void start(const std::string& role, int port_base, const std::vector<std::string>& env) {
    lab_.emplace();
    const std::string ns = lab_->add_namespace(role);
    display_a_.emplace(dir_.path, "1400x900x24");
    display_b_.emplace(dir_.path, "1400x900x24");
    ASSERT_TRUE(display_a_->ok() && display_b_->ok());
    a_.emplace(dir_.path / "a", display_a_->display());
    b_.emplace(dir_.path / "b", display_b_->display());
    a_->set_namespace(ns);
    b_->set_namespace(ns);
    port_ = std::to_string(port_base + ::getpid() % 1000);
    std::vector<std::string> env_a = {"VOVERE_LISTEN=127.0.0.1:" + port_};
    std::vector<std::string> env_b = {"VOVERE_LISTEN=127.0.0.1:0",
                                      "VOVERE_BOOTSTRAP_PEERS=127.0.0.1:" + port_};
    env_a.insert(env_a.end(), env.begin(), env.end());
    env_b.insert(env_b.end(), env.begin(), env.end());
    a_->start(env_a);
    b_->start(env_b);
    first_run(*a_, "Ann");
    first_run(*b_, "Ben");
  }

  std::optional<NetnsLab> lab_;
  TempDir dir_;
  std::optional<Xvfb> display_a_, display_b_;
  // Declared after the displays: the programs end before their displays.
  std::optional<ProgramCopy> a_, b_;
  std::string port_;
};

}  // namespace vovere::testing
