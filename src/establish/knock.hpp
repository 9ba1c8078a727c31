#pragma once
// The supervisor's side of knocks at the pipe, as decisions over its own bookkeeping: whether
// and how to knock for a peer, and whether to answer a knock that arrived. The tasks that
// publish and dial are spawned by the caller with what these return.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "establish/cascade.hpp"
#include "net/discovery/knock.hpp"
#include "supervisor/commands.hpp"

namespace vovere::establish {

using namespace supervisor;

inline constexpr std::size_t kMaxKnocksInFlight = 6;
inline constexpr std::size_t kMaxPipeAnswers = 6;
inline constexpr std::uint64_t kKnockClockSkewMs = 600'000;
inline constexpr std::uint64_t kSeenNonceLifetimeMs = 1'200'000;

// What a knock or an answer needs of the node.
struct KnockContext {
  PeerId own_id{};
  crypto::SecretKey own_static_secret;
  core::ByteArray<32> own_static_public{};
  // The enabled pipe URLs, highest priority first, trailing "/" removed.
  std::vector<std::string> pipe_urls;
  std::optional<std::string> knock_server;
  // The registry's static X25519 key of a peer.
  std::function<std::optional<core::ByteArray<32>>(const PeerId&)> peer_static_key;
  // Takes the shared lock for the check.
  std::function<bool(const PeerId&)> is_connected;
  std::function<void(std::span<std::uint8_t>)> random = crypto::random_bytes;
  std::uint64_t now_unix_ms = 0;
  std::uint64_t now_mono_ms = 0;
};

// What knock_publish_task is given.
struct KnockPlan {
  PeerId peer{};
  std::string pipe_url;
  std::string pipe_token;
  std::string knock_server;
  std::string topic;
  std::string text;
};

// knock_at_pipe's decisions in their order; on a knock the peer is entered into the
// pipes in flight.
[[nodiscard]] std::optional<KnockPlan> prepare_knock(const PeerId& peer, const KnockContext& ctx,
                                                     EstablishSets& sets);

// One running pipe_answer_task.
struct PipeAnswer {
  std::uint64_t sent_at = 0;
  std::function<bool()> finished;
  std::function<void()> abort;
};

struct KnockAnswers {
  std::map<PeerId, PipeAnswer> answers;
  std::map<core::ByteArray<32>, std::uint64_t> seen_nonces;  // nonce -> Unix ms last seen
};

// What pipe_answer_task is given.
struct AnswerPlan {
  PeerId sender{};
  std::string pipe_url;
  std::string pipe_token;
  std::uint64_t sent_at = 0;
};

// answer_knock up to the spawn: refusals logged "knock not answered". The caller spawns the
// task and calls record_answer.
[[nodiscard]] std::optional<AnswerPlan> decide_answer(const OpenedKnock& knock,
                                                      const KnockContext& ctx,
                                                      KnockAnswers& state);
// Records the running answer; a replaced one is aborted.
void record_answer(KnockAnswers& state, const AnswerPlan& plan, PipeAnswer running);

}  // namespace vovere::establish
