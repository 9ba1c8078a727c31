/*
 * Checks the text forms in which peers are invited: invite and punch links, the base64 reader
 * under them, short codes and their typed versions, and hex output. Link payloads are built by
 * hand from small append helpers, then compared with what the encoder writes or fed to the
 * decoder, so an error shared by encoder and decoder cannot hide in a round trip. Links without a
 * version byte are read too and come back as version 1 with default candidates.
 */
#include "net/discovery/invite_links.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/compact.hpp"

namespace vovere::net::discovery {
namespace {

// Text that does not parse makes value() throw, so a mistyped address stops the test instead of
// passing on as an empty address.
SocketAddr addr(std::string_view text) {
  return SocketAddr::parse(text).value();
}

core::Id32 id(std::uint8_t fill) {
  core::Id32 out;
  out.fill(fill);
  return out;
}

Bytes seq(std::size_t n, std::uint8_t start) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}
// The length is written as one byte, which is enough for the addresses here; they have at most 17
// characters.
void append_text(Bytes& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
void append_id(Bytes& out, std::uint8_t fill) {
  out.insert(out.end(), 32, fill);
}

// The payload of an invite link written out field by field.
Bytes golden_invite_payload(std::uint8_t version) {
  Bytes p;
  append(p, {version});
  // From here the order is peer id, address, second id, token with its length, candidate count,
  // candidates, expiry, key. Moving or resizing a field before the first candidate also shifts the
  // transport offset used in RefusesWithTheErrorTexts.
  append_id(p, 0x11);
  append_text(p, "203.0.114.7:40000");
  append_id(p, 0x22);
  append(p, {4});
  append(p, {0xde, 0xad, 0xbe, 0xef});
  append(p, {2});
  append_text(p, "203.0.114.7:40000");
  // The transport takes one byte and the priority is a varint with the low seven bits first: 220
  // is 92 + 128, which gives 0xdc (92 with the continuation bit) and then 0x01.
  append(p, {0x00, 0xdc, 0x01});  // Quic, 220
  append_text(p, "[2001:db8::1]:9");
  append(p, {0x01, 0xa0, 0x01});                          // Tcp, 160
  // The leading 0x01 says that a value follows; the six bytes after it are the varint.
  append(p, {0x01, 0x80, 0xe4, 0xca, 0x91, 0xaf, 0x33});  // expires_at 1765000000000
  // An absent key is a single zero byte, not left out.
  append(p, {0x00});
  return p;
}

// These are the same two candidates, in the same order, as in golden_invite_payload, so both must
// change together.
const std::vector<EndpointCandidate> kCandidates = {
    {addr("203.0.114.7:40000"), TransportKind::Quic, 220},
    {addr("[2001:db8::1]:9"), TransportKind::Tcp, 160}};

TEST(InviteLink, WritesTheLayoutByteForByte) {
  // Checks the expiry bytes by themselves first, so a varint mistake shows up here and not as a
  // difference between two long base64 texts.
  Bytes varint;
  core::encode_varint_u64(varint, 1765000000000ull);
  ASSERT_EQ(varint, (Bytes{0x80, 0xe4, 0xca, 0x91, 0xaf, 0x33}));
  const auto link = encode_invite_link(id(0x11), addr("203.0.114.7:40000"), id(0x22),
                                       Bytes{0xde, 0xad, 0xbe, 0xef}, kCandidates, 1765000000000ull,
                                       std::nullopt);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, "vovere://invite/" + encode_base64_url(golden_invite_payload(2)));
  // URL-safe and unpadded.
  EXPECT_EQ(link->substr(16).find_first_of("=+/"), std::string::npos);
}

TEST(InviteLink, RoundTripsAndFillsDefaults) {
  const Bytes token64 = seq(64, 1);
  const Bytes token96 = seq(96, 1);
  core::ByteArray<32> key;
  // The key is the tail of the 96-byte token, its bytes 64 to 95, which hold the values 65 to 96.
  std::copy(token96.begin() + 64, token96.end(), key.begin());
  const struct {
    const char* name;
    Bytes token;
    std::vector<EndpointCandidate> candidates;
    std::optional<core::ByteArray<32>> key;
    std::vector<EndpointCandidate> want_candidates;
  } cases[] = {
      {"no candidates", token64, {}, std::nullopt, default_candidates(addr("[fd12::5]:7"))},
      {"candidates kept in order", token96, kCandidates, key, kCandidates},
  };
  for (const auto& c : cases) {
    const auto link =
        encode_invite_link(id(1), addr("[fd12::5]:7"), id(2), c.token, c.candidates, 99, c.key);
    ASSERT_TRUE(link.has_value()) << c.name;
    const auto back = decode_invite_link(*link);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
    // An empty candidate list comes back as the defaults for the link's own address, so the
    // decoded link is not a plain copy of the encoder's arguments. The version is the 2 that the
    // encoder writes.
    const InviteLink want{2,  id(1), addr("[fd12::5]:7"), id(2), c.token, c.want_candidates,
                          99, c.key};
    EXPECT_EQ(*back, want) << c.name;
  }
}

TEST(InviteLink, ReadsTheAcceptedTextForms) {
  const Bytes payload = golden_invite_payload(2);
  // The accepted spellings below are compared with this one decoded link; the three checks after
  // it tie the link itself to known values.
  const auto want = decode_invite_link("vovere://invite/" + encode_base64_url(payload)).value();
  EXPECT_EQ(want.version, 2);
  EXPECT_EQ(want.candidates, kCandidates);
  EXPECT_EQ(want.expires_at, 1765000000000ull);

  // The payload has 137 bytes. That is two more than a multiple of three, so the unpadded text has
  // 183 characters and one '=' completes it. With a length divisible by three the padded and
  // unpadded cases would be the same text.
  std::string url = encode_base64_url(payload);
  std::string url_padded = url;
  while (url_padded.size() % 4 != 0) url_padded += '=';
  std::string std_form = url;
  // Swaps the two symbols in which the alphabets differ and leaves the rest alone.
  for (char& ch : std_form) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  std::string std_padded = url_padded;
  for (char& ch : std_padded) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  ASSERT_NE(url, std_form);  // the payload uses both alphabet-specific symbols
  ASSERT_NE(url, url_padded);

  // The invite and join prefixes lead to the same result. White space around a link is trimmed
  // beyond ASCII: the byte sequences here are the ideographic space U+3000 and the no-break space
  // U+00A0. The added "AAAA" decodes to three zero bytes, which the decoder ignores.
  const std::string texts[] = {
      "vovere://invite/" + url,
      "vovere://join/" + url,
      "  \tvovere://invite/" + url + "\n",
      "\xe3\x80\x80vovere://invite/" + url + "\xc2\xa0",
      "vovere://invite/" + url_padded,
      "vovere://invite/" + std_form,
      "vovere://invite/" + std_padded,
      "vovere://invite/" + url + "AAAA",  // extra bytes after the last field
  };
  for (const auto& text : texts) {
    const auto got = decode_invite_link(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(InviteLink, ReadsOtherVersionsAndTheOlderForm) {
  const auto v7 =
      decode_invite_link("vovere://invite/" + encode_base64_url(golden_invite_payload(7)));
  ASSERT_TRUE(v7.has_value());
  // An unknown version number is handed on as read and does not make the link fail.
  EXPECT_EQ(v7->version, 7);

  // This form has no version, candidates, expiry or key. Read as the newer layout it fails: the
  // first 0x33 would be the version and the address length 17 the last byte of the id. The
  // character '1' (49) would then be the address length, covering the rest of the address, the
  // second id and the token length, which is no socket address.
  Bytes older;
  append_id(older, 0x33);
  append_text(older, "192.168.1.20:5000");
  append_id(older, 0x44);
  append(older, {2, 0xaa, 0xbb});
  const auto v1 = decode_invite_link("vovere://join/" + encode_base64_url(older));
  ASSERT_TRUE(v1.has_value()) << v1.error();
  const InviteLink want{1,
                        id(0x33),
                        addr("192.168.1.20:5000"),
                        id(0x44),
                        Bytes{0xaa, 0xbb},
                        default_candidates(addr("192.168.1.20:5000")),
                        std::nullopt,
                        std::nullopt};
  EXPECT_EQ(*v1, want);
}

// The prefix is compared with case, and its error names the invite form even though join is
// accepted too. When neither payload layout fits, the error reported is that of the older one.
TEST(InviteLink, RefusesWithTheErrorTexts) {
  const std::string url = encode_base64_url(golden_invite_payload(2));
  Bytes bad_transport = golden_invite_payload(2);
  // The first candidate's transport byte sits after the token and the count.
  const std::size_t transport_at = 1 + 32 + 1 + 17 + 32 + 1 + 4 + 1 + 1 + 17;
  // The offset adds up to 107. The values 0 and 1 stand for Quic and Tcp, so 2 is not a known
  // transport and the newer layout is refused.
  bad_transport[transport_at] = 2;
  // In the last case 42 is the character code of '*', and the offset counts from the end of the
  // prefix, not from the start of the link.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"Vovere://invite/" + url, "expected link starting with vovere://invite/"},
      {"vovere://INVITE/" + url, "expected link starting with vovere://invite/"},
      {"vovere://punch/" + url, "expected link starting with vovere://invite/"},
      {"vovere://invite/" + encode_base64_url(seq(10, 0)),
       "deserialize: Hit the end of buffer, expected more data"},
      {"vovere://invite/" + encode_base64_url(bad_transport),
       // The older form reads the version byte as part of the peer id, so its address text
       // is shifted by one byte and does not parse.
       "deserialize: Decoding failed: the value is not acceptable"},
      {"vovere://invite/ab*d", "base64 decode: invalid symbol 42 at offset 2"},
  };
  for (const auto& c : cases) {
    const auto got = decode_invite_link(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(PunchLink, RoundTripsReadsTheOlderFormAndChecksThePrefix) {
  const auto link = encode_punch_link(id(5), addr("203.0.114.7:1"), id(6), {});
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(link->starts_with("vovere://punch/"));
  const PunchLink want{2, id(5), addr("203.0.114.7:1"), id(6),
                       default_candidates(addr("203.0.114.7:1"))};
  EXPECT_EQ(decode_punch_link(" " + *link + "\n").value(), want);

  // An empty candidate list is not written as empty: the encoder puts the defaults into the link,
  // Quic with priority 200 and Tcp with 100, both at the peer's address. The round trip above
  // could not tell this from a decoder that fills them in. A punch link ends after the candidates,
  // with no token or expiry.
  Bytes hand;
  append(hand, {2});
  append_id(hand, 5);
  append_text(hand, "203.0.114.7:1");
  append_id(hand, 6);
  append(hand, {2});
  append_text(hand, "203.0.114.7:1");
  // 200 needs two varint bytes, 72 with the continuation bit (again 200) and then 1, while 100
  // below fits into one.
  append(hand, {0, 200, 1});
  append_text(hand, "203.0.114.7:1");
  append(hand, {1, 100});
  EXPECT_EQ(*link, "vovere://punch/" + encode_base64_url(hand));

  Bytes older;
  append_id(older, 7);
  append_text(older, "10.0.0.2:3");
  append_id(older, 8);
  const auto v1 = decode_punch_link("vovere://punch/" + encode_base64_url(older));
  ASSERT_TRUE(v1.has_value()) << v1.error();
  EXPECT_EQ(*v1, (PunchLink{1, id(7), addr("10.0.0.2:3"), id(8),
                            default_candidates(addr("10.0.0.2:3"))}));
  // The payload is a valid punch payload, so the prefix alone causes the refusal.
  EXPECT_EQ(decode_punch_link("vovere://invite/" + encode_base64_url(hand)).error(),
            "expected link starting with vovere://punch/");
}

TEST(DecodeBase64Any, AcceptsFourFormsAndRefusesStrayBits) {
  // The text "-_8" stands for the values 62, 63, 60, which are 18 bits: 0xfb, 0xff and two zero
  // bits left over. "AB" leaves the bits 0001 after its one byte. Accepting that would give the
  // same bytes several spellings, so it is refused. A single "A" has six bits, too few for a byte.
  const struct {
    std::string_view text;
    std::optional<Bytes> want;
  } cases[] = {
      {"-_8", Bytes{0xfb, 0xff}},
      {"-_8=", Bytes{0xfb, 0xff}},
      {"+/8", Bytes{0xfb, 0xff}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"", Bytes{}},
      {"AA", Bytes{0}},
      {"AA==", Bytes{0}},
      {"AB", std::nullopt},  // non-zero trailing bits
      {"AB==", std::nullopt},
      {"-/8", std::nullopt},  // mixed alphabets
      {"AA=", std::nullopt},  // padding not canonical
      {"AA===", std::nullopt},
      {"A", std::nullopt},
      {"AA AA", std::nullopt},
      {"AAA=A", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64_any(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().starts_with("base64 decode: ")) << got.error();
    }
  }
  // The fixed seed makes a failure repeatable. The lengths 0 to 39 cover the empty input and the
  // three possible remainders of a division by three.
  std::mt19937 rng(7);
  for (int n = 0; n < 40; ++n) {
    Bytes data(static_cast<std::size_t>(n));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(decode_base64_any(encode_base64_url(data)).value(), data);
  }
}

TEST(ShortInviteCode, HasTheShapeAndIsStable) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    // Alternates between the two token lengths also used for the invite links above.
    Bytes token(i % 2 == 0 ? 64 : 96);
    for (auto& b : token) b = static_cast<std::uint8_t>(rng());
    const std::string code = short_invite_code(token);
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    for (std::size_t k = 0; k < 9; ++k) {
      if (k == 4) continue;
      EXPECT_NE(kShortCodeAlphabet.find(code[k]), std::string_view::npos) << code;
    }
    EXPECT_EQ(short_invite_code(token), code);
    // A printed code must survive being typed in unchanged, so the code alphabet and the reader
    // have to agree.
    EXPECT_EQ(read_typed_code(code), code);
  }
  // Worked out with b3sum --derive-key "marble fjord lynx 058" over the bytes 0 to 63.
  EXPECT_EQ(short_invite_code(seq(64, 0)), "QTQM-R436");
}

TEST(ReadTypedCode, NormalisesOrRefuses) {
  // Hyphens and white space may stand anywhere and are dropped, then letters are raised and the
  // hyphen is put back after four characters. What remains must be exactly eight characters of the
  // alphabet: i, l and 0 are refused, not mapped to a similar one, and so are an underscore and a
  // non-ASCII letter. The literals are split after hex escapes because a following A, B or b would
  // be read as another hex digit.
  const struct {
    std::string_view typed;
    std::optional<std::string> want;
  } cases[] = {
      {"abcd-efgh", "ABCD-EFGH"},
      {"  abcd efgh \n", "ABCD-EFGH"},
      {"abcdefgh", "ABCD-EFGH"},
      {"\xe3\x80\x80"
       "AB-CD\xc2\xa0"
       "EF--GH\xe3\x80\x80",
       "ABCD-EFGH"},
      {"2345-6789", "2345-6789"},
      {"abcd-efg", std::nullopt},
      {"abcd-efgi", std::nullopt},
      {"abcd-efg0", std::nullopt},
      {"abcd-efgl", std::nullopt},
      {"abcd-efghj", std::nullopt},
      {"abcd_efgh", std::nullopt},
      {"\xc3\xa4"
       "bcd-efgh",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_typed_code(c.typed), c.want) << c.typed;
}

TEST(Hex16, WritesLowercaseDigitsFirstByteFirst) {
  core::ByteArray<16> bytes;
  // The values step by 0x11 from 0x0a, so the two digits of a byte differ and a swap would show.
  // The last one, 265, wraps to 9 and checks the leading zero.
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i * 17 + 10);
  EXPECT_EQ(hex16(bytes), "0a1b2c3d4e5f708192a3b4c5d6e7f809");
}

}  // namespace
}  // namespace vovere::net::discovery
