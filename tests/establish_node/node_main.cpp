// A headless node for process tests: one supervisor with the program's seams, configured by
// flags, taking commands as JSON lines on standard input and writing node events and log
// records as JSON lines on standard output. See usage() for the flags and commands.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "crypto/random.hpp"
#include "establish/seams.hpp"
#include "events/event_codec.hpp"
#include "net/discovery/rendezvous.hpp"
#include "peer/connection.hpp"
#include "platform/platform.hpp"
#include "startup/wire_discovery.hpp"
#include "startup/wire_relays.hpp"
#include "supervisor/supervisor.hpp"
#include "support/channel_message.hpp"

namespace {

using namespace vovere;
namespace sv = supervisor;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Turns a stream of one-line JSON commands into calls and queued commands on one supervisor, and
// turns what the supervisor reports back into JSON lines. The flags are parsed first and shape the
// configuration and the seams, which must be complete before the supervisor is created. The main
// thread then drives a single io_context, where commands, event forwarding and the supervisor's
// own run all take turns, so the node's state needs no lock. A second thread reads standard input
// and only posts work to that context. Output passes through one mutex-guarded writer, since log
// records may come from other threads.
constexpr const char* kUsage = R"(establish_test_node --data DIR [flags]
  --data DIR                 data folder (created; a new identity on first start)
  --listen ADDR              listen address (default 127.0.0.1:0)
  --advertise ADDR           advertised address (default: none)
  --rendezvous URL           rendezvous (notification) service, http(s)
  --pipe URL                 pipe service, ws(s)
  --stun HOST:PORT[,...]     STUN servers (default: none)
  --direct-paths-blocked     never dial directly
  --lan-port N               LAN beacon port (default 0: LAN discovery off)
  --tick-ms N  --gate-ms N  --member-pass-ms N  --signaling-tick-ms N   shortened timings
  --password TEXT            identity password (default "test node password")
  --volunteer-relay          relay for other nodes
commands (one JSON object per line): {"cmd":"status"} {"cmd":"identity"}
  {"cmd":"learn","events":[HEX...]} {"cmd":"connect","addr":A,"peer":HEX?}
  {"cmd":"reconnect","peer":HEX,"addresses":[A...],"max_attempts":N}
  {"cmd":"knock","peer":HEX} {"cmd":"disconnect","peer":HEX} {"cmd":"create_hub","name":N}
  {"cmd":"invite","hub":HEX} {"cmd":"join","link":L}
  {"cmd":"send","hub":HEX,"channel":HEX,"text":T} {"cmd":"share","hub":HEX,"channel":HEX,"path":P}
  {"cmd":"quit"}
)";

// One writer for every JSON line, events and log records alike.
std::mutex g_out_mutex;
// Every line carries "mono_ms", the monotonic clock in milliseconds (one clock for every
// process on the machine, so that tests can time steps across nodes).
void emit(json line) {
  // The time is taken before the lock, so it marks when the line was made; two threads may
  // therefore print lines slightly out of time order.
  line["mono_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  // An indent of -1 keeps the record on one line, and line breaks inside strings are escaped, so a
  // reader can split on '\n'. The replace handler swaps invalid UTF-8 for a replacement character;
  // the default handler would throw, for instance on a log text holding raw bytes.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is block buffered when it is a pipe, so without this flush a waiting test
  // would not see the line in time.
  std::fflush(stdout);
}

// Log records as {"log": text, "target": name, "level": level}.
class JsonLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // The base class calls this with its own mutex held, and emit then takes g_out_mutex. That order
  // cannot deadlock as long as emit itself never logs.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload and the logger name are views with a length and need not end in a null
    // character, hence the copies by pointer and size.
    emit(json{{"log", std::string(msg.payload.data(), msg.payload.size())},
              {"target", std::string(msg.logger_name.data(), msg.logger_name.size())},
              {"level", std::string(spdlog::level::to_string_view(msg.level).data(),
                                    spdlog::level::to_string_view(msg.level).size())}});
  }
  // Nothing is held back here, because emit flushes after each line.
  void flush_() override {}
};

// The result of parsing, with the defaults in place. An optional left empty means that the flag
// was not given, and main then leaves the matching setting untouched. Port 0 in listen lets the
// system choose a port, which the status line reports.
struct Flags {
  std::string data;
  core::SocketAddr listen = core::SocketAddr::v4({127, 0, 0, 1}, 0);
  std::optional<core::SocketAddr> advertise;
  std::optional<std::string> rendezvous;
  std::optional<std::string> pipe;
  std::vector<std::string> stun;
  bool direct_paths_blocked = false;
  bool volunteer_relay = false;
  std::uint16_t lan_port = 0;
  std::optional<long> tick_ms, gate_ms, member_pass_ms, signaling_tick_ms;
  std::string password = "test node password";
};

// Walks the arguments once, and returns nothing with the reason in error at the first bad one.
// When a flag is repeated the last value wins, except for --stun, whose servers add up.
std::optional<Flags> parse_flags(int argc, char** argv, std::string& error) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // The two switches are handled before the value check because they take no value; otherwise a
    // switch at the end of the line would be refused as incomplete.
    if (flag == "--direct-paths-blocked") {
      flags.direct_paths_blocked = true;
      continue;
    }
    if (flag == "--volunteer-relay") {
      flags.volunteer_relay = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = "missing value for " + flag;
      return std::nullopt;
    }
    // This moves the loop index on to the value, so the next round starts at the following flag.
    const std::string value = argv[++i];
    auto number = [&](std::optional<long>& out) {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // The whole text must be a number of zero or more: "250" passes, while "250ms" stops at 'm',
      // an empty text has no digits, and "-1" is negative, so these three are refused. The target
      // is written only on success.
      if (end == value.c_str() || *end != '\0' || n < 0) return false;
      out = n;
      return true;
    };
    // Generic in its target because listen is a plain address while advertise is an optional one.
    auto address = [&](auto& out) {
      auto parsed = core::SocketAddr::parse(value);
      if (!parsed) return false;
      out = *parsed;
      return true;
    };
    bool ok = true;
    if (flag == "--data") {
      flags.data = value;
    } else if (flag == "--listen") {
      ok = address(flags.listen);
    } else if (flag == "--advertise") {
      ok = address(flags.advertise);
    } else if (flag == "--rendezvous") {
      std::string url = value;
      while (!url.empty() && url.back() == '/') url.pop_back();
      flags.rendezvous = url;
    } else if (flag == "--pipe") {
      flags.pipe = value;
    } else if (flag == "--stun") {
      // Splits at commas and skips empty parts. For "a:1,,b:2" the commas are at 3 and 4, so "a:1"
      // is kept, the empty part at 4 is skipped, and "b:2" runs to the end at 8; start then
      // becomes 9 and the loop ends.
      for (std::size_t start = 0; start <= value.size();) {
        const auto comma = std::min(value.find(',', start), value.size());
        if (comma > start) flags.stun.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (flag == "--lan-port") {
      std::optional<long> n;
      // The upper bound is checked before the cast to 16 bits, which would turn 65536 into 0, the
      // value that means LAN discovery is off.
      ok = number(n) && *n <= 65535;
      if (ok) flags.lan_port = static_cast<std::uint16_t>(*n);
    } else if (flag == "--tick-ms") {
      ok = number(flags.tick_ms);
    } else if (flag == "--gate-ms") {
      ok = number(flags.gate_ms);
    } else if (flag == "--member-pass-ms") {
      ok = number(flags.member_pass_ms);
    } else if (flag == "--signaling-tick-ms") {
      ok = number(flags.signaling_tick_ms);
    } else if (flag == "--password") {
      flags.password = value;
    } else {
      error = "unknown flag " + flag;
      return std::nullopt;
    }
    if (!ok) {
      error = "bad value for " + flag + ": " + value;
      return std::nullopt;
    }
  }
  // Checked after the loop so that --data may stand anywhere, and so that an empty value counts as
  // missing too.
  if (flags.data.empty()) {
    error = "--data is required";
    return std::nullopt;
  }
  return flags;
}

// The node reaches only the services named by its flags: any other server is refused, so a
// test node never looks up the built-in service names.
establish::EstablishEdges guarded_edges(const Flags& flags) {
  establish::EstablishEdges edges;
  // Shared by the copies of permitted in the four edges, so the list outlives both this function
  // and the flags. Without --rendezvous it stays empty and each signaling call is refused; the
  // pipe URL is not added to it.
  auto allowed = std::make_shared<std::vector<std::string>>();
  if (flags.rendezvous) allowed->push_back(*flags.rendezvous);
  auto permitted = [allowed](const std::string& server) {
    for (const auto& a : *allowed)
      if (server == a) return true;
    return false;
  };
  const std::string refused = "test node: server not configured";
  // The strings are taken by value because the coroutine frame then owns them across suspension;
  // references could dangle by the time the request runs. The refusal is an ordinary error result,
  // so callers see it as a failed request and no network call is made.
  edges.publish = [permitted, refused](
                      std::string server, std::string topic,
                      std::string body) -> asio::awaitable<std::expected<void, std::string>> {
    if (!permitted(server)) co_return std::unexpected(refused);
    co_return co_await net::discovery::signaling_publish(std::move(server), std::move(topic),
                                                         std::move(body));
  };
  edges.fetch_notes = [permitted, refused](std::string server, std::string topic)
      -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    if (!permitted(server)) co_return std::unexpected(refused);
    co_return co_await net::discovery::signaling_notes(std::move(server), std::move(topic));
  };
  edges.poll = [permitted, refused](std::string server, std::string topic, std::uint64_t since)
      -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    if (!permitted(server)) co_return std::unexpected(refused);
    co_return co_await net::discovery::signaling_poll(std::move(server), std::move(topic), since);
  };
  edges.follow = [permitted, refused](std::string server, std::string topic)
      -> asio::awaitable<std::expected<establish::FollowLines, std::string>> {
    if (!permitted(server)) co_return std::unexpected(refused);
    auto follow = co_await net::discovery::signaling_follow(std::move(server), std::move(topic), 60,
                                                            std::chrono::seconds(100));
    if (!follow) co_return std::unexpected(std::move(follow.error()));
    // The stream moves into shared ownership so that the returned callable keeps it alive after
    // this coroutine has ended, for as long as a copy of the callable exists.
    auto stream = std::make_shared<net::discovery::SignalingFollow>(std::move(*follow));
    co_return establish::FollowLines([stream] { return stream->next(); });
  };
  if (flags.signaling_tick_ms) {
    // Both rates get the same value, so signaling does not fall back to a slower pace during a
    // test: with 1000, each of the two ticks is one second.
    edges.signaling.tick = std::chrono::milliseconds(*flags.signaling_tick_ms);
    edges.signaling.slow_tick = std::chrono::milliseconds(*flags.signaling_tick_ms);
  }
  return edges;
}

// A missing or non-string "peer" gives nothing. The caller decides what that means: connect goes
// on without an id, while reconnect, knock and disconnect answer with an error. The id is 32
// bytes, so 64 hex digits.
std::optional<core::PeerId> peer_of(const json& command) {
  if (!command.contains("peer") || !command["peer"].is_string()) return std::nullopt;
  return core::array_from_hex<32>(command["peer"].get<std::string>());
}

// Lenient by design of the checks: entries that are not strings or do not parse are dropped, and a
// missing list gives an empty one, so a reconnect can be asked for with no addresses at all.
std::vector<core::SocketAddr> addresses_of(const json& command) {
  std::vector<core::SocketAddr> out;
  if (!command.contains("addresses") || !command["addresses"].is_array()) return out;
  for (const auto& a : command["addresses"])
    if (a.is_string())
      if (auto parsed = core::SocketAddr::parse(a.get<std::string>())) out.push_back(*parsed);
  return out;
}

// Each event gets at least its name, so a test can wait for events that have no branch here; a
// branch only adds fields. Ids are written as hex, the form the commands accept, so a test can
// copy them from an event into its next command.
json event_json(const sv::NodeEvent& event) {
  json line{{"event", std::string(event.name())}};
  if (const auto* e = event.get_if<sv::NodeEvent::PeerConnected>()) {
    line["peer"] = core::to_hex(e->peer);
    line["label"] = e->label;
  } else if (const auto* e = event.get_if<sv::NodeEvent::PeerDisconnected>()) {
    line["peer"] = core::to_hex(e->peer);
  } else if (const auto* e = event.get_if<sv::NodeEvent::StatusText>()) {
    line["text"] = e->text;
  } else if (const auto* e = event.get_if<sv::NodeEvent::HubJoined>()) {
    line["hub"] = core::to_hex(e->hub);
  } else if (const auto* e = event.get_if<sv::NodeEvent::HubJoinRejected>()) {
    line["reason"] = e->reason;
  } else if (const auto* e = event.get_if<sv::NodeEvent::AdvertisedAddressChanged>()) {
    line["address"] = e->address.to_string();
  } else if (const auto* e = event.get_if<sv::NodeEvent::ChannelMessage>()) {
    line["hub"] = core::to_hex(e->hub);
    line["channel"] = core::to_hex(e->channel);
    line["content"] = e->content;
  } else if (const auto* e = event.get_if<sv::NodeEvent::NatPunchNeeded>()) {
    line["addr"] = e->addr.to_string();
  } else if (const auto* e = event.get_if<sv::NodeEvent::AttachmentDownloaded>()) {
    line["blob"] = e->blob_id;
    line["file"] = e->file_name;
  }
  return line;
}

// Holds what the command handlers share. The supervisor pointer is null until main has constructed
// one, and post, status, invite and handle need it set. The finished flag is a plain bool because
// it is read and written only on the thread that runs the io_context; the reader thread reaches
// the node only through posted handlers.
struct Node {
  asio::io_context& io;
  sv::WatchSender<bool> shutdown{false};
  std::unique_ptr<sv::Supervisor> supervisor;
  bool finished = false;
  // LAN discovery runs only on a configured port (port 0 keeps the node off the LAN).
  bool lan_port_set = false;

  explicit Node(asio::io_context& context) : io(context) {}

  // Queues without waiting. Success prints nothing, because the outcome shows up later as node
  // events; a command that could not be queued gives an error line, so a test does not have to
  // wait for its timeout to learn of it.
  void post(sv::SupervisorCommand command) {
    const auto result = supervisor->command_sender().try_post(std::move(command));
    if (result != sv::PostResult::Posted) emit(json{{"error", "command not queued"}});
  }

  json status() {
    json peers = json::array();
    std::size_t links = 0;
    // The peer list and the link count are copied out in one visit to the shared state, so they
    // belong together, and the JSON is built from the copies afterwards.
    supervisor->shared()->with([&](sv::SupervisorShared& s) {
      for (const auto& [peer, entry] : s.connections) peers.push_back(core::to_hex(peer));
      links = s.direct.link_sessions.size();
    });
    // The addresses are those the supervisor reports, so a port given as 0 on the command line
    // appears here as the real one. Main reuses this record for the first line, with the event
    // name changed to "ready".
    return json{{"event", "status"},
                {"id", core::to_hex(supervisor->local_id())},
                {"tcp", supervisor->bind_addr().to_string()},
                {"quic", supervisor->quic_addr().to_string()},
                {"advertised", supervisor->advertised_addr().to_string()},
                {"lan", lan_port_set && supervisor->lan_discovery()},
                {"connections", peers},
                {"links", links}};
  }

  // A fresh invite of the hub for one hour: its link is printed and the inviter's signaling
  // starts with it.
  void invite(const json& command) {
    // The type test comes before get, which would throw on a value that is not a string; a bad hub
    // thus ends in an error line.
    auto hub = command.contains("hub") && command["hub"].is_string()
                   ? core::array_from_hex<32>(command["hub"].get<std::string>())
                   : std::nullopt;
    if (!hub) {
      emit(json{{"error", "invite needs hub"}});
      return;
    }
    app::InviteId invite{};
    crypto::random_bytes(invite);
    // Milliseconds on the supervisor's own clock. The same number goes into the hub's invite and
    // into the signaling plan, so the two expire together.
    const std::uint64_t expiry = supervisor->settings().clock() + 3'600'000;
    auto made = supervisor->node()->create_invite(*hub, invite, std::nullopt, expiry);
    if (!made) {
      emit(json{{"error", "invite: " + made.error()}});
      return;
    }
    auto token = supervisor->node()->invite_token(*hub, invite);
    if (!token) {
      emit(json{{"error", "invite: " + token.error()}});
      return;
    }
    // Runs once the invite exists and its token could be read, and before the link goes out, so
    // the events behind a printed link have been handed to storage.
    supervisor->node()->persist_pending_events();
    sv::InviteSignalingPlan plan;
    plan.inviter = true;
    plan.role = "inviter";
    plan.local_id = supervisor->local_id();
    plan.hub = *hub;
    plan.token = *token;
    plan.expiry_ms = expiry;
    // Encoding goes through the installed seam rather than a direct call, so the link has the form
    // that the join command decodes through the same set of arms.
    auto link = supervisor->seams().arms.encode_invite_link(*supervisor, plan);
    if (!link) {
      emit(json{{"error", "invite: no link"}});
      return;
    }
    // Signaling is queued before the link is printed, so by the time a test can pass the link to a
    // joiner, the inviter's command is already in line.
    post(sv::command::StartInviteSignaling{*token, *link, *hub, true});
    emit(json{{"event", "invite"}, {"link", *link}});
  }

  // Runs on the io_context.
  void handle(const std::string& text) {
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw that would
    // escape from the io_context and end the process.
    json command = json::parse(text, nullptr, false);
    // The order of the tests matters: contains and the key lookup are meaningful only on an
    // object, and the lookup comes last so that it never adds a missing "cmd".
    if (command.is_discarded() || !command.is_object() || !command.contains("cmd") ||
        !command["cmd"].is_string()) {
      emit(json{{"error", "not a command"}, {"line", text}});
      return;
    }
    const auto name = command["cmd"].get<std::string>();
    if (name == "status") {
      emit(status());
    } else if (name == "identity") {
      // Each event is encoded and written as hex. The resulting array is just what "learn" takes,
      // so a test can introduce one node to another by copying "events" across.
      json events = json::array();
      for (const auto& event : supervisor->node()->identity_events()) {
        core::Bytes bytes;
        events::encode_signed_event(event, bytes);
        events.push_back(core::to_hex(bytes));
      }
      emit(json{
          {"event", "identity"}, {"id", core::to_hex(supervisor->local_id())}, {"events", events}});
    } else if (name == "learn") {
      // Counts only the events that the node accepted. Entries that are not strings, not hex or
      // not decodable are skipped, so of five entries with two bad ones the count is at most 3.
      std::size_t learnt = 0;
      if (command.contains("events") && command["events"].is_array()) {
        for (const auto& hex : command["events"]) {
          if (!hex.is_string()) continue;
          auto bytes = core::from_hex(hex.get<std::string>());
          if (!bytes) continue;
          core::Cursor cursor(*bytes);
          auto event = events::decode_signed_event(cursor);
          // The decode result is tested first, so the event is moved out only when there is one.
          if (event && supervisor->node()->receive_identity_event(std::move(*event))) ++learnt;
        }
      }
      // Called once after the loop, so a batch of events needs a single save.
      supervisor->node()->persist_identity_events();
      emit(json{{"event", "learnt"}, {"count", learnt}});
    } else if (name == "connect") {
      auto addr = command.contains("addr") && command["addr"].is_string()
                      ? core::SocketAddr::parse(command["addr"].get<std::string>())
                      : std::nullopt;
      if (!addr) {
        emit(json{{"error", "connect needs addr"}});
        return;
      }
      // The peer id is optional here: without one, the command carries only the address to dial.
      post(sv::command::ConnectToAddress{*addr, peer_of(command), 0});
    } else if (name == "reconnect" || name == "knock" || name == "disconnect") {
      auto peer = peer_of(command);
      if (!peer) {
        emit(json{{"error", name + " needs peer"}});
        return;
      }
      if (name == "reconnect") {
        // One attempt unless the test asks for more, so a failing reconnect shows its result soon.
        const std::uint32_t max_attempts = command.value("max_attempts", 1u);
        post(sv::command::ReconnectHubMember{addresses_of(command), *peer, 0, max_attempts});
      } else if (name == "knock") {
        post(sv::command::Knock{*peer});
      } else {
        post(sv::command::DisconnectPeer{*peer});
      }
    } else if (name == "create_hub") {
      auto hub = supervisor->node()->create_hub(command.value("name", std::string("Test hub")));
      if (!hub) {
        emit(json{{"error", "create_hub: " + hub.error()}});
        return;
      }
      // A failed channel does not undo the hub: the line is still printed, just without "channel",
      // so a test that needs the channel must check for that field.
      auto channel =
          supervisor->node()->create_channel(*hub, "general", hub_rules::ChannelType::Text);
      // After both calls, so the events of the hub and of its channel are saved together.
      supervisor->node()->persist_pending_events();
      json line{{"event", "hub"}, {"hub", core::to_hex(*hub)}};
      if (channel) line["channel"] = core::to_hex(channel->first);
      emit(line);
    } else if (name == "invite") {
      invite(command);
    } else if (name == "join") {
      if (!command.contains("link") || !command["link"].is_string()) {
        emit(json{{"error", "join needs link"}});
        return;
      }
      // As the window does when a join begins: the join, and the joiner's signaling.
      const auto link = command["link"].get<std::string>();
      // Decoded here for the token and the hub id, which the signaling command needs; the join
      // command further down gets the undecoded link.
      auto decoded = supervisor->seams().arms.decode_invite_link(link);
      if (!decoded) {
        emit(json{{"error", "join: " + decoded.error()}});
        return;
      }
      // Token bytes 32 to 63 are the hub's secret.
      if (decoded->token.size() >= 64) {
        core::Id32 secret{};
        std::copy_n(decoded->token.begin() + 32, 32, secret.begin());
        // A failure here is reported but does not stop the join, so an error line may be followed
        // by a successful HubJoined.
        if (auto recorded = supervisor->node()->record_invite_redemption(decoded->hub, secret);
            !recorded)
          emit(json{{"error", "join: " + recorded.error()}});
      }
      post(sv::command::JoinViaInviteLink{link});
      // The counterpart of the inviter's command: no link to publish and false in the last place,
      // where the inviter passes its link and true.
      post(sv::command::StartInviteSignaling{decoded->token, std::nullopt, decoded->hub, false});
    } else if (name == "send" || name == "share") {
      // Gives nothing for a missing or non-string key, so the two ids can be checked together
      // below.
      auto id = [&](const char* key) {
        return command.contains(key) && command[key].is_string()
                   ? core::array_from_hex<32>(command[key].get<std::string>())
                   : std::nullopt;
      };
      const auto hub = id("hub");
      const auto channel = id("channel");
      if (!hub || !channel) {
        emit(json{{"error", name + " needs hub and channel"}});
        return;
      }
      if (name == "share") {
        // Only the path is passed on; the file is not opened here, and a missing "path" becomes an
        // empty one.
        post(sv::command::SendAttachment{command.value("path", std::string()), *hub, *channel});
        return;
      }
      // A fresh random id for each send, so the same text sent twice makes two separate messages.
      core::Id32 message_id{};
      crypto::random_bytes(message_id);
      const auto text = command.value("text", std::string());
      // The byte view points into text, which stays alive until the end of the function. Sealing
      // happens here, so the queued command already carries the sealed message.
      auto sealed = supervisor->node()->seal_channel_message(
          *hub, *channel, message_id,
          core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!sealed) {
        emit(json{{"error", "send: " + sealed.error()}});
        return;
      }
      post(sv::command::SendChannelMessage{testing::channel_message_of(*sealed)});
    } else if (name == "quit") {
      // Only raises the shutdown signal. The node stops when the supervisor's run has ended and
      // set finished, so commands queued in between are still handled.
      shutdown.send(true);
    } else {
      emit(json{{"error", "unknown command"}, {"cmd", name}});
    }
  }
};

// The receiver is taken by value, so the coroutine frame owns it after the detached spawn. The
// loop ends when receive yields nothing.
asio::awaitable<void> forward_events(sv::ChannelReceiver<sv::NodeEvent> events) {
  while (auto event = co_await events.receive()) emit(event_json(*event));
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto parsed = parse_flags(argc, argv, error);
  if (!parsed) {
    // Usage goes to standard error, so standard output carries JSON lines only. Exit code 2 marks
    // bad flags, 1 a failed construction.
    std::fprintf(stderr, "%s\n%s", error.c_str(), kUsage);
    return 2;
  }
  const Flags flags = std::move(*parsed);
  // The sink is in place before logging is initialised, so log records do not reach standard
  // output in another format.
  log::set_sinks({std::make_shared<JsonLineSink>()});
  (void)log::init_from_env_or_info();
  // As the program does: a flood of links must not run the node out of descriptors.
  (void)platform::raise_open_file_limit();

  // Declared before the node, which keeps a reference to it.
  asio::io_context io;
  Node node(io);
  node.lan_port_set = flags.lan_port != 0;

  sv::SupervisorConfig config;
  config.data_dir = flags.data;
  config.identity_password = flags.password;
  config.listen_addr = flags.listen;
  config.advertise_addr = flags.advertise;
  config.shutdown = node.shutdown.subscribe(io.get_executor());
  config.settings.lan_port = flags.lan_port;
  // Stands in for the process environment: one variable is answered, and only with
  // --volunteer-relay, while other names read as unset. Settings of the machine that are looked up
  // through this function therefore cannot change a test.
  config.settings.env = [volunteer = flags.volunteer_relay](std::string_view name) {
    if (volunteer && name == "VOVERE_VOLUNTEER_RELAY") return std::optional<std::string>("1");
    return std::optional<std::string>();
  };
  if (flags.tick_ms) config.settings.tick = std::chrono::milliseconds(*flags.tick_ms);
  if (flags.gate_ms) config.settings.gate = std::chrono::milliseconds(*flags.gate_ms);
  if (flags.member_pass_ms)
    config.settings.member_pass = std::chrono::milliseconds(*flags.member_pass_ms);

  sv::SupervisorSeams seams;
  seams.handle_connection = peer::make_connection_handler();
  startup::install_relay_seams(seams);
  startup::DiscoverySettings discovery;
  discovery.public_address.stun_servers = flags.stun;
  // With the echo services gone, the STUN servers from the flags are what remains configured for
  // finding the public address.
  discovery.public_address.echo_services.clear();
  discovery.public_address.stun_timeout = 1000ms;
  // No gateway search: a test network has none.
  discovery.upnp_search = [](const net::discovery::UpnpSettings&)
      -> asio::awaitable<std::expected<std::shared_ptr<net::discovery::UpnpGateway>,
                                       net::discovery::UpnpSearchError>> {
    co_return std::unexpected(net::discovery::UpnpSearchError{});
  };
  startup::install_discovery_seams(seams, io.get_executor(), std::move(discovery));
  (void)establish::install_establish_seams(seams, guarded_edges(flags));

  // Three states: empty while construction is under way, an error when it failed, and a supervisor
  // when it succeeded.
  std::optional<std::expected<std::unique_ptr<sv::Supervisor>, std::string>> created;
  asio::co_spawn(
      io, sv::Supervisor::create(io.get_executor(), std::move(config), std::move(seams)),
      [&](std::exception_ptr e, std::expected<std::unique_ptr<sv::Supervisor>, std::string> made) {
        // An exception is folded into the error state, so the check below handles both kinds of
        // failure.
        if (e) made = std::unexpected(std::string("construction threw"));
        created = std::move(made);
      });
  // Runs handlers one at a time just until construction is done. A result of 0 means that the
  // context has no work left, which ends the loop instead of spinning.
  while (!created && io.run_one() > 0) {
  }
  if (!created || !*created) {
    emit(json{{"event", "failed"},
              {"error", created ? created->error() : std::string("not constructed")}});
    return 1;
  }
  node.supervisor = std::move(**created);
  // The receiver is taken before run is spawned, so events from the supervisor's first steps have
  // somewhere to go.
  auto events = node.supervisor->event_receiver();
  asio::co_spawn(io, forward_events(std::move(*events)), asio::detached);

  if (flags.rendezvous || flags.pipe) {
    storage::AppPreferences preferences;
    // The default endpoints are dropped, so the saved list holds just the services named by the
    // flags. The command waits in the queue until the supervisor runs.
    preferences.relay_endpoints.clear();
    if (flags.rendezvous)
      preferences.relay_endpoints.push_back({*flags.rendezvous,
                                             storage::RelayEndpointKind::DirectoryHttps,
                                             "test rendezvous", true, 10});
    if (flags.pipe)
      preferences.relay_endpoints.push_back(
          {*flags.pipe, storage::RelayEndpointKind::RelayTcp, "test pipe", true, 10});
    node.post(sv::command::SaveAppPreferences{std::move(preferences)});
  }
  node.supervisor->set_direct_paths_blocked(flags.direct_paths_blocked);

  // The handler ignores the exception but sets finished in either case, so a run that throws also
  // ends the main loop.
  asio::co_spawn(io, node.supervisor->run(), [&](std::exception_ptr) { node.finished = true; });
  {
    // Printed before the context runs again, so a test has the node's id and ports before it sends
    // a first command.
    auto ready = node.status();
    ready["event"] = "ready";
    emit(ready);
  }

  // Standard input on its own thread; each line is handled on the io_context. The end of
  // input stops the node.
  auto work = asio::make_work_guard(io);
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // The line is captured by value, because the next getline overwrites the variable while the
      // handler may still be waiting.
      asio::post(io, [&node, line] {
        // Lines that arrive after the supervisor's run has ended are dropped.
        if (!node.finished) node.handle(line);
      });
    }
    asio::post(io, [&node] { node.shutdown.send(true); });
  });
  reader.detach();
  // The work guard makes run_one block while the node is idle; without it the loop could end as
  // soon as no handler was pending.
  while (!node.finished && io.run_one() > 0) {
  }
  // Destroyed before the last line is printed, so "stopped" tells a test that the supervisor has
  // been torn down.
  node.supervisor.reset();
  emit(json{{"event", "stopped"}});
  std::fflush(stdout);
  // The reader thread may still block on standard input.
  std::_Exit(0);
}
