/*
 * Decides whether to knock for a peer and whether to answer a knock, with the checks that need no
 * cryptography placed first. prepare_knock seals a packet and marks the peer as in flight;
 * decide_answer prunes its bookkeeping, checks the knock and derives the pipe token. record_answer
 * then stores the running task, which later decisions compare against. Nothing here locks the sets
 * or the answers, so calls on the same ones must not overlap.
 */
#include "establish/knock.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "crypto/identity.hpp"

namespace vovere::establish {
namespace {

using log::kv;
namespace discovery = net::discovery;

auto supervisor_log() { return log::get("vovere::supervisor"); }

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

std::optional<KnockPlan> prepare_knock(const PeerId& peer, const KnockContext& ctx,
                                       EstablishSets& sets) {
  if (ctx.pipe_urls.empty() || !ctx.knock_server) return std::nullopt;
  const auto& url = ctx.pipe_urls.front();
  const auto peer_key = ctx.peer_static_key ? ctx.peer_static_key(peer) : std::nullopt;
  if (!peer_key || peer == ctx.own_id) return std::nullopt;
  // This function only adds to the set. Until a peer is taken out again, new knocks for it are
  // refused, and six entries hold back every peer.
  if (sets.pipes_in_flight.contains(peer) || sets.pipes_in_flight.size() >= kMaxKnocksInFlight) {
    return std::nullopt;
  }
  if (knock_held_back(sets, peer, ctx.now_mono_ms)) return std::nullopt;
  if (ctx.is_connected && ctx.is_connected(peer)) return std::nullopt;

  // Drawn anew for each knock, as decide_answer refuses a nonce it has already seen.
  core::ByteArray<32> nonce;
  ctx.random(nonce);
  crypto::SecretKey ephemeral;
  ctx.random(ephemeral.span());
  auto sealed = discovery::seal_knock(discovery::KnockSealInput{
      .own_id = ctx.own_id,
      .own_static_secret = ctx.own_static_secret.view(),
      .own_static_public = ctx.own_static_public,
      .recipient_public = *peer_key,
      .ephemeral_secret = ephemeral.view(),
      .nonce = nonce,
      .sent_at = ctx.now_unix_ms,
      .pipe_url = url,
  });
  // Cleared before the result is tested, so that the failure path does not skip it.
  ephemeral.clear();
  if (!sealed) {
    supervisor_log()->warn("could not seal a knock {}", kv("error", sealed.error()));
    return std::nullopt;
  }
  supervisor_log()->info("no direct path: knocking, to meet at the pipe {}",
                         kv("peer", core::to_hex(peer)));
  sets.pipes_in_flight.insert(peer);
  return KnockPlan{peer, url, std::move(sealed->pipe_token), *ctx.knock_server,
                   std::move(sealed->topic), std::move(sealed->text)};
}

std::optional<AnswerPlan> decide_answer(const OpenedKnock& knock, const KnockContext& ctx,
                                        KnockAnswers& state) {
  const std::uint64_t now = ctx.now_unix_ms;
  const std::string url(trim_trailing_slashes(knock.pipe_url));
  // The first comparison keeps the unsigned subtraction from wrapping when the clock went back. A
  // knock dated 600000 ms ahead stays within the allowed skew for 1200000 ms, which is as long as
  // its nonce is kept.
  std::erase_if(state.seen_nonces, [now](const auto& item) {
    return now > item.second && now - item.second > kSeenNonceLifetimeMs;
  });
  std::erase_if(state.answers, [](const auto& item) {
    return !item.second.finished || item.second.finished();
  });

  auto refuse = [&]() -> std::optional<AnswerPlan> {
    supervisor_log()->debug("knock not answered {}", kv("peer", core::to_hex(knock.sender)));
    return std::nullopt;
  };
  const std::uint64_t skew =
      knock.knock_time > now ? knock.knock_time - now : now - knock.knock_time;
  const auto registered = ctx.peer_static_key ? ctx.peer_static_key(knock.sender) : std::nullopt;
  if (knock.sender == ctx.own_id || skew > kKnockClockSkewMs || !registered ||
      *registered != knock.sender_static_key ||
      std::find(ctx.pipe_urls.begin(), ctx.pipe_urls.end(), url) == ctx.pipe_urls.end()) {
    return refuse();
  }
  auto running = state.answers.find(knock.sender);
  // A running answer gives way only to a knock with a later time.
  if (running != state.answers.end() && running->second.sent_at >= knock.knock_time) return refuse();
  // At the limit a sender with a running answer still passes, since its entry is replaced and the
  // map does not grow.
  if (state.answers.size() >= kMaxPipeAnswers && running == state.answers.end()) return refuse();
  if (auto seen = state.seen_nonces.find(knock.random); seen != state.seen_nonces.end()) {
    seen->second = now;
    return refuse();
  }
  // Stored only after the checks above, so knocks they refuse take up no room in the map.
  state.seen_nonces[knock.random] = now;

  auto ss = crypto::x25519_shared_secret(ctx.own_static_secret.view(), knock.sender_static_key);
  if (!ss) return refuse();
  supervisor_log()->info("answering a knock at the pipe {}", kv("peer", core::to_hex(knock.sender)));
  return AnswerPlan{knock.sender, url, discovery::pipe_token(ss->view(), knock.random),
                    knock.knock_time};
}

void record_answer(KnockAnswers& state, const AnswerPlan& plan, PipeAnswer running) {
  running.sent_at = plan.sent_at;
  // try_emplace leaves `running` unmoved when the sender already has an entry, so it can still be
  // moved in below.
  auto [it, inserted] = state.answers.try_emplace(plan.sender, std::move(running));
  if (!inserted) {
    if (it->second.abort) it->second.abort();
    it->second = std::move(running);
  }
}

}  // namespace vovere::establish
