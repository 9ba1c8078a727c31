// Attachments and joins between real nodes in network namespaces that reach each other only
// through a relay: A and B each linked to R over its own segment, and a pair behind two
// symmetric NATs with R on the public segment between them and no pipe configured.
#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "relay_netns_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/real_peer.hpp"

namespace vovere::relays::netns_test {
namespace {

constexpr std::size_t kAttachmentBytes = 20u << 20;

// A shares a file in the hub's channel; B downloads it (over whatever carries A's offer) and
// saves the same bytes.
void attachment_reaches(std::vector<NetNode*> all, NetNode& a, NetNode& b,
                        const supervisor::HubId& hub, const supervisor::ChannelId& channel) {
  const auto file = a.dir.path / "field-notes.bin";
  const auto bytes = write_pattern_file(file, kAttachmentBytes);
  a.post(SupervisorCommand::SendAttachment{file.string(), hub, channel});
  std::optional<NodeEvent::AttachmentDownloaded> done;
  ASSERT_TRUE(pump(
      all,
      [&] {
        b.drain([&](NodeEvent& e) {
          if (const auto* d = e.get_if<NodeEvent::AttachmentDownloaded>()) done = *d;
        });
        return done.has_value();
      },
      90s));
  EXPECT_EQ(done->size, bytes.size());
  EXPECT_EQ(done->hub, std::optional<supervisor::HubId>(hub));
  EXPECT_EQ(done->file_name, "field-notes.bin");
  EXPECT_TRUE(read_file(download_path(b, *done)) == bytes) << "saved bytes differ";
}

void attachment_over_the_relay() {
  RelayTriangle t;
  ASSERT_TRUE(t.build());
  attachment_reaches(t.all, *t.a, *t.b, t.hub.hub, t.hub.channel);
  // One circuit carried it all; the relay closed nothing and marked nobody.
  EXPECT_EQ(t.circuits_at_relay(), 1u);
  EXPECT_EQ(t.abusive_at_relay(), 0u);
  EXPECT_FALSE(t.a->linked_to(*t.b));
}

TEST(RelayNetnsAttachment, A20MiBAttachmentCrossesTheRelay) {
  VOVERE_REQUIRE_NETNS();
  run_on_worker(attachment_over_the_relay);
}

// The node behind a router on `lan` whose WAN side is on the public bridge: the router maps
// every destination to a new port and drops what it did not ask for.
void add_symmetric_router(vovere::testing::NetnsLab& lab, const std::string& router,
                          const std::string& host, const std::string& public_ns,
                          const std::string& bridge, const std::string& role,
                          const std::string& lan_net, const std::string& wan_addr) {
  const auto lan_r = lab.name(role + "l");
  const auto lan_h = lab.name(role + "h");
  const auto wan = lab.name(role + "w");
  const auto wan_peer = lab.name(role + "p");
  lab.add_veth(lan_h, host, lan_r, router);
  lab.add_veth(wan, router, wan_peer, public_ns);
  lab.run_must(public_ns, "ip link set " + wan_peer + " master " + bridge);
  lab.run_must(router, "ip addr add " + lan_net + ".1/24 dev " + lan_r);
  lab.run_must(router, "ip addr add " + wan_addr + "/24 dev " + wan);
  lab.run_must(router, "sysctl -qw net.ipv4.ip_forward=1");
  lab.run_must(host, "ip addr add " + lan_net + ".2/24 dev " + lan_h);
  lab.run_must(host, "ip route add default via " + lan_net + ".1");
  lab.nft(router,
          "table ip nat {\n"
          "  chain post { type nat hook postrouting priority 100; policy accept;\n"
          "    oifname \"" +
              wan +
              "\" masquerade random,fully-random\n  }\n"
              "}\n"
              "table inet fw {\n"
              "  chain input { type filter hook input priority 0; policy accept;\n"
              "    iifname \"" +
              wan +
              "\" ct state new drop\n  }\n"
              "  chain forward { type filter hook forward priority 0; policy accept;\n"
              "    iifname \"" +
              wan +
              "\" ct state new drop\n  }\n"
              "}");
}

void join_chat_and_attachment_behind_symmetric_nats() {
  vovere::testing::NetnsLab lab;
  const auto ns_pub = lab.add_namespace("pub");
  const auto bridge = lab.add_bridge("br", ns_pub);
  const auto ns_na = lab.add_namespace("na");
  const auto ns_nb = lab.add_namespace("nb");
  const auto ns_a = lab.add_namespace("a");
  const auto ns_b = lab.add_namespace("b");
  const auto ns_r = lab.add_namespace("r");
  add_symmetric_router(lab, ns_na, ns_a, ns_pub, bridge, "a", "10.93.1", "198.18.7.11");
  add_symmetric_router(lab, ns_nb, ns_b, ns_pub, bridge, "b", "10.93.2", "198.18.7.12");
  lab.add_veth(lab.name("rr"), ns_r, lab.name("rp"), ns_pub);
  lab.run_must(ns_pub, "ip link set " + lab.name("rp") + " master " + bridge);
  lab.run_must(ns_r, "ip addr add 198.18.7.1/24 dev " + lab.name("rr"));

  const auto relay_at = core::SocketAddr::v4({198, 18, 7, 1}, 0);
  NetNode r(ns_r, relay_at, {.volunteer = true});
  NetNode a(ns_a, core::SocketAddr::v4({10, 93, 1, 2}, 0), {.real_dials = true});
  NetNode b(ns_b, core::SocketAddr::v4({10, 93, 2, 2}, 0), {.real_dials = true});
  ASSERT_TRUE(r.node.supervisor && a.node.supervisor && b.node.supervisor);
  const std::vector<NetNode*> all = {&a, &r, &b};
  auto relay_reach = relay_at;
  relay_reach.port = r.listen().port;
  dial(all, a, r, relay_reach);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  dial(all, b, r, relay_reach);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // A's hub and an invite to it with its bootstrap key; B holds nothing of it yet.
  const auto hub = *a.app().create_hub("Harbour");
  const auto channel = a.app().create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
  const auto invite = filled(0x21);
  ASSERT_TRUE(a.app().create_invite(hub, invite, std::nullopt, std::nullopt));
  const auto now = a.node.supervisor->settings().clock();
  storage::InviteKey key;
  key.secret_key = crypto::random_array<32>();
  key.public_key = crypto::x25519_public_key(key.secret_key);
  key.created_at = now;
  key.expires_at = now + 3'600'000;
  ASSERT_TRUE(a.app().store_invite_key(invite, key));
  auto token = a.app().invite_token(hub, invite);
  ASSERT_TRUE(token);
  ASSERT_EQ(token->size(), 96u);
  ASSERT_FALSE(b.app().hub_exists(hub));

  // B takes the hub secret from the token, as the join step of the interface does, and joins
  // with A's LAN address, which it cannot reach: the join goes through R.
  core::Id32 secret{};
  std::copy_n(token->begin() + 32, 32, secret.begin());
  ASSERT_TRUE(b.app().set_hub_secret(hub, secret));
  std::optional<vovere::testing::LogCapture> supervisor_log;
  supervisor_log.emplace("vovere::supervisor");
  b.post(SupervisorCommand::JoinHub{{a.reach()}, *token, a.reach(), hub, a.id()});
  std::optional<NodeEvent::HubJoined> joined;
  std::optional<NodeEvent::HubJoinRejected> rejected;
  ASSERT_TRUE(pump(
      all,
      [&] {
        b.drain([&](NodeEvent& e) {
          if (const auto* j = e.get_if<NodeEvent::HubJoined>()) joined = *j;
          if (const auto* j = e.get_if<NodeEvent::HubJoinRejected>()) rejected = *j;
        });
        return joined || rejected;
      },
      60s));
  ASSERT_FALSE(rejected) << rejected->reason;
  EXPECT_EQ(joined->hub, hub);
  ASSERT_TRUE(pump(
      all,
      [&] {
        return b.app().is_active_member(hub, b.id()) && b.app().channel_summary(hub, channel);
      },
      30s))
      << "B's copy of the hub did not arrive";
  EXPECT_TRUE(a.app().is_active_member(hub, b.id()));
  EXPECT_FALSE(a.linked_to(b)) << "no direct path exists";
  EXPECT_EQ(r.shared([](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);

  // A channel message each way, through the program's send command.
  struct Way {
    NetNode* from;
    NetNode* to;
    std::uint8_t id_byte;
    const char* text;
  };
  for (const auto& w :
       {Way{&a, &b, 0x61, "welcome aboard"}, Way{&b, &a, 0x62, "glad to be here"}}) {
    SCOPED_TRACE(w.text);
    w.from->post(SupervisorCommand::SendChannelMessage{
        channel_message(w.from->app(), hub, channel, w.id_byte, w.text)});
    std::optional<NodeEvent::ChannelMessage> got;
    ASSERT_TRUE(pump(all, [&] {
      w.to->drain([&](NodeEvent& e) {
        if (const auto* m = e.get_if<NodeEvent::ChannelMessage>()) got = *m;
      });
      return got.has_value();
    }));
    EXPECT_EQ(got->content, w.text);
    EXPECT_EQ(got->hub, hub);
  }

  // A burst: every message arrives, and passing them on at B costs B no standing at R.
  constexpr int kBurst = 10;
  for (int i = 0; i < kBurst; ++i)
    a.post(SupervisorCommand::SendChannelMessage{
        channel_message(a.app(), hub, channel, static_cast<std::uint8_t>(0x70 + i), "burst")});
  int bursts = 0;
  ASSERT_TRUE(pump(all,
                   [&] {
                     b.drain([&](NodeEvent& e) {
                       if (const auto* m = e.get_if<NodeEvent::ChannelMessage>();
                           m && m->content == "burst")
                         ++bursts;
                     });
                     return bursts == kBurst;
                   }))
      << bursts << " of " << kBurst;
  EXPECT_EQ(r.shared([&](SupervisorShared& s) {
    return s.admission.relay.abusive_count(r.node.supervisor->settings().clock());
  }),
            0u);
  // Neither end asked R for a route to itself while it passed messages on.
  for (const auto& line : supervisor_log->lines())
    EXPECT_EQ(line.find("requester and target are identical"), std::string::npos) << line;
  supervisor_log.reset();

  attachment_reaches(all, a, b, hub, channel);
  EXPECT_FALSE(a.linked_to(b));
  EXPECT_EQ(r.shared([](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);
}

TEST(RelayNetnsAttachment, BehindSymmetricNatsTheJoinChatAndAnAttachmentGoThroughTheRelay) {
  VOVERE_REQUIRE_NETNS();
  VOVERE_REQUIRE_REAL_PEER(vovere::testing::run_shell("command -v nft") == 0,
                           "needs nft (nftables)");
  run_on_worker(join_chat_and_attachment_behind_symmetric_nats);
}

}  // namespace
}  // namespace vovere::relays::netns_test
