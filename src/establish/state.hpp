#pragma once
// What the establishment seams keep between calls, and the network edges they reach through
// (injectable, so that tests can run several nodes in one process).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "establish/cascade.hpp"
#include "establish/failure_log.hpp"
#include "establish/knock.hpp"
#include "establish/knock_tasks.hpp"
#include "establish/lan.hpp"
#include "establish/mailbox.hpp"
#include "establish/signaling.hpp"
#include "net/tls/tls_config.hpp"

namespace vovere::establish {

using namespace supervisor;

// Follows a rendezvous topic: each call of the returned reader gives the next line, or the
// text the stream ended with.
using FollowLines = std::function<asio::awaitable<std::expected<std::string, std::string>>()>;
using FollowTopic = std::function<asio::awaitable<std::expected<FollowLines, std::string>>(
    std::string server, std::string topic)>;

struct EstablishEdges {
  // Dials a rendezvous pipe with the node's TLS configuration. Default: dial_through_pipe.
  std::function<asio::awaitable<std::expected<LinkPtr, std::string>>(
      net::TcpTlsConfigs tls, std::string url, std::string token, bool initiator)>
      dial_pipe;
  // Default: signaling_publish.
  PublishKnock publish;
  // Default: signaling_notes.
  FetchNotes fetch_notes;
  // Default: signaling_poll.
  PollTopic poll;
  SignalingTimings signaling;
  // Default: signaling_follow with a 60 s look-back and a 100 s idle time-out.
  FollowTopic follow;
  RetrySchedule retry;
  // Unix milliseconds. Default: the supervisor's clock.
  std::function<std::uint64_t()> now_unix_ms;
};

// What the seams keep between calls: the supervisor-owned sets of establishment, the knock
// answers, the LAN state and the pass's timers. The seams run on the supervisor task and on
// detached knock tasks, hence the lock; nothing holds it across a wait.
struct EstablishState {
  std::mutex mutex;
  EstablishSets sets;
  KnockAnswers answers;
  bool lan_opened = false;
  std::optional<LanDiscovery> lan;
  std::optional<std::uint64_t> last_peer_records_ms;  // monotonic
  std::optional<std::uint64_t> last_dht_upkeep_ms;    // monotonic
  core::SocketAddr upkeep_advertised;
  EstablishEdges edges;
  // The warnings of failed rendezvous requests, across the mailbox pollers and signaling runs.
  std::shared_ptr<FailureLog> fetch_failures = std::make_shared<FailureLog>(kFetchFailureInterval);
  std::shared_ptr<FailureLog> publish_failures =
      std::make_shared<FailureLog>(kPublishFailureInterval);
};

// Monotonic milliseconds.
[[nodiscard]] inline std::uint64_t monotonic_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace vovere::establish
