/*
 * Turns a signaling record into sealed text and back, and derives from one token the key and the
 * topic name that go with it. An outgoing record runs from JSON to sealed bytes to base64.
 * Incoming lines take the reverse path, and a line that fails at one step is dropped while the
 * rest are still read. The JSON reader accepts more forms than the writer produces, but it returns
 * a whole record or nothing. No state is kept between calls.
 */
#include "net/discovery/signaling.hpp"

#include "crypto/blake3.hpp"
#include "crypto/sealed_box.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/discovery/json_dom.hpp"
#include "net/pipe/ws_handshake.hpp"

namespace vovere::net::discovery {
namespace {

// Writes the bytes as decimal numbers in an array, so bytes 7, 0, 255 come out as [7,0,255].
// read_id takes this form back and does not accept an id written as a string.
void write_id(std::string& out, const core::Id32& id) {
  out += '[';
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(id[i]);
  }
  out += ']';
}

// A member list with the named fields picked out; nullopt on a duplicate named field.
struct Picked {
  // One entry for each requested name, in the order requested, null where the object has no such
  // member. The pointers lead into the object given to pick, so they hold only while that object
  // lives unchanged.
  std::vector<const JsonValue*> values;
};

// Members with other names are skipped, so a record with extra fields still reads. For the names
// a, b and an object with members b, x the result is null followed by the value of b.
std::optional<Picked> pick(const JsonValue& object, std::initializer_list<std::string_view> names) {
  Picked out;
  out.values.assign(names.size(), nullptr);
  for (const auto& [key, value] : object.members) {
    std::size_t i = 0;
    for (std::string_view name : names) {
      if (key == name) {
        if (out.values[i] != nullptr) return std::nullopt;
        out.values[i] = &value;
        break;
      }
      ++i;
    }
  }
  return out;
}

// A unit enum value: its name as a string, or a one-member object of that name and null.
std::optional<std::string> enum_name(const JsonValue& v) {
  if (v.is_string()) return v.text;
  if (v.is_object() && v.members.size() == 1 && v.members[0].second.kind == JsonValue::Kind::Null) {
    return v.members[0].first;
  }
  return std::nullopt;
}

std::optional<core::Id32> read_id(const JsonValue& v) {
  // The length must be exactly 32 and each element must lie within 0 to 255: 31 elements, or one
  // element of 256, fail the whole id.
  if (!v.is_array() || v.items.size() != 32) return std::nullopt;
  core::Id32 id;
  for (std::size_t i = 0; i < 32; ++i) {
    auto byte = v.items[i].unsigned_at_most(255);
    if (!byte) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(*byte);
  }
  return id;
}

std::optional<SocketAddr> read_addr(const JsonValue& v) {
  if (!v.is_string()) return std::nullopt;
  return SocketAddr::parse(v.text);
}

std::optional<SignalingKind> read_kind(const JsonValue& v) {
  auto name = enum_name(v);
  // An empty optional equals neither string, so a value of the wrong shape and an unknown name
  // both fall through to nullopt.
  if (name == "inviter") return SignalingKind::Inviter;
  if (name == "joiner") return SignalingKind::Joiner;
  return std::nullopt;
}

std::optional<EndpointCandidate> read_candidate(const JsonValue& v) {
  const JsonValue* addr = nullptr;
  const JsonValue* transport = nullptr;
  const JsonValue* priority = nullptr;
  if (v.is_object()) {
    auto picked = pick(v, {"addr", "transport", "priority"});
    if (!picked) return std::nullopt;
    addr = picked->values[0];
    transport = picked->values[1];
    priority = picked->values[2];
  } else if (v.is_array() && v.items.size() == 3) {
    addr = &v.items[0];
    transport = &v.items[1];
    priority = &v.items[2];
  }
  // Catches two cases at once: an object that lacks a field, and a value that is neither an object
  // nor an array of three, since both leave pointers null.
  if (addr == nullptr || transport == nullptr || priority == nullptr) return std::nullopt;
  EndpointCandidate c;
  auto a = read_addr(*addr);
  if (!a) return std::nullopt;
  c.addr = *a;
  auto t = enum_name(*transport);
  if (t == "quic") {
    c.transport = TransportKind::Quic;
  } else if (t == "tcp") {
    c.transport = TransportKind::Tcp;
  } else {
    return std::nullopt;
  }
  // The limit makes the narrowing cast below lossless: 65535 passes, 65536 fails the candidate.
  auto p = priority->unsigned_at_most(65535);
  if (!p) return std::nullopt;
  c.priority = static_cast<std::uint16_t>(*p);
  return c;
}

std::optional<std::vector<EndpointCandidate>> read_candidates(const JsonValue& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<EndpointCandidate> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto c = read_candidate(item);
    // One bad entry fails the list, and through read_signaling_json the whole record, instead of
    // being left out.
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

}  // namespace

// Fields are written in the order that the reader's array form uses as positions. An empty
// candidate list is written as [] rather than left out.
std::string write_signaling_json(const SignalingMessage& m) {
  std::string out = "{\"kind\":";
  write_json_string(out, m.kind == SignalingKind::Inviter ? "inviter" : "joiner");
  out += ",\"peer_id\":";
  write_id(out, m.peer_id);
  out += ",\"addr\":";
  write_json_string(out, m.addr.to_string());
  out += ",\"hub_id\":";
  write_id(out, m.hub_id);
  out += ",\"candidates\":[";
  for (std::size_t i = 0; i < m.candidates.size(); ++i) {
    const auto& c = m.candidates[i];
    if (i != 0) out += ',';
    out += "{\"addr\":";
    write_json_string(out, c.addr.to_string());
    out += ",\"transport\":";
    write_json_string(out, c.transport == TransportKind::Quic ? "quic" : "tcp");
    out += ",\"priority\":" + std::to_string(c.priority) + "}";
  }
  out += "]}";
  return out;
}

std::optional<SignalingMessage> read_signaling_json(std::string_view text) {
  auto root = parse_json(text);
  if (!root) return std::nullopt;
  // Both JSON forms fill the same five places, so the code after the branches does not need to
  // know which form arrived.
  const JsonValue* fields[5] = {};
  if (root->is_object()) {
    auto picked = pick(*root, {"kind", "peer_id", "addr", "hub_id", "candidates"});
    if (!picked) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) fields[i] = picked->values[i];
    // Places 0 to 3 are required. Place 4, the candidates, may stay null, which matches an array
    // of four elements.
    for (std::size_t i = 0; i < 4; ++i) {
      if (fields[i] == nullptr) return std::nullopt;
    }
  } else if (root->is_array() && root->items.size() >= 4 && root->items.size() <= 5) {
    for (std::size_t i = 0; i < root->items.size(); ++i) fields[i] = &root->items[i];
  } else {
    return std::nullopt;
  }
  SignalingMessage m;
  auto kind = read_kind(*fields[0]);
  auto peer = read_id(*fields[1]);
  auto addr = read_addr(*fields[2]);
  auto hub = read_id(*fields[3]);
  if (!kind || !peer || !addr || !hub) return std::nullopt;
  m.kind = *kind;
  m.peer_id = *peer;
  m.addr = *addr;
  m.hub_id = *hub;
  // A missing list leaves the record's candidates empty, but a list that is present must be valid:
  // a JSON null here fails the record.
  if (fields[4] != nullptr) {
    auto candidates = read_candidates(*fields[4]);
    if (!candidates) return std::nullopt;
    m.candidates = std::move(*candidates);
  }
  return m;
}

std::optional<std::string> message_of_line(std::string_view line) {
  auto root = parse_json(line);
  if (!root || !root->is_object()) return std::nullopt;
  auto picked = pick(*root, {"event", "message"});
  if (!picked) return std::nullopt;
  const JsonValue* event = picked->values[0];
  const JsonValue* message = picked->values[1];
  if (event == nullptr || !event->is_string() || event->text != "message") return std::nullopt;
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return message->text;
}

std::expected<std::string, std::string> encode_signaling_message(const SignalingMessage& message,
                                                                 const SignalingKey& key) {
  const std::string json = write_signaling_json(message);
  // read_signaling_lines opens with the same label, so changing the label on one side alone makes
  // the messages unreadable.
  auto sealed = crypto::seal_with_label(key, core::as_bytes(json), kSignalingSealLabel);
  if (!sealed) return std::unexpected("seal: " + sealed.error().display());
  return base64_encode(*sealed);
}

std::vector<SignalingMessage> read_signaling_lines(std::span<const std::string> lines,
                                                   const SignalingKey& key) {
  std::vector<SignalingMessage> out;
  for (const auto& line : lines) {
    auto text = message_of_line(line);
    if (!text) continue;
    auto sealed = decode_base64_padded(*text);
    if (!sealed) continue;
    auto plain = crypto::open_with_label(key, *sealed, kSignalingSealLabel);
    if (!plain) continue;
    auto record = read_signaling_json(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // Kind, peer and hub are not compared with anything and repeats are kept, so such checks rest
    // with the caller.
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

// Uses the key derivation mode of BLAKE3, whereas signaling_topic uses the plain hash, so key and
// topic are not cut from the same digest. The same token gives the same key on both nodes.
SignalingKey signaling_message_key(ByteView token) {
  return crypto::blake3_derive_key(kSignalingKeyContext, token);
}

std::string signaling_topic(ByteView token) {
  Bytes input(kSignalingTopicPrefix.begin(), kSignalingTopicPrefix.end());
  input.insert(input.end(), token.begin(), token.end());
  const auto digest = crypto::blake3(input);
  core::ByteArray<16> head;
  // Keeps the first 16 digest bytes, which at two digits a byte give the 32 characters of the
  // topic.
  std::copy(digest.begin(), digest.begin() + 16, head.begin());
  return hex16(head);
}

}  // namespace vovere::net::discovery
