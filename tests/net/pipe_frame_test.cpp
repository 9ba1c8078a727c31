// WebSocket frame codec of the pipe: length forms, masking, limits, as byte tables.

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "net/pipe/ws_frame.hpp"

namespace vovere::net {
namespace {

// Takes ints so a table row can mix hex values and character literals such as 'H' without
// narrowing errors. Each entry is cast to one byte, so it has to lie in 0 to 255 to keep its
// value.
core::Bytes bytes(std::initializer_list<int> list) {
  core::Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// `a` is taken by value and extended in place, so the caller's own buffer stays as it was.
core::Bytes concat(core::Bytes a, const core::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four different bytes, so an index that is off by one shows up in the masked output. 'H' (0x48) ^
// 0x37 gives the 0x7F in the tables below.
constexpr MaskKey kKey = {0x37, 0xFA, 0x21, 0x3D};

TEST(WsFrameWrite, LengthFormsAndMask) {
  struct Case {
    std::size_t length;
    core::Bytes head;  // bytes before the key
  };
  // Lengths on both sides of each change of form. The second byte is the mask bit 0x80 plus the
  // length: 125 gives 0xFD, while 126 gives the marker 0xFE and then 0x007E in two bytes, high
  // byte first. 65,536 no longer fits two bytes and takes the marker 0xFF with eight.
  const Case cases[] = {
      {0, bytes({0x82, 0x80})},
      {125, bytes({0x82, 0xFD})},
      {126, bytes({0x82, 0xFE, 0x00, 0x7E})},
      {65'535, bytes({0x82, 0xFE, 0xFF, 0xFF})},
      {65'536, bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    core::Bytes payload(c.length);
    // The values change from byte to byte, so a shifted or repeated payload byte cannot pass for
    // the right one.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const auto frame = encode_frame(ws_opcode::kBinary, payload, kKey);
    // Has to be an ASSERT: the slices and indexes below would run past a shorter frame.
    ASSERT_EQ(frame.size(), c.head.size() + 4 + c.length) << c.length;
    EXPECT_EQ(core::Bytes(frame.begin(), frame.begin() + c.head.size()), c.head) << c.length;
    EXPECT_EQ(core::Bytes(frame.begin() + c.head.size(), frame.begin() + c.head.size() + 4),
              core::Bytes(kKey.begin(), kKey.end()));
    // The key index counts from the first payload byte, not from the start of the frame, so header
    // length has no influence on the masking.
    for (std::size_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(frame[c.head.size() + 4 + i], payload[i] ^ kKey[i % 4]) << c.length << " @" << i;
    }
    // At 65,536 the overhead is 10 header bytes plus 4 key bytes, 14 in all, and the constant has
    // to cover that.
    EXPECT_LE(frame.size(), c.length + kMaxFrameOverhead);
  }
}

TEST(WsFrameWrite, RfcMaskedHelloAndClose) {
  // RFC 6455 5.7: a masked "Hello" from a client.
  const std::string hello = "Hello";
  EXPECT_EQ(encode_frame(ws_opcode::kText, core::as_bytes(hello), kKey),
            bytes({0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}));
  const MaskKey zero{};
  // 0x03E8 is close status 1000, high byte first.
  EXPECT_EQ(encode_frame(ws_opcode::kClose, kNormalClosePayload, zero),
            bytes({0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8}));
  // A frame without payload still carries the mask bit and the four key bytes, hence six bytes.
  EXPECT_EQ(encode_frame(ws_opcode::kPong, {}, zero), bytes({0x8A, 0x80, 0, 0, 0, 0}));
}

TEST(WsFrameRead, Table) {
  struct Case {
    const char* name;
    core::Bytes input;
    std::uint8_t opcode;
    core::Bytes payload;
    // Header, key if present, and payload; the caller continues reading at this offset.
    std::size_t consumed;
  };
  // The decoder is lenient on purpose of these rows: masked and unmasked frames, a clear FIN, set
  // reserved bits, longer length forms than needed and unknown opcodes all decode. Only the low
  // four bits of the first byte make the opcode, so 0xF2 reads as 2.
  const Case cases[] = {
      {"unmasked text", bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}), 1,
       bytes({'H', 'e', 'l', 'l', 'o'}), 7},
      {"masked text", bytes({0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}), 1,
       bytes({'H', 'e', 'l', 'l', 'o'}), 11},
      {"FIN clear binary", bytes({0x02, 0x02, 1, 2}), 2, bytes({1, 2}), 4},
      {"reserved bits ignored", bytes({0xF2, 0x01, 9}), 2, bytes({9}), 3},
      {"continuation", bytes({0x80, 0x01, 7}), 0, bytes({7}), 3},
      {"16-bit form for 3 bytes", bytes({0x82, 126, 0, 3, 1, 2, 3}), 2, bytes({1, 2, 3}), 7},
      {"64-bit form for 5 bytes", bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}), 2,
       bytes({1, 2, 3, 4, 5}), 15},
      {"empty ping", bytes({0x89, 0x00}), 9, {}, 2},
      {"opcode 15", bytes({0x8F, 0x00}), 15, {}, 2},
      {"trailing bytes left", bytes({0x82, 0x01, 1, 0x82}), 2, bytes({1}), 3},
  };
  for (const auto& c : cases) {
    auto result = decode_frame(c.input);
    auto* decoded = std::get_if<WsDecoded>(&result);
    ASSERT_NE(decoded, nullptr) << c.name;
    EXPECT_EQ(decoded->frame.opcode, c.opcode) << c.name;
    EXPECT_EQ(decoded->frame.payload, c.payload) << c.name;
    EXPECT_EQ(decoded->consumed, c.consumed) << c.name;
  }
}

TEST(WsFrameRead, IncompleteInputNeedsMore) {
  // Announces a masked payload of 126 bytes; with the key and the payload the whole frame has 8 +
  // 126 = 134 bytes.
  const core::Bytes frame = bytes({0x82, 0xFE, 0x00, 0x7E, 1, 2, 3, 4});
  const auto full = concat(frame, core::Bytes(126, 0));
  // Cuts the frame at every length from 0 to 133, so inside the length field, the key and the
  // payload. A cut must never be taken for an error or a shorter frame.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto result = decode_frame(core::ByteView(full).first(n));
    EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(result)) << n;
  }
  EXPECT_TRUE(std::holds_alternative<WsDecoded>(decode_frame(full)));
}

TEST(WsFrameRead, LengthLimitOfTheLongForm) {
  struct Case {
    std::uint64_t length;
    bool accepted;
  };
  // The limit is 33 MiB and inclusive, so one byte more is refused. With the largest 64-bit value,
  // a check that first added the header size would wrap around to a small number.
  const Case cases[] = {{34'603'008, true}, {34'603'009, false}, {~std::uint64_t{0}, false}};
  for (const auto& c : cases) {
    core::Bytes head = {0x82, 127};
    // Writes the length high byte first, as the 64-bit form requires.
    for (int shift = 56; shift >= 0; shift -= 8)
      head.push_back(static_cast<std::uint8_t>(c.length >> shift));
    // Refused from the header alone, before any payload byte is there.
    auto parsed = parse_frame_header(head);
    if (c.accepted) {
      auto* header = std::get_if<WsFrameHeader>(&parsed);
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->length, c.length);
      // Two fixed bytes and eight length bytes; without the mask bit there is no key to count.
      EXPECT_EQ(header->size, 10u);
    } else {
      auto* error = std::get_if<std::error_code>(&parsed);
      ASSERT_NE(error, nullptr) << c.length;
      EXPECT_EQ(*error, make_error_code(WsError::MessageTooLarge));
      EXPECT_EQ(error->message(), "message too large");
    }
  }
  // The 16-bit form has no limit of its own below 65,535.
  auto parsed = parse_frame_header(bytes({0x82, 126, 0xFF, 0xFF}));
  ASSERT_TRUE(std::holds_alternative<WsFrameHeader>(parsed));
  EXPECT_EQ(std::get<WsFrameHeader>(parsed).length, 65'535u);
}

TEST(WsFrameRead, HeaderNeedsCountBytes) {
  struct Case {
    core::Bytes input;
    // The total header size as far as the input tells it, not the number of bytes still missing.
    // {0x82, 0xFE, 0} needs 2 + 2 + 4 = 8 although three are already there, and below two bytes
    // the answer is 2, as the form is not known yet.
    std::size_t needed;
  };
  const Case cases[] = {
      {{}, 2},
      {bytes({0x82}), 2},
      {bytes({0x82, 0x85}), 6},
      {bytes({0x82, 126}), 4},
      {bytes({0x82, 0xFE, 0}), 8},
      {bytes({0x82, 127, 0, 0}), 10},
      {bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1}), 14},
  };
  for (const auto& c : cases) {
    auto parsed = parse_frame_header(c.input);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(parsed)) << c.input.size();
    EXPECT_EQ(std::get<std::size_t>(parsed), c.needed) << c.input.size();
  }
}

TEST(WsFrameRead, WrittenFramesReadBack) {
  for (std::size_t length : {0u, 1u, 125u, 126u, 65'535u, 65'536u, 70'000u}) {
    core::Bytes payload(length);
    // Mixing in the high byte makes neighbouring blocks of 256 bytes differ, so a payload shifted
    // by a whole block is noticed too.
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    const auto frame = encode_frame(ws_opcode::kBinary, payload, kKey);
    auto result = decode_frame(frame);
    ASSERT_TRUE(std::holds_alternative<WsDecoded>(result)) << length;
    EXPECT_EQ(std::get<WsDecoded>(result).frame, (WsFrame{ws_opcode::kBinary, payload}));
    EXPECT_EQ(std::get<WsDecoded>(result).consumed, frame.size());
  }
}

}  // namespace
}  // namespace vovere::net
