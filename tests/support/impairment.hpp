#pragma once
// Impaired links for tests and benchmarks, made in user space (the kernel here has no netem).
//
// `TapForwarder` owns two TAP devices and a thread between them: each IP frame one device
// sends is held for its delay (the delay plus or minus a uniform jitter), dropped with the loss
// probability, optionally held behind a rate limit, and then written to the other device.
// `ImpairedCable` is a drop-in for a veth pair between two namespaces whose frames pass such a
// forwarder in a namespace of its own. `ImpairedPair` is two hosts on one subnet joined by one
// cable, for a test or a benchmark that runs two nodes over an impaired link:
//
//   ImpairedPair pair(Impairment{30ms, 10ms, 0.02});
//   // A node in host A listens on ImpairedPair::kAddressA, one in host B on kAddressB; start
//   // them as processes with `ip netns exec pair.host_a ...`, or in this process:
//   std::unique_ptr<Node> a;
//   { ScopedNetns in(pair.host_a); a = make_node(); }  // sockets and threads made here live in A
//
// Everything is removed when the objects end, also after a failed test.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace vovere::testing {

// What one direction of a link does to the frames that cross it.
struct Impairment {
  // Each frame is held for a delay drawn uniformly from [delay - jitter, delay + jitter].
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  // The probability that a frame is dropped.
  double loss = 0;
  // Bytes per second through the link, 0 for no limit; frames wait in a queue of at most
  // `queue_bytes` before it (a router's buffer) and are dropped when it is full.
  std::uint64_t rate = 0;
  std::size_t queue_bytes = 256 * 1024;
  // Frames leave in the order they came (a queue's jitter) unless reordering is asked for,
  // when each one leaves at its own drawn time.
  bool reorder = false;
};

// IP frames seen in one direction of a forwarder.
struct ImpairmentCounts {
  std::uint64_t frames = 0;     // read from the sending device
  std::uint64_t lost = 0;       // dropped by the loss probability
  std::uint64_t overflow = 0;   // dropped because the queue was full
  std::uint64_t forwarded = 0;  // written to the other device
  std::uint64_t forwarded_bytes = 0;
  std::uint64_t held = 0;  // waiting for their release now
};

// Moves the calling thread into network namespace `ns` until the scope ends. Sockets made and
// threads started in the scope stay in `ns` for good; the rest of the process does not move.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& ns) {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string path = "/var/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (previous_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      if (previous_ >= 0) ::close(previous_);
      throw std::runtime_error("cannot enter network namespace " + ns);
    }
    ::close(fd);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  ~ScopedNetns() {
    (void)::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
  }

 private:
  int previous_ = -1;
};

class TapForwarder {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates TAP devices `tap_a` and `tap_b` in namespace `ns` ("" = the caller's) and starts
  // forwarding between them. The devices are down and in no bridge: the caller places them.
  // `seed` fixes the random draws (0 = a fresh seed).
  TapForwarder(const std::string& tap_a, const std::string& tap_b, const Impairment& a_to_b,
               const Impairment& b_to_a, const std::string& ns = "", std::uint64_t seed = 0) {
    {
      std::optional<ScopedNetns> in;
      if (!ns.empty()) in.emplace(ns);
      sides_[0].fd = open_tap(tap_a);
      sides_[1].fd = open_tap(tap_b);
    }
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw std::runtime_error("eventfd failed");
    sides_[0].impairment = a_to_b;
    sides_[1].impairment = b_to_a;
    random_.seed(seed != 0 ? seed : std::random_device{}());
    thread_ = std::thread([this] { run(); });
  }
  TapForwarder(const TapForwarder&) = delete;
  TapForwarder& operator=(const TapForwarder&) = delete;
  ~TapForwarder() {
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    for (auto& side : sides_) ::close(side.fd);  // non-persistent devices go with their fd
  }

  // New impairments from the next frame on; frames already held keep their times.
  void set(const Impairment& a_to_b, const Impairment& b_to_a) {
    std::lock_guard lock(mutex_);
    sides_[0].impairment = a_to_b;
    sides_[1].impairment = b_to_a;
  }
  ImpairmentCounts a_to_b() const { return counts(0); }
  ImpairmentCounts b_to_a() const { return counts(1); }

 private:
  struct Held {
    Clock::time_point release;
    std::uint64_t order;
    std::vector<std::uint8_t> frame;
    bool operator>(const Held& other) const {
      return release != other.release ? release > other.release : order > other.order;
    }
  };
  // Frames read from this side's device, on their way to the other's.
  struct Side {
    int fd = -1;
    Impairment impairment;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    Clock::time_point sent_until{};  // when the rate limit is through with the queued bytes
    Clock::time_point last_release{};
    ImpairmentCounts counts;
  };
  // A bound on held frames whatever the impairment, so that a flood cannot eat the memory.
  static constexpr std::size_t kMaxHeld = 65536;

  static int open_tap(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error("cannot open /dev/net/tun: " + std::string(std::strerror(errno)));
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      throw std::runtime_error("cannot create TAP device " + name + ": " + why);
    }
    return fd;
  }

  // IPv4 and IPv6 frames are impaired; ARP and the rest cross at once, as on the LAN segment
  // in front of a real path's delay.
  static bool is_ip(const std::uint8_t* frame, std::size_t size) {
    if (size < 14) return false;
    const unsigned type = (unsigned{frame[12]} << 8) | frame[13];
    return type == 0x0800 || type == 0x86dd;
  }

  ImpairmentCounts counts(int side) const {
    std::lock_guard lock(mutex_);
    auto out = sides_[static_cast<std::size_t>(side)].counts;
    out.held = sides_[static_cast<std::size_t>(side)].held.size();
    return out;
  }

  // A frame read from `from`'s device at `now`: dropped, or held until its release.
  void take(Side& from, std::vector<std::uint8_t> frame, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const Impairment& imp = from.impairment;
    ++from.counts.frames;
    if (imp.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < imp.loss) {
      ++from.counts.lost;
      return;
    }
    auto start = now;
    if (imp.rate > 0) {
      start = std::max(now, from.sent_until);
      const double queued_s = std::chrono::duration<double>(start - now).count();
      if (queued_s * static_cast<double>(imp.rate) > static_cast<double>(imp.queue_bytes)) {
        ++from.counts.overflow;
        return;
      }
      from.sent_until =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      static_cast<double>(frame.size()) / static_cast<double>(imp.rate)));
      start = from.sent_until;
    }
    if (from.held.size() >= kMaxHeld) {
      ++from.counts.overflow;
      return;
    }
    auto delay = imp.delay;
    if (imp.jitter.count() > 0) {
      delay += std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(
          -imp.jitter.count(), imp.jitter.count())(random_));
    }
    auto release = start + std::max(delay, std::chrono::microseconds(0));
    if (!imp.reorder) release = std::max(release, from.last_release);
    from.last_release = release;
    from.held.push(Held{release, order_++, std::move(frame)});
  }

  // Writes what is due to the other side's device; returns the next release, if any.
  std::optional<Clock::time_point> flush(Side& from, Side& to, Clock::time_point now) {
    for (;;) {
      std::vector<std::uint8_t> frame;
      {
        std::lock_guard lock(mutex_);
        if (from.held.empty()) return std::nullopt;
        if (from.held.top().release > now) return from.held.top().release;
        frame = std::move(const_cast<Held&>(from.held.top()).frame);
        from.held.pop();
        ++from.counts.forwarded;
        from.counts.forwarded_bytes += frame.size();
      }
      // A full device queue drops the frame, as a full wire would.
      (void)!::write(to.fd, frame.data(), frame.size());
    }
  }

  void run() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (int i = 0; i < 2; ++i) {
        auto due = flush(sides_[static_cast<std::size_t>(i)],
                         sides_[static_cast<std::size_t>(1 - i)], now);
        if (due && (!next || *due < *next)) next = due;
      }
      std::array<pollfd, 3> fds{pollfd{sides_[0].fd, POLLIN, 0}, pollfd{sides_[1].fd, POLLIN, 0},
                                pollfd{wake_, POLLIN, 0}};
      timespec wait{1, 0};
      if (next) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now()).count();
        const auto left = std::max<std::int64_t>(ns, 0);
        wait = timespec{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
      }
      if (::ppoll(fds.data(), fds.size(), &wait, nullptr) <= 0) continue;
      for (std::size_t i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        // A bounded batch per side, so that one busy direction cannot starve the other.
        for (int batch = 0; batch < 256; ++batch) {
          const ssize_t n = ::read(sides_[i].fd, buffer.data(), buffer.size());
          if (n <= 0) break;
          if (!is_ip(buffer.data(), static_cast<std::size_t>(n))) {
            (void)!::write(sides_[1 - i].fd, buffer.data(), static_cast<std::size_t>(n));
            continue;
          }
          // Each frame's delay runs from its own read: a stamp taken before the batch would
          // release the later frames of a long batch early.
          take(sides_[i], std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n),
               Clock::now());
        }
      }
    }
  }

  mutable std::mutex mutex_;
  std::array<Side, 2> sides_;
  std::mt19937_64 random_;
  std::uint64_t order_ = 0;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A cable between interface `a` in namespace `ns_a` and interface `b` in `ns_b` ("" = the root
// namespace), used like a veth pair from `a` to `b`: each end is one end of a veth whose other
// end sits on a bridge in `wire_ns` with one of the forwarder's TAP devices.
class ImpairedCable {
 public:
  ImpairedCable(NetnsLab& lab, const std::string& wire_ns, const std::string& a,
                const std::string& ns_a, const std::string& b, const std::string& ns_b,
                const Impairment& a_to_b, const Impairment& b_to_a, std::uint64_t seed = 0) {
    static std::atomic<int> counter{0};
    const std::string n = std::to_string(counter++);
    const std::string wire_a = lab.name("q" + n + "a"), wire_b = lab.name("q" + n + "b");
    const std::string tap_a = lab.name("t" + n + "a"), tap_b = lab.name("t" + n + "b");
    lab.add_veth(a, ns_a, wire_a, wire_ns);
    lab.add_veth(b, ns_b, wire_b, wire_ns);
    forwarder_ = std::make_unique<TapForwarder>(tap_a, tap_b, a_to_b, b_to_a, wire_ns, seed);
    for (const auto& [tap, end, role] :
         {std::tuple{tap_a, wire_a, "k" + n + "a"}, std::tuple{tap_b, wire_b, "k" + n + "b"}}) {
      const std::string bridge = lab.add_bridge(role, wire_ns);
      lab.run_must(wire_ns, "ip link set " + tap + " master " + bridge + " up");
      lab.run_must(wire_ns, "ip link set " + end + " master " + bridge);
    }
  }
  ImpairedCable(NetnsLab& lab, const std::string& wire_ns, const std::string& a,
                const std::string& ns_a, const std::string& b, const std::string& ns_b,
                const Impairment& each_way)
      : ImpairedCable(lab, wire_ns, a, ns_a, b, ns_b, each_way, each_way) {}

  void set(const Impairment& a_to_b, const Impairment& b_to_a) { forwarder_->set(a_to_b, b_to_a); }
  void set(const Impairment& each_way) { set(each_way, each_way); }
  const TapForwarder& forwarder() const { return *forwarder_; }

 private:
  std::unique_ptr<TapForwarder> forwarder_;
};

// A namespace for the forwarders' bridges and devices, with IPv6 off so that only the hosts'
// own frames cross.
inline std::string add_wire_namespace(NetnsLab& lab, const std::string& role = "wire") {
  const std::string ns = lab.add_namespace(role);
  lab.run_must(ns,
               "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  return ns;
}

// Two hosts, A at kAddressA and B at kAddressB on one /24, joined by one impaired cable
// (interface "eth0" in each host). Nothing else is reachable from either host.
struct ImpairedPair {
  static constexpr const char* kAddressA = "10.201.0.1";
  static constexpr const char* kAddressB = "10.201.0.2";

  NetnsLab lab;
  std::string wire, host_a, host_b;
  std::unique_ptr<ImpairedCable> cable;

  ImpairedPair(const Impairment& a_to_b, const Impairment& b_to_a, std::uint64_t seed = 0) {
    wire = add_wire_namespace(lab);
    host_a = lab.add_namespace("ha");
    host_b = lab.add_namespace("hb");
    cable = std::make_unique<ImpairedCable>(lab, wire, lab.name("ea"), host_a, lab.name("eb"),
                                            host_b, a_to_b, b_to_a, seed);
    for (const auto& [ns, dev, addr] : {std::tuple{host_a, lab.name("ea"), kAddressA},
                                        std::tuple{host_b, lab.name("eb"), kAddressB}}) {
      lab.run_must(ns, "ip link set " + dev + " down");
      lab.run_must(ns, "ip link set " + dev + " name eth0");
      lab.run_must(ns, std::string("ip addr add ") + addr + "/24 dev eth0");
      lab.run_must(ns, "ip link set eth0 up");
    }
  }
  explicit ImpairedPair(const Impairment& each_way, std::uint64_t seed = 0)
      : ImpairedPair(each_way, each_way, seed) {}

  void set(const Impairment& a_to_b, const Impairment& b_to_a) { cable->set(a_to_b, b_to_a); }
  void set(const Impairment& each_way) { cable->set(each_way); }
  const TapForwarder& forwarder() const { return cable->forwarder(); }
};

}  // namespace vovere::testing
