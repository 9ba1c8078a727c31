/*
 * Turns fragments of the peers' video into RGBA pictures, with one entry per peer for cameras and
 * another for screens. handle_fragment finds or resets the entry through ensure, collects one
 * frame at a time, joins a complete set, checks its order and reference, and decodes it by codec.
 * A failure drops the decoding state and sets keyframe_needed in the outcome; the request itself
 * goes out only when the caller asks for it. The newest picture waits in image with fresh_image
 * set, and textures go back through the release callback when an entry is reset, removed or
 * cleared.
 */
#include "media/remote_video.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace vovere::media {

namespace {

const std::shared_ptr<spdlog::logger>& vlog() {
  static const auto logger = log::get("vovere_media::video");
  return logger;
}

// The frame joined from its fragments.
struct JoinedFrame {
  core::Bytes data;
  std::uint32_t number = 0;
  std::uint64_t timestamp = 0;
  bool delta = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t codec = 0;
};

// Leaves the label, stream id, codec and texture alone: ensure sets the first three itself and
// gives the texture back through release.
void reset_stream(RemoteVideoStream& s) {
  s.fragments.clear();
  s.held_indexes.clear();
  s.decoder.reset();
  s.previous_planar.reset();
  s.last_frame_number.reset();
  s.last_frame_at.reset();
  s.last_request_at.reset();
  // The counters restart too, so they describe one stream id and codec rather than the peer's
  // whole call.
  s.frames_assembled = s.keyframes_decoded = s.decode_failures = s.keyframe_requests = 0;
  s.last_frame_bytes = s.last_frame_sent_ms = 0;
  s.image.reset();
  s.spare_pixels = {};
  s.width = s.height = 0;
  s.last_was_keyframe = false;
  s.awaiting_keyframe = true;
  s.fresh_image = false;
}

// Raw frames without a size: the common sizes by payload length, as BGRA or NV21.
std::optional<std::pair<std::uint32_t, std::uint32_t>> raw_size_of(std::size_t length) {
  static constexpr std::pair<std::uint32_t, std::uint32_t> kSizes[] = {
      {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  for (const auto& [w, h] : kSizes) {
    const std::size_t area = static_cast<std::size_t>(w) * h;
    // For 320x240 the area is 76800, so 307200 bytes mean BGRA and 115200 mean NV21. The eight
    // lengths of the table all differ, so a length settles the size.
    if (length == area * 4 || length == area * 3 / 2) return std::pair{w, h};
  }
  return std::nullopt;
}

std::string size_text(std::uint64_t w, std::uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// planar is filled for codec 3 alone, where it becomes the reference for the next delta frame.
struct Decoded {
  RgbaPicture picture;
  std::optional<core::Bytes> planar;
};

}  // namespace

std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to go. If a two-byte character fills bytes 15 and 16 and the limit
  // is 16, byte 16 is a continuation byte, so end moves to 15 and the whole character is dropped.
  std::size_t end = limit;
  // Back up over continuation bytes to the lead byte of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

void sort_fragments_by_index(std::vector<VideoFragment>& fragments) {
  std::stable_sort(
      fragments.begin(), fragments.end(),
      [](const VideoFragment& a, const VideoFragment& b) { return a.index < b.index; });
}

RemoteVideo::RemoteVideo(NameLookup names, TextureRelease release)
    : names_(std::move(names)), release_(std::move(release)) {}

// Textures still held are handed back here, so whatever the release callback refers to must
// outlive this object.
RemoteVideo::~RemoteVideo() {
  clear();
}

// The hex form is used only when there is no lookup or it finds nothing; an empty name counts as a
// name.
std::string RemoteVideo::label_for(const PeerId& peer) const {
  std::optional<std::string> name;
  if (names_) name = names_(peer);
  if (!name) name = core::to_hex(core::ByteView(peer.data(), 4));
  return cut_utf8(std::move(*name), 16);
}

// The pointer stays good while other peers come and go, as std::map does not move its entries, but
// not past the removal of this one.
RemoteVideoStream* RemoteVideo::find(const PeerId& peer, bool screen) {
  auto& map = streams(screen);
  auto it = map.find(peer);
  return it == map.end() ? nullptr : &it->second;
}

// The handle is forgotten even without a callback, so a second call for the same entry does
// nothing.
void RemoteVideo::release(RemoteVideoStream& stream) {
  if (stream.texture && release_) release_(*stream.texture);
  stream.texture.reset();
}

std::string RemoteVideo::ensure(const PeerId& peer, const StreamId& stream_id, std::uint8_t codec,
                                bool screen) {
  auto label = label_for(peer);
  auto& map = streams(screen);
  auto [it, fresh] = map.try_emplace(peer);
  auto& s = it->second;
  // A fresh entry takes the id and codec first, so the comparison below sees no change and skips
  // the reset.
  if (fresh) {
    s.stream_id = stream_id;
    s.codec = codec;
  }
  // Looked up anew on each call, so a changed display name reaches an existing entry.
  s.label = label;
  if (s.stream_id != stream_id || s.codec != codec) {
    s.stream_id = stream_id;
    s.codec = codec;
    reset_stream(s);
    release(s);
  }
  return label;
}

FragmentOutcome RemoteVideo::handle_fragment(const PeerId& peer, const StreamId& stream_id,
                                             ReceivedFragment fragment, bool screen,
                                             SteadyTime now) {
  auto malformed = [&] {
    vlog()->debug("dropping malformed video fragment {} {} {} {} {}",
                  log::kv("peer", core::to_hex(peer)), log::kv("stream", core::to_hex(stream_id)),
                  log::kv("frame", fragment.frame_number), log::kv("index", fragment.index),
                  log::kv("count", fragment.count));
  };
  // Checked before ensure, so a malformed fragment can neither make an entry nor reset a running
  // stream. The checks also bound index, which is used below to address held_indexes.
  if (fragment.count == 0 || fragment.index >= fragment.count ||
      fragment.count > kMaxFragmentsPerFrame || fragment.payload.size() > kVideoFragmentBytes) {
    malformed();
    auto* known = find(peer, screen);
    return {known ? known->label : label_for(peer), false};
  }
  FragmentOutcome outcome{ensure(peer, stream_id, fragment.codec, screen), false};
  auto& s = *find(peer, screen);

  // Collect.
  if (!s.fragments.empty() && s.fragments.front().frame_number != fragment.frame_number) {
    // Only one frame is collected at a time: a fragment with another frame number discards what
    // was held.
    s.fragments.clear();
    s.held_indexes.clear();
  }
  // The count is compared first because held_indexes has as many places as the first fragment's
  // count; an equal count keeps index within it. Of two fragments with the same index the first
  // stays.
  if (!s.fragments.empty() &&
      (fragment.count != s.fragments.front().count || s.held_indexes[fragment.index])) {
    malformed();
    return outcome;
  }
  if (s.fragments.empty()) s.held_indexes.assign(fragment.count, false);
  s.held_indexes[fragment.index] = true;
  VideoFragment kept;
  kept.payload = std::move(fragment.payload);
  kept.stream_id = stream_id;
  kept.timestamp = fragment.timestamp;
  kept.frame_number = fragment.frame_number;
  kept.width = fragment.width;
  kept.height = fragment.height;
  kept.index = fragment.index;
  kept.count = fragment.count;
  kept.delta = !fragment.keyframe;
  kept.codec = fragment.codec;
  s.fragments.push_back(std::move(kept));
  // Duplicates were refused above, so the number of fragments held tells whether the frame is
  // complete, whatever order they came in.
  if (s.fragments.size() < s.fragments.front().count) return outcome;

  sort_fragments_by_index(s.fragments);
  for (std::size_t i = 0; i < s.fragments.size(); ++i)
    if (s.fragments[i].index != i) return outcome;

  JoinedFrame frame;
  {
    // After the sort this is index 0, and its fields speak for the whole frame.
    const auto& first = s.fragments.front();
    frame.number = first.frame_number;
    frame.timestamp = first.timestamp;
    frame.delta = first.delta;
    frame.width = first.width;
    frame.height = first.height;
    frame.codec = first.codec;
    std::size_t total = 0;
    for (const auto& f : s.fragments) total += f.payload.size();
    frame.data.reserve(total);
    for (const auto& f : s.fragments) core::append(frame.data, f.payload);
  }
  s.fragments.clear();
  s.held_indexes.clear();
  // Counted before the order check, so frames dropped as late are included.
  ++s.frames_assembled;

  // The signed difference survives wraparound: after 4294967295, frame 0 gives 1 and passes, while
  // after 10, frames 10 and 9 give 0 and -1 and are dropped. A late frame is no failure and asks
  // for no keyframe.
  if (s.last_frame_number && static_cast<std::int32_t>(frame.number - *s.last_frame_number) < 1)
    return outcome;

  // With the decoder, planes and last number gone, delta frames of codecs 1, 2 and 3 keep failing
  // until a keyframe decodes. image is not touched, so the last good picture remains.
  auto fail = [&](std::string_view why) {
    vlog()->debug("remote video frame failed {} {} {} {}", log::kv("peer", core::to_hex(peer)),
                  log::kv("stream", core::to_hex(stream_id)), log::kv("frame", frame.number),
                  log::kv("error", why));
    ++s.decode_failures;
    s.last_was_keyframe = false;
    s.awaiting_keyframe = true;
    s.decoder.reset();
    s.previous_planar.reset();
    s.last_frame_number.reset();
    outcome.keyframe_needed = true;
    return outcome;
  };

  const bool vpx = frame.codec == 1 || frame.codec == 2;
  // Codec 3 may come without a size; a camera then counts as 320x240, which makes 115200 bytes of
  // planes, and a screen as 640x480, which makes 460800.
  std::uint32_t planar_w = frame.width, planar_h = frame.height;
  if (frame.codec == 3 && (planar_w == 0 || planar_h == 0)) {
    planar_w = screen ? 640 : 320;
    planar_h = screen ? 480 : 240;
  }
  const std::uint64_t planar_bytes = static_cast<std::uint64_t>(planar_w) * planar_h * 3 / 2;

  // A delta builds on the frame just before it: after frame 7, frame 9 fails because 8 is missing.
  // The reference is the decoder's own state for codecs 1 and 2 and the previous planes for codec
  // 3. Codec 0 carries whole pictures, so its flag is not checked here.
  if (frame.delta && frame.codec != 0) {
    bool has_reference = false;
    if (vpx)
      has_reference = s.decoder != nullptr && s.decoder->codec() == frame.codec;
    else if (frame.codec == 3)
      has_reference = s.previous_planar && s.previous_planar->size() == planar_bytes;
    if (!s.last_frame_number || !has_reference || frame.number != *s.last_frame_number + 1 ||
        frame.width != s.width || frame.height != s.height)
      return fail("delta frame without its reference");
  }

  Decoded decoded;
  if (vpx) {
    // The size is read from the encoded data itself and refused before the decoder is given the
    // frame.
    if (auto size = peek_vpx_frame_size(frame.codec, frame.data);
        size && !video_size_allowed(size->first, size->second))
      return fail(video_oversize_text(size->first, size->second));
    // A keyframe starts a new decoder, free of earlier state. A delta gets here only if the check
    // above found a decoder of its codec.
    if (!frame.delta) {
      s.decoder.reset();
      auto made = VpxDecoder::create(frame.codec);
      if (!made) return fail(made.error());
      s.decoder = std::move(*made);
    }
    // Lends the older picture's buffer to this decode; if the decode fails, the buffer is dropped
    // along with decoded.
    decoded.picture.pixels = std::move(s.spare_pixels);
    auto picture = decode_vpx_frame(*s.decoder, frame.data, decoded.picture);
    if (!picture) return fail(picture.error());
  } else if (frame.codec == 3) {
    if (!video_size_allowed(planar_w, planar_h))
      return fail(video_oversize_text(planar_w, planar_h));
    auto planar = run_length_decode(frame.data, static_cast<std::size_t>(planar_bytes));
    if (!planar) return fail("planar frame does not decode");
    if (frame.delta) {
      // A delta holds the XOR against the previous planes: 0x50 before and 0x03 here give 0x53,
      // and a zero byte keeps the old value.
      for (std::size_t i = 0; i < planar->size(); ++i) (*planar)[i] ^= (*s.previous_planar)[i];
    }
    auto picture = nv21_to_rgba(*planar, planar_w, planar_h);
    if (!picture) return fail("planar frame does not convert");
    decoded.picture = std::move(*picture);
    // Stored after the XOR, so the next delta builds on full planes and not on differences.
    decoded.planar = std::move(*planar);
  } else if (frame.codec == 0) {
    std::uint32_t w = frame.width, h = frame.height;
    if (w == 0 || h == 0) {
      auto size = raw_size_of(frame.data.size());
      if (!size) return fail("raw frame of unknown size");
      std::tie(w, h) = *size;
    }
    if (!video_size_allowed(w, h)) return fail(video_oversize_text(w, h));
    const std::uint64_t area = static_cast<std::uint64_t>(w) * h;
    std::optional<RgbaPicture> picture;
    // The length tells the format: at 640x480, 1228800 bytes are BGRA and 460800 are NV21. With
    // another length picture stays empty and the frame fails.
    if (frame.data.size() == area * 4)
      picture = bgra_to_rgba(frame.data, w, h);
    else if (frame.data.size() == area * 3 / 2)
      picture = nv21_to_rgba(frame.data, w, h);
    if (!picture) return fail("raw frame of " + size_text(w, h) + " does not match its length");
    decoded.picture = std::move(*picture);
  } else {
    return fail("unsupported video codec " + std::to_string(frame.codec));
  }

  // The frame has decoded, so its results may now replace the stream's state; the failures above
  // return before this point.
  if (!frame.delta) ++s.keyframes_decoded;
  s.last_frame_bytes = frame.data.size();
  s.last_frame_sent_ms = frame.timestamp;
  s.last_frame_at = now;
  s.last_was_keyframe = !frame.delta;
  // Taken from the decoded picture, not the fragment fields; the next delta must announce this
  // size.
  s.width = decoded.picture.width;
  s.height = decoded.picture.height;
  s.previous_planar = std::move(decoded.planar);
  s.last_frame_number = frame.number;
  s.awaiting_keyframe = false;
  // Must come before image is replaced, or the old buffer would be freed instead of reused.
  if (s.image) s.spare_pixels = std::move(s.image->pixels);
  s.image = std::move(decoded.picture);
  s.fresh_image = true;
  return outcome;
}

bool RemoteVideo::request_keyframe_if_due(const VoiceTarget& target, const PeerId& peer,
                                          const StreamId& stream_id, bool screen, SteadyTime now,
                                          MediaOut& out) {
  auto* s = find(peer, screen);
  if (s == nullptr) return false;
  if (s->last_request_at) {
    // A now earlier than the last request counts as no time passed, so nothing is sent. At 749 ms
    // the request is held back, at 750 ms it goes.
    const auto since =
        now > *s->last_request_at ? now - *s->last_request_at : SteadyTime::duration{0};
    if (since < kKeyframeRequestSpacing) return false;
  }
  send_keyframe_request(target, peer, stream_id, screen, now, out);
  return true;
}

// Applies no spacing of its own, but notes the time, so request_keyframe_if_due waits after it.
// Without an entry the request is still sent, just not counted.
void RemoteVideo::send_keyframe_request(const VoiceTarget& target, const PeerId& peer,
                                        const StreamId& stream_id, bool screen, SteadyTime now,
                                        MediaOut& out) {
  if (auto* s = find(peer, screen)) {
    ++s->keyframe_requests;
    s->last_request_at = now;
  }
  (void)out.request_keyframe(target, stream_id, screen);
}

std::optional<std::string> RemoteVideo::remove(const PeerId& peer, bool screen) {
  auto& map = streams(screen);
  auto it = map.find(peer);
  if (it == map.end()) return std::nullopt;
  // Copied now, since erase destroys the entry that owns it.
  auto label = it->second.label;
  release(it->second);
  map.erase(it);
  return label;
}

void RemoteVideo::remove_peer(const PeerId& peer) {
  (void)remove(peer, false);
  (void)remove(peer, true);
}

void RemoteVideo::clear() {
  for (auto* map : {&cameras_, &screens_}) {
    for (auto& [peer, s] : *map) release(s);
    map->clear();
  }
}

}  // namespace vovere::media
