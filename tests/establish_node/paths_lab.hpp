#pragma once
// Test-node processes in the network situations a real pair of users meets, built from
// network namespaces: a public segment with coturn, the test rendezvous service and the test
// pipe service; routers that map like a cone (endpoint-independent) or a symmetric NAT, or
// pass no UDP; and each node's access link (the cable from its host to the first router, or
// to the segment) through the impairment forwarder, so that delay, jitter and loss can be put
// on every node's link.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "establish_node/node_process.hpp"
#include "support/impairment.hpp"
#include "support/netns.hpp"
#include "support/real_peer.hpp"
#include "support/temp_dir.hpp"

namespace vovere::testing {

using namespace std::chrono_literals;

inline constexpr const char* kServicesAddress = "45.76.20.2";

enum class Situation { Lan, Public, ConeCone, DoubleNat, Symmetric, UdpBlocked, Relay };

inline const char* situation_name(Situation s) {
  switch (s) {
    case Situation::Lan:
      return "one LAN segment";
    case Situation::Public:
      return "both public";
    case Situation::ConeCone:
      return "cone NAT and cone NAT";
    case Situation::DoubleNat:
      return "double cone NAT on both sides";
    case Situation::Symmetric:
      return "cone NAT and symmetric NAT";
    case Situation::UdpBlocked:
      return "cone NAT and a router that passes no UDP";
    case Situation::Relay:
      return "two symmetric NATs and a relay";
  }
  return "?";
}

// 100 ms +- 30 ms and 2 % loss, each way: a real internet access link.
inline Impairment internet_access() {
  return Impairment{100ms, 30ms, 0.02};
}

struct PathsLabOptions {
  // The signaling tick of both nodes; none for the program's own.
  std::optional<int> signaling_tick_ms = 1000;
};

// The public segment 45.76.20.0/24 (services on .2, routers' WAN sides on .1x, public nodes on
// .2x, the relay on .30); router LANs 192.168.i.0/24 (outer LANs of a double NAT 10.10.i.0/24);
// nodes behind a router at 192.168.i.20 (the second LAN node at .21).
class PathsLab {
 public:
  enum class Nat { Cone, Symmetric, NoUdp };

  PathsLab(Situation situation, const Impairment& access, PathsLabOptions options = {})
      : situation_(situation), access_(access), options_(options) {
    wire_ = add_wire_namespace(lab_);
    pub_ = lab_.add_namespace("pub");
    pub_bridge_ = lab_.add_bridge("br", pub_);
    lab_.run_must(pub_, std::string("ip addr add ") + kServicesAddress + "/24 dev " + pub_bridge_);
    switch (situation) {
      case Situation::Lan: {
        const auto lan = add_router("r1", pub_, pub_bridge_, "45.76.20.11", "192.168.1", Nat::Cone);
        add_host("h1", lan, "192.168.1.20", "192.168.1.1");
        add_host("h2", lan, "192.168.1.21", "192.168.1.1");
        break;
      }
      case Situation::Public:
        add_host("h1", {pub_, pub_bridge_}, "45.76.20.21", "");
        add_host("h2", {pub_, pub_bridge_}, "45.76.20.22", "");
        break;
      case Situation::DoubleNat:
        for (const std::string i : {"1", "2"}) {
          const auto outer =
              add_router("o" + i, pub_, pub_bridge_, "45.76.20.1" + i, "10.10." + i, Nat::Cone);
          const auto inner = add_router("r" + i, outer.ns, outer.bridge, "10.10." + i + ".2",
                                        "192.168." + i, Nat::Cone, "10.10." + i + ".1");
          add_host("h" + i, inner, "192.168." + i + ".20", "192.168." + i + ".1");
        }
        break;
      case Situation::ConeCone:
      case Situation::Symmetric:
      case Situation::UdpBlocked:
      case Situation::Relay: {
        const Nat second = situation == Situation::ConeCone     ? Nat::Cone
                           : situation == Situation::UdpBlocked ? Nat::NoUdp
                                                                : Nat::Symmetric;
        const Nat first = situation == Situation::Relay ? Nat::Symmetric : Nat::Cone;
        int k = 0;
        for (const auto nat : {first, second}) {
          const std::string i = std::to_string(++k);
          const auto lan =
              add_router("r" + i, pub_, pub_bridge_, "45.76.20.1" + i, "192.168." + i, nat);
          add_host("h" + i, lan, "192.168." + i + ".20", "192.168." + i + ".1");
        }
        if (situation == Situation::Relay) add_host("h3", {pub_, pub_bridge_}, "45.76.20.30", "");
        break;
      }
    }
  }

  Situation situation() const { return situation_; }
  // The namespaces of the nodes: the inviter, the joiner and, in the relay situation, the relay.
  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::vector<std::string>& host_addresses() const { return addresses_; }
  // Every access link from now on.
  void set_access(const Impairment& access) {
    for (auto& cable : cables_) cable->set(access);
  }
  const std::vector<std::unique_ptr<ImpairedCable>>& cables() const { return cables_; }

  // coturn, the rendezvous service and the pipe service on the public segment.
  void start_services() {
    services_.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/turnserver",
        std::vector<std::string>{"-n", std::string("--listening-ip=") + kServicesAddress,
                                 "--listening-port=3478", "--stun-only", "--no-tls", "--no-dtls",
                                 "--no-cli", "--log-file=stdout", "--simple-log"},
        pub_));
    services_.back()->as_service();
    services_.push_back(std::make_unique<ChildProcess>(
        RENDEZVOUS_FIXTURE_PATH, std::vector<std::string>{"--bind", kServicesAddress}, pub_));
    services_.back()->as_service();
    rendezvous_ = service_port(*services_.back());
    services_.push_back(std::make_unique<ChildProcess>(
        PIPE_SERVICE_PATH, std::vector<std::string>{"--bind", kServicesAddress}, pub_));
    services_.back()->as_service();
    pipe_ = service_port(*services_.back());
  }
  bool services_up() const { return rendezvous_ != 0 && pipe_ != 0; }

  // The flags of node `i` (see hosts()). Every node finds its public address by STUN and
  // meets the other at the rendezvous service; all but the relay situation's know the pipe.
  std::vector<std::string> node_flags(std::size_t i) const {
    std::vector<std::string> flags{
        "--listen",
        i == 2 ? addresses_[2] + ":0" : std::string("0.0.0.0:0"),
        "--stun",
        std::string(kServicesAddress) + ":3478",
        "--rendezvous",
        "http://" + std::string(kServicesAddress) + ":" + std::to_string(rendezvous_),
        "--tick-ms",
        "250"};
    if (options_.signaling_tick_ms) {
      flags.push_back("--signaling-tick-ms");
      flags.push_back(std::to_string(*options_.signaling_tick_ms));
    }
    if (situation_ != Situation::Relay) {
      flags.push_back("--pipe");
      flags.push_back("ws://" + std::string(kServicesAddress) + ":" + std::to_string(pipe_) +
                      "/pipe");
    }
    if (i == 2) flags.push_back("--volunteer-relay");
    return flags;
  }

 private:
  struct Segment {
    std::string ns;
    std::string bridge;
  };

  // A router with its WAN side `wan`/24 on `up`'s bridge and its LAN `lan`.1/24 on a bridge of
  // its own, which it returns.
  Segment add_router(const std::string& role, const std::string& up_ns,
                     const std::string& up_bridge, const std::string& wan, const std::string& lan,
                     Nat nat, const std::string& gateway = "") {
    const auto router = lab_.add_namespace(role);
    const auto wan_dev = lab_.name(role + "w"), wan_peer = lab_.name(role + "x");
    lab_.add_veth(wan_dev, router, wan_peer, up_ns);
    lab_.run_must(up_ns, "ip link set " + wan_peer + " master " + up_bridge);
    lab_.run_must(router, "ip addr add " + wan + "/24 dev " + wan_dev);
    if (!gateway.empty()) lab_.run_must(router, "ip route add default via " + gateway);
    const auto bridge = lab_.add_bridge(role + "b", router);
    lab_.run_must(router, "ip addr add " + lan + ".1/24 dev " + bridge);
    lab_.run_must(router, "sysctl -qw net.ipv4.ip_forward=1");
    const std::string masquerade =
        nat == Nat::Symmetric ? "masquerade random,fully-random" : "masquerade";
    const std::string no_udp = nat == Nat::NoUdp ? " meta l4proto udp drop\n" : "";
    lab_.nft(router,
             "table ip nat { chain postrouting { type nat hook postrouting priority 100; policy "
             "accept;\n"
             " oifname \"" +
                 wan_dev + "\" " + masquerade +
                 "\n }\n}\n"
                 "table inet fw {\n"
                 " chain input { type filter hook input priority 0; policy accept;\n"
                 "  iifname \"" +
                 wan_dev +
                 "\" ct state new drop\n }\n"
                 " chain forward { type filter hook forward priority 0; policy accept;\n" +
                 no_udp + "  iifname \"" + wan_dev + "\" ct state new drop\n }\n}");
    return {router, bridge};
  }

  // A node's host on `segment` through an impaired cable.
  void add_host(const std::string& role, const Segment& segment, const std::string& addr,
                const std::string& gateway) {
    const auto host = lab_.add_namespace(role);
    const auto dev = lab_.name(role + "e"), port = lab_.name(role + "u");
    cables_.push_back(
        std::make_unique<ImpairedCable>(lab_, wire_, dev, host, port, segment.ns, access_));
    lab_.run_must(segment.ns, "ip link set " + port + " master " + segment.bridge);
    lab_.run_must(host, "ip addr add " + addr + "/24 dev " + dev);
    if (!gateway.empty()) lab_.run_must(host, "ip route add default via " + gateway);
    hosts_.push_back(host);
    addresses_.push_back(addr);
  }

  Situation situation_;
  Impairment access_;
  PathsLabOptions options_;
  NetnsLab lab_;
  std::string wire_, pub_, pub_bridge_;
  std::vector<std::string> hosts_, addresses_;
  std::vector<std::unique_ptr<ImpairedCable>> cables_;
  std::vector<std::unique_ptr<ChildProcess>> services_;
  std::uint16_t rendezvous_ = 0, pipe_ = 0;
};

// A test node process in a namespace, with a fresh data folder.
struct LabNode {
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
  json ready;
  LabNode(const std::string& ns, const std::vector<std::string>& flags) {
    std::vector<std::string> args{"--data", dir.path.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    process = std::make_unique<ChildProcess>(TEST_NODE_PATH, args, ns);
    if (auto line = process->wait_event("ready", 60s)) ready = *line;
  }
  ~LabNode() {
    process->send(json{{"cmd", "quit"}});
    EXPECT_EQ(process->wait(30s), 0) << process->all_lines();
  }
  std::string id() const { return ready.value("id", ""); }
  ChildProcess& operator*() { return *process; }
  ChildProcess* operator->() { return process.get(); }
  // The node's status line, asked for now.
  std::optional<json> status() {
    const auto from = process->line_count();
    process->send(json{{"cmd", "status"}});
    return process->wait_event("status", 10s, from);
  }
};

// The position of the first JSON line of `node` from `from` on that satisfies `match`, or none.
inline std::optional<std::size_t> line_of(ChildProcess& node,
                                          const std::function<bool(const json&)>& match,
                                          std::size_t from = 0) {
  const auto text = node.all_lines();
  std::size_t index = 0;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1, ++index) {
    if (index < from) continue;
    const auto parsed = json::parse(text.substr(start, nl - start), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && match(parsed)) return index;
  }
  return std::nullopt;
}

// Milliseconds between two lines of the nodes' output (their monotonic clock).
inline std::int64_t ms_between(const std::optional<json>& from, const std::optional<json>& to) {
  if (!from || !to) return -1;
  return (*to)["mono_ms"].get<std::int64_t>() - (*from)["mono_ms"].get<std::int64_t>();
}

// A hub of the inviter's with its channel, and the joiner's join by invite link.
struct JoinRun {
  std::string hub, channel;
  std::optional<json> started;  // the joiner's "joining via invite link"
  std::optional<json> joined;   // the joiner's HubJoined
  std::size_t joiner_from = 0;  // the joiner's first line of the join
};

inline JoinRun invite_and_join(LabNode& inviter, LabNode& joiner, std::chrono::milliseconds limit) {
  JoinRun run;
  const auto from = inviter->line_count();
  inviter->send(json{{"cmd", "create_hub"}, {"name", "Garden"}});
  auto hub = inviter->wait_event("hub", 10s, from);
  EXPECT_TRUE(hub) << inviter->all_lines();
  if (!hub) return run;
  run.hub = (*hub)["hub"];
  run.channel = (*hub)["channel"];
  inviter->send(json{{"cmd", "invite"}, {"hub", run.hub}});
  auto invite = inviter->wait_event("invite", 10s, from);
  EXPECT_TRUE(invite) << inviter->all_lines();
  if (!invite) return run;
  run.joiner_from = joiner->line_count();
  joiner->send(json{{"cmd", "join"}, {"link", (*invite)["link"]}});
  run.started = joiner->wait_log("joining via invite link", 10s, run.joiner_from);
  run.joined = joiner->wait_json(
      [&](const json& j) {
        return j.value("event", "") == "HubJoined" && j.value("hub", "") == run.hub;
      },
      limit, run.joiner_from);
  return run;
}

// `from` sends `text` in the channel until `to` shows it (the first sends may find the channel
// not yet known on a joiner); true once shown.
inline bool message_arrives(LabNode& from, LabNode& to, const JoinRun& run, const std::string& text,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto seen_from = to->line_count();
  while (std::chrono::steady_clock::now() < deadline) {
    const auto mark = from->line_count();
    from->send(json{{"cmd", "send"}, {"hub", run.hub}, {"channel", run.channel}, {"text", text}});
    if (from->wait_json([](const json& j) { return j.contains("error"); }, 500ms, mark)) {
      std::this_thread::sleep_for(500ms);
      continue;
    }
    auto shown = to->wait_json(
        [&](const json& j) {
          return j.value("event", "") == "ChannelMessage" && j.value("content", "") == text;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                              std::chrono::steady_clock::now()),
        seen_from);
    return shown.has_value();
  }
  return false;
}

// A file of `size` bytes in `dir`, different in every byte position; its bytes.
inline std::string write_pattern(const std::filesystem::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

// A file `from` shared in the channel, for `to` to save.
struct SharedFile {
  std::string name;
  std::string bytes;
  std::size_t to_mark = 0;
};
inline SharedFile share_file(LabNode& from, LabNode& to, const JoinRun& run,
                             const std::string& name, std::size_t size) {
  const auto path = from.dir.path / name;
  SharedFile out{name, write_pattern(path, size), to->line_count()};
  from->send(
      json{{"cmd", "share"}, {"hub", run.hub}, {"channel", run.channel}, {"path", path.string()}});
  return out;
}

// Whether `to` saves the shared file with the same bytes within `limit`; `downloaded` gets its
// AttachmentDownloaded line.
inline bool file_saved(LabNode& to, const SharedFile& file, std::chrono::milliseconds limit,
                       std::optional<json>* downloaded = nullptr) {
  auto done = to->wait_json(
      [&](const json& j) {
        return j.value("event", "") == "AttachmentDownloaded" && j.value("file", "") == file.name;
      },
      limit, file.to_mark);
  if (downloaded) *downloaded = done;
  if (!done) return false;
  const auto saved = to.dir.path / "downloads" /
                     ((*done)["blob"].get<std::string>().substr(0, 8) + "_" + file.name);
  std::ifstream in(saved, std::ios::binary);
  const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return copy == file.bytes;
}

// Whether a file of `size` bytes that `from` shares in the channel is saved by `to` with the
// same bytes within `limit`.
inline bool file_arrives(LabNode& from, LabNode& to, const JoinRun& run, const std::string& name,
                         std::size_t size, std::chrono::milliseconds limit,
                         std::optional<json>* downloaded = nullptr) {
  return file_saved(to, share_file(from, to, run, name, size), limit, downloaded);
}

}  // namespace vovere::testing

// Ends the test when the network lab or one of its programs is missing here.
#define VOVERE_REQUIRE_PATHS_LAB()                                                       \
  do {                                                                                   \
    const auto why = ::vovere::testing::NetnsLab::unavailable();                         \
    VOVERE_REQUIRE_REAL_PEER(!why, why.value_or(""));                                    \
    VOVERE_REQUIRE_REAL_PEER(::vovere::testing::run_shell("command -v nft") == 0,        \
                             "needs nft (nftables)");                                    \
    VOVERE_REQUIRE_REAL_PEER(::vovere::testing::run_shell("command -v turnserver") == 0, \
                             "needs turnserver (coturn)");                               \
  } while (false)
