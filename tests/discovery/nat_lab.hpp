#pragma once
// A host behind a masquerading router, with a "public" segment beside the router's WAN side,
// in network namespaces; coturn can be started on either side. The WAN /24 exists only inside
// the namespaces. Shared by the discovery tests and benchmarks.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/netns.hpp"

namespace vovere::net::discovery::test_support {

// Router: WAN 45.76.20.1, LAN 192.168.78.1; host 192.168.78.20 (default route via the router);
// public segment 45.76.20.2.
struct NatLab {
  vovere::testing::NetnsLab lab;
  std::string router, host, pub;
  std::vector<pid_t> daemons;

  NatLab() {
    router = lab.add_namespace("r");
    host = lab.add_namespace("h");
    pub = lab.add_namespace("p");
    const std::string wan = lab.name("w0"), lan = lab.name("l0");
    lab.add_veth(wan, router, lab.name("w1"), pub);
    lab.add_veth(lan, router, lab.name("l1"), host);
    lab.run_must(router, "ip addr add 45.76.20.1/24 dev " + wan);
    lab.run_must(router, "ip addr add 192.168.78.1/24 dev " + lan);
    lab.run_must(pub, "ip addr add 45.76.20.2/24 dev " + lab.name("w1"));
    lab.run_must(host, "ip addr add 192.168.78.20/24 dev " + lab.name("l1"));
    lab.run_must(host, "ip route add default via 192.168.78.1");
    lab.run_must(router, "sysctl -qw net.ipv4.ip_forward=1");
    lab.nft(router,
            "table ip nat { chain postrouting { type nat hook postrouting priority 100;"
            " policy accept; oifname \"" + wan + "\" masquerade; }\n}");
  }
  ~NatLab() {
    for (pid_t pid : daemons) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // coturn on `ip`:3478 inside `ns`.
  void start_coturn(const std::string& ns, const std::string& ip) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      const std::string command = vovere::testing::NetnsLab::exec_in(
          ns, "exec turnserver -n --listening-ip=" + ip +
                  " --listening-port=3478 --stun-only --no-tls --no-dtls --no-cli"
                  " --log-file=stdout --simple-log");
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    daemons.push_back(pid);
  }
};


}  // namespace vovere::net::discovery::test_support
