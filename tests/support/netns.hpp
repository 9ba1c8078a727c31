#pragma once
// Network namespaces for tests: uniquely named namespaces, veths and bridges, addresses,
// routes and nftables rules, removed again when the lab ends (also after a failed test).
// Needs root and `ip`; `NetnsLab::unavailable()` names what is missing. When the environment
// variable CI is set a missing capability is a failure, elsewhere the test skips.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vovere::testing {

// Runs a shell command; returns its exit status and, when asked, its standard output.
inline int run_shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool in_ci() {
  return std::getenv("CI") != nullptr;
}

class NetnsLab {
 public:
  NetnsLab() {
    static std::atomic<int> counter{0};
    // Interface names are at most 15 bytes: keep the prefix short.
    // Appended piece by piece: g++ 12 at -O2 warns falsely about "literal" + std::string.
    prefix_ = "v";
    prefix_ += std::to_string(::getpid() % 100000);
    prefix_ += "x";
    prefix_ += std::to_string(counter++);
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab() {
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) run_shell(*it);
  }

  // Why namespace tests cannot run here, or nullopt.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "needs root";
    if (run_shell("command -v ip") != 0) return "needs ip (iproute2)";
    std::string probe = "vprobe" + std::to_string(::getpid() % 100000);
    if (run_shell("ip netns add " + probe) != 0) return "ip netns add failed";
    run_shell("ip netns del " + probe);
    return std::nullopt;
  }

  // A unique name for a namespace, link or bridge, short enough for an interface name.
  std::string name(const std::string& role) const { return prefix_ + role; }

  // Creates a namespace with loopback up; returns its name.
  std::string add_namespace(const std::string& role) {
    const std::string ns = name(role);
    must("ip netns add " + ns);
    cleanups_.push_back("ip netns del " + ns);
    must(exec_in(ns, "ip link set lo up"));
    return ns;
  }

  // A bridge in the root namespace (or in `ns` when given); returns its name.
  std::string add_bridge(const std::string& role, const std::string& ns = "") {
    const std::string br = name(role);
    must(in(ns, "ip link add " + br + " type bridge"));
    must(in(ns, "ip link set " + br + " up"));
    if (ns.empty()) cleanups_.push_back("ip link del " + br);
    return br;
  }

  // A veth pair: `a` goes into namespace `ns_a`, `b` into `ns_b` ("" = the root namespace).
  void add_veth(const std::string& a, const std::string& ns_a, const std::string& b,
                const std::string& ns_b) {
    must("ip link add " + a + " type veth peer name " + b);
    cleanups_.push_back("ip link del " + a);
    cleanups_.push_back("ip link del " + b);
    if (!ns_a.empty()) must("ip link set " + a + " netns " + ns_a);
    if (!ns_b.empty()) must("ip link set " + b + " netns " + ns_b);
    must(in(ns_a, "ip link set " + a + " up"));
    must(in(ns_b, "ip link set " + b + " up"));
  }

  // Runs `command` in namespace `ns` ("" = here) and fails the test when it fails.
  void must(const std::string& command) {
    std::string out;
    if (run_shell(command, &out) != 0) {
      throw std::runtime_error("command failed: " + command + "\n" + out);
    }
  }
  int run(const std::string& ns, const std::string& command, std::string* out = nullptr) {
    return run_shell(in(ns, command), out);
  }
  void run_must(const std::string& ns, const std::string& command) { must(in(ns, command)); }

  // Loads an nftables rule set into namespace `ns`.
  void nft(const std::string& ns, const std::string& ruleset) {
    must(in(ns, "nft -f - <<'NFT_EOF'\n" + ruleset + "\nNFT_EOF"));
  }

  // Registers a command to run when the lab ends (before the namespaces go).
  void on_cleanup(const std::string& command) { cleanups_.push_back(command); }

  static std::string exec_in(const std::string& ns, const std::string& command) {
    return "ip netns exec " + ns + " sh -c '" + escape(command) + "'";
  }
  static std::string in(const std::string& ns, const std::string& command) {
    return ns.empty() ? command : exec_in(ns, command);
  }

  // Calls `body` on a thread that has entered namespace `ns`; the rest of the process stays.
  static void run_in_namespace(const std::string& ns, const std::function<void()>& body) {
    std::string error;
    std::thread worker([&] {
      const std::string path = "/var/run/netns/" + ns;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        error = "cannot open " + path;
        return;
      }
      // Network namespaces are per thread; only this thread moves.
      if (::setns(fd, CLONE_NEWNET) != 0) {
        error = "setns failed";
        ::close(fd);
        return;
      }
      ::close(fd);
      body();
    });
    worker.join();
    if (!error.empty()) throw std::runtime_error(error);
  }

 private:
  static std::string escape(const std::string& command) {
    std::string out;
    for (char c : command) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string prefix_;
  std::vector<std::string> cleanups_;
};

}  // namespace vovere::testing

// Skips (or, under CI, fails) the current test when namespaces are not available.
#define VOVERE_REQUIRE_NETNS()                                                  \
  do {                                                                          \
    if (auto why = ::vovere::testing::NetnsLab::unavailable()) {                \
      if (::vovere::testing::in_ci()) FAIL() << "network namespaces: " << *why; \
      GTEST_SKIP() << "network namespaces: " << *why;                           \
    }                                                                           \
  } while (false)
