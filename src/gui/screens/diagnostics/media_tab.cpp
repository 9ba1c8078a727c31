// The diagnostics Media tab.
#include "gui/screens/diagnostics/media_tab.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gui/screens/devices/devices.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/video_tiles/video_tiles.hpp"
#include "gui/services/text_format.hpp"
#include "net/discovery/local_addresses.hpp"

namespace vovere::gui::screens {

namespace {

using ui::Rgb;
namespace colour = ui::colour;

// Marks a state that is switched off rather than failed: it is used outside a call and for a local
// stream without a config, while red is kept for faults.
constexpr Rgb kIdleGrey = colour::kMuted;

// This builder and the ones below fill DiagLine by position as kind, text, number, colour, so a
// change to the order of its members must be carried into each of them. The number matters only
// for Space and the colour only for Strong.
DiagLine value(std::string text) {
  return {DiagLine::Kind::Value, std::move(text), 0, {}};
}
DiagLine strong(std::string text, Rgb c) {
  return {DiagLine::Kind::Strong, std::move(text), 0, c};
}
DiagLine heading(std::string text) {
  return {DiagLine::Kind::Heading, std::move(text), 0, {}};
}
DiagLine empty(std::string text) {
  return {DiagLine::Kind::Empty, std::move(text), 0, {}};
}
DiagLine space_of(float points) {
  return {DiagLine::Kind::Space, {}, points, {}};
}

// A linear search whose result points into state.peer_list, so it must not be kept once that list
// changes. Null means the peer is not listed, which callers treat as having no known route.
const PeerListEntry* listed(const GuiState& state, const PeerId& peer) {
  for (const auto& p : state.peer_list)
    if (p.peer_id == peer) return &p;
  return nullptr;
}

// codec_name works on the codec's number, hence the cast. The remote blocks call the same
// function, so both sides show the same names.
std::string_view video_codec_text(media::VideoCodec codec) {
  return codec_name(static_cast<std::uint8_t>(codec));
}

}  // namespace

// Works from the call target: a Direct call is judged by its one remote peer, any other kind by
// the voice participants that are also in the peer list.
StatusLine route_status(const GuiState& state) {
  const StatusLine none{"No active route to call peer", colour::kRed};
  const StatusLine direct{"Direct or punched route active", colour::kGreen};
  const StatusLine relay{"Relay-only route active", colour::kAmber};
  if (!state.call_target) return {"Idle", kIdleGrey};
  const VoiceTarget& target = *state.call_target;
  if (target.kind == VoiceTarget::Kind::Direct) {
    const PeerId& local = state.local_peer_id();
    std::optional<PeerId> remote;
    // The target names both ends in either order, so the remote one is whichever is not the local
    // peer. If neither end is local, remote stays empty and the result is the red "No active
    // route".
    if (target.first == local) remote = target.second;
    else if (target.second == local) remote = target.first;
    const PeerListEntry* entry = remote ? listed(state, *remote) : nullptr;
    if (entry == nullptr) return none;
    // Everything except Relay counts as direct, which is why the green text covers punched routes
    // too.
    return peer_route(*entry) == PeerRoute::Relay ? relay : direct;
  }
  // One participant off the relay is enough for green: with two relayed and one direct, any_direct
  // ends true. Participants missing from the peer list are skipped and affect neither flag.
  bool any = false;
  bool any_direct = false;
  for (const auto& [peer, participant] : state.voice_participants) {
    const PeerListEntry* entry = listed(state, peer);
    if (entry == nullptr) continue;
    any = true;
    any_direct |= peer_route(*entry) != PeerRoute::Relay;
  }
  // No participant could be matched to a listed peer. With no peers at all that is red; with some
  // peers listed the call may simply be waiting for others, so it is amber.
  if (!any) {
    if (state.peer_list.empty()) return none;
    return {"Awaiting remote call participants", colour::kAmber};
  }
  return any_direct ? direct : relay;
}

// The checks run from the widest cause to the narrowest: no call, then no started engine, then
// this direction not running. The first that applies is the one shown.
StatusLine audio_status(const GuiState& state, bool capture) {
  if (!state.call_target) return {"Idle", kIdleGrey};
  // The engine state may be absent, so it is tested before started is read; the dereference below
  // relies on this return.
  if (!state.audio_engine || !state.audio_engine->started)
    return {"Audio engine not started", colour::kRed};
  const AudioEngineState& e = *state.audio_engine;
  const bool running = capture ? e.capture : e.playback;
  const auto& error = capture ? e.capture_error : e.playback_error;
  if (!running) {
    if (!error) return {"Unavailable", colour::kRed};
    return {fmt::format("Unavailable ({})", one_line_preview(*error, 48)), colour::kRed};
  }
  return {fmt::format("Live ({})", display_one_line(capture ? e.capture_device : e.playback_device)),
          colour::kGreen};
}

// The past-or-present test comes before the subtraction, so the time left is always positive when
// it is turned into units.
std::string retry_text(std::optional<Instant> next_retry, Instant now) {
  if (!next_retry) return "idle";
  if (*next_retry <= now) return "due now";
  const auto left = *next_retry - now;
  // The cast drops the fraction, and minutes are rounded down as well: 125 s gives "2m", 59.9 s
  // gives "59s" and 0.4 s gives 0, which falls through to "<1s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  if (seconds >= 60) return fmt::format("{}m", seconds / 60);
  if (seconds >= 1) return fmt::format("{}s", seconds);
  return "<1s";
}

// The fallback flag is tested first, so a stream that is marked as capturing but has fallen back
// is still reported as a fallback.
std::string_view capture_mode(const LocalStreamStatus& s) {
  if (s.stats.placeholder_fallback) return "placeholder fallback";
  if (s.capturing) return "live capture";
  return "placeholder only";
}

// The presence of a config decides between the live block and the inactive summary. The statistics
// are read in both cases, so the counters stay visible after a stream ends.
DiagLines local_stream_lines(std::string_view title, const LocalStreamStatus& s, Instant now) {
  DiagLines out;
  const auto& st = s.stats;
  out.push_back(strong(std::string(title), s.config ? colour::kAccent : kIdleGrey));
  if (s.config) {
    const auto& c = *s.config;
    // The bitrate is divided as an integer: 2,500,900 shows as 2500 kbps, and anything below 1000
    // shows as 0.
    out.push_back(value(fmt::format("  {} | {}x{} | {} fps | target {} kbps",
                                    video_codec_text(c.codec), c.size.width(), c.size.height(),
                                    c.fps, c.bitrate / 1000)));
    out.push_back(value(fmt::format("  Frames sent: {} | Keyframes: {} | Last frame: {} | Capture: {}",
                                    st.frames_sent, st.keyframes_sent,
                                    format_byte_size(st.last_frame_bytes), capture_mode(s))));
    out.push_back(value(fmt::format(
        "  Placeholder frames: {} | Refresh requests served: {} | Last sent: {}",
        st.placeholder_frames, st.keyframe_requests_served, format_relative_age(st.last_frame_at, now))));
    out.push_back(value(fmt::format(
        "  Capture failures: {} | Retry attempts: {} | Recoveries: {} | Next retry: {}",
        st.capture_failures, st.retry_attempts, st.recoveries, retry_text(st.next_retry_at, now))));
    // A held error takes precedence, so the recovery time appears only while no capture error is
    // stored.
    if (st.last_capture_error)
      out.push_back(value("  Last capture error: " + display_one_line(*st.last_capture_error)));
    else if (st.last_recovery_at)
      out.push_back(value("  Last recovery: " + format_relative_age(st.last_recovery_at, now)));
  } else {
    out.push_back(value(fmt::format(
        "  Inactive | last session frames={} keyframes={} placeholder frames={} failures={}",
        st.frames_sent, st.keyframes_sent, st.placeholder_frames, st.capture_failures)));
    if (st.last_capture_error)
      out.push_back(value("  Last capture error: " + display_one_line(*st.last_capture_error)));
  }
  out.push_back(space_of(4));
  return out;
}

DiagLines remote_stream_lines(std::string_view title,
                              const std::map<PeerId, media::RemoteVideoStream>* streams,
                              Instant now) {
  DiagLines out;
  // A null map and an empty one give the same single line, without the trailing space that a
  // filled group ends with.
  if (streams == nullptr || streams->empty()) {
    out.push_back(empty(fmt::format("{}: none", title)));
    return out;
  }
  out.push_back(strong(std::string(title), colour::kAccent));
  // Pointers are sorted instead of the streams, so no stream is copied; they refer into the
  // caller's map and are used only within this call.
  std::vector<const media::RemoteVideoStream*> sorted;
  for (const auto& [peer, stream] : *streams) sorted.push_back(&stream);
  // Streams with equal labels keep the map's peer order, so their rows do not swap places between
  // draws. Bytes are compared, so "Zoe" comes before "adam".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->label) < std::string_view(b->label);
  });
  for (const auto* s : sorted) {
    out.push_back(strong("  " + display_one_line(s->label),
                         s->decode_failures > 0 ? colour::kAmber : colour::kGreen));
    // A stream without a frame number yet also shows seq 0.
    out.push_back(value(fmt::format("    {} | {}x{} | seq {} | last frame {}", codec_name(s->codec),
                                    s->width, s->height, s->last_frame_number.value_or(0),
                                    format_byte_size(s->last_frame_bytes))));
    out.push_back(value(fmt::format(
        "    Frames: {} | Keyframes: {} | Decode failures: {} | Refresh requests: {}",
        s->frames_assembled, s->keyframes_decoded, s->decode_failures, s->keyframe_requests)));
    out.push_back(value("    Last update: " + format_relative_age(s->last_frame_at, now)));
  }
  out.push_back(space_of(4));
  return out;
}

// Two sources are combined: the figures held in the diagnostics counters and the media counters,
// which must be set because they are dereferenced unchecked.
DiagLines media_tab_top(const GuiState& state) {
  DiagLines out;
  const DiagnosticsCounters& c = state.settings_screens.diagnostics_counters;
  const auto& m = *state.media_counters;
  out.push_back(heading("Media & Routing"));
  out.push_back(space_of(4));
  const StatusLine route = route_status(state);
  const StatusLine capture = audio_status(state, true);
  const StatusLine playback = audio_status(state, false);
  out.push_back(strong("Route: " + route.text, route.colour));
  out.push_back(strong("Audio capture: " + capture.text, capture.colour));
  out.push_back(strong("Audio playback: " + playback.text, playback.colour));
  out.push_back(value(fmt::format("Connected peers: {} | Hubs: {} | Channels: {}", c.peers, c.hubs,
                                  c.channels)));
  out.push_back(value(fmt::format(
      "Direct paths: quic={} tcp={} | Relay paths={} | Relay service circuits={}", c.direct_quic,
      c.direct_tcp, c.relay_paths, c.relay_circuits)));
  out.push_back(value(fmt::format("Service guardrails: relay-abusive={} dht-abusive={}",
                                  c.relay_abusive, c.dht_abusive)));
  // Each counter is loaded on its own, so tx, rx and drop may come from slightly different
  // moments.
  out.push_back(value(fmt::format("Media packets: tx={} rx={} drop={} | avg throughput {:.3f} Mbps",
                                  m.packets_sent.load(), m.packets_received.load(),
                                  m.packets_dropped.load(), c.throughput_mbps)));
  out.push_back(
      value(fmt::format("Captured audio dropped: {} chunks", m.capture_chunks_dropped.load())));
  out.push_back(value(fmt::format("Media bytes: tx={} | rx={}", format_byte_size(m.bytes_sent.load()),
                                  format_byte_size(m.bytes_received.load()))));
  if (!net::discovery::is_global_addr(state.advertised_addr))
    out.push_back(value("Advertised address is non-public: " + state.advertised_addr.to_string()));
  return out;
}

DiagLines media_tab_bottom(const GuiState& state) {
  DiagLines out;
  // One reading serves every age and retry time below, so the blocks agree with each other.
  const Instant now = state.clocks->monotonic();
  out.push_back(heading("Voice"));
  if (!state.call_target) {
    out.push_back(empty("Voice session inactive"));
  } else {
    std::size_t speaking = 0;
    for (const auto& [peer, p] : state.voice_participants) speaking += p.sending_audio ? 1 : 0;
    out.push_back(value(fmt::format("Channel: {} | Remote peers: {} | Speaking now: {}",
                                    display_one_line(state.format_call_context(*state.call_target)),
                                    state.voice_participants.size(), speaking)));
    out.push_back(value(fmt::format("Muted: {} | Deafened: {}", state.call_muted, state.call_deafened)));
  }
  out.push_back(space_of(8));
  out.push_back(heading("Local Streams"));
  for (const auto& line : local_stream_lines("Camera", state.media->local_stream_status(MediaKind::Camera), now))
    out.push_back(line);
  for (const auto& line :
       local_stream_lines("Screen Share", state.media->local_stream_status(MediaKind::Screen), now))
    out.push_back(line);
  out.push_back(space_of(8));
  out.push_back(heading("Remote Streams"));
  // There may be no remote video object; both group pointers are then null, which the test below
  // and remote_stream_lines accept.
  const media::RemoteVideo* remote = state.media->remote_video();
  const auto* cameras = remote ? &remote->streams(false) : nullptr;
  const auto* screens = remote ? &remote->streams(true) : nullptr;
  // The shared message needs both groups to be empty. With one camera and no screen share, the
  // camera block is followed by "Screen Share: none".
  if ((cameras == nullptr || cameras->empty()) && (screens == nullptr || screens->empty())) {
    out.push_back(empty("No remote video or screen-share streams"));
  } else {
    for (auto& line : remote_stream_lines("Camera", cameras, now)) out.push_back(std::move(line));
    for (auto& line : remote_stream_lines("Screen Share", screens, now)) out.push_back(std::move(line));
  }
  const auto& errors = state.media_errors.entries();
  if (!errors.empty()) {
    out.push_back(space_of(8));
    out.push_back(heading("Recent Media Errors"));
    constexpr std::size_t kShown = 8;
    // Walks back from the end of the list. With 10 entries it shows indexes 9 down to 2; with 3 it
    // shows 2 down to 0, as the bound keeps the index from going below zero.
    for (std::size_t n = 0; n < std::min(kShown, errors.size()); ++n) {
      const MediaErrorEntry& e = errors[errors.size() - 1 - n];
      out.push_back(value(fmt::format("[{}] {}", format_message_time(e.time_ms, *state.clocks),
                                      display_one_line(e.text))));
    }
  }
  return out;
}

}  // namespace vovere::gui::screens
