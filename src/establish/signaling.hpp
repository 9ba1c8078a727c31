#pragma once
// The invite join through rendezvous signaling: both sides publish their own record on the
// invite's topic and poll it for the other side's; a record of the other side starts a NAT
// punch and, with a pipe configured, a pipe attempt under the invite's pipe token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "establish/failure_log.hpp"
#include "establish/knock_tasks.hpp"
#include "establish/mailbox.hpp"
#include "net/wire/records.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/state.hpp"

namespace vovere::establish {

using namespace supervisor;

struct SignalingTimings {
  std::chrono::milliseconds tick{3000};
  std::chrono::milliseconds slow_tick{10'000};        // the inviter's, after slow_after
  std::chrono::milliseconds slow_after{120'000};
  std::chrono::milliseconds publish_every{15'000};
  std::chrono::milliseconds inviter_schedule{900'000};  // then only on request
  std::chrono::milliseconds rehandle{50'000};
  std::chrono::milliseconds pipe_delay{1000};
  // For one tick after the first publication, until the other side is found, the topic is
  // polled this often: a side that polled before the other published learns of it without
  // waiting a whole tick.
  std::chrono::milliseconds repoll_after{300};
};

// The answer lines of one poll of a topic (look-back in seconds).
using PollTopic = std::function<asio::awaitable<std::expected<std::vector<std::string>, std::string>>(
    std::string server, std::string topic, std::uint64_t since_secs)>;

inline constexpr std::string_view kFoundThem = "Found them. Connecting...";
inline constexpr std::string_view kNobodyAnswered =
    "Nobody answered that invite. Ask them to open VOVERE, then join again.";

struct SignalingRun {
  InviteSignalingPlan plan;
  SignalingTimings timings;
  // The advertised address now, and the own endpoint candidates of an advertised and a bound
  // address.
  std::function<core::SocketAddr()> advertised;
  std::function<std::vector<net::EndpointCandidate>(const core::SocketAddr&, const core::SocketAddr&)> candidates;
  // Takes the shared lock itself.
  std::function<bool(const PeerId&)> is_connected;
  CommandSender commands;
  ChannelSender<NodeEvent> events;
  ChannelSender<EstablishResult> results;
  PublishNote publish;
  PollTopic poll;
  DialPipe dial;
  // Where failed publications are counted for their warnings (shared by a node's runs); none:
  // the run's own, at kPublishFailureInterval.
  std::shared_ptr<FailureLog> publish_failures{};
};

// Runs on a strand (or a single-threaded executor) until the window ends or, on the joiner,
// until a handled peer is connected.
asio::awaitable<void> invite_join_signaling_task(SignalingRun run);

}  // namespace vovere::establish
