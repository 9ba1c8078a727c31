/*
 * Builds the associated data that ties each sealed record to its row, and seals and opens the
 * content of direct messages. Each kind of record has its own label at the front, followed by the
 * row's identifying values in a fixed order. Sealing and opening must produce identical bytes, so
 * label, order, width and byte order are all part of the stored format. Opened message content is
 * turned into valid UTF-8 before it is handed out.
 */
#include "storage/history_sealing.hpp"

#include <algorithm>

namespace vovere::storage {

// Highest byte first: 0x0102 is appended as six zero bytes, then 01, 02.
void append_u64_be(core::Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Lowest byte first: 0x0102 is appended as 02, 01, then six zero bytes.
void append_u64_le(core::Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

namespace {

// Fills a block of known size front to back.
class BlockWriter {
 public:
  // The block is created at full length and the put methods never grow it. The size must equal the
  // sum of all parts: a smaller one would be overrun, a larger one would leave zero bytes at the
  // end.
  explicit BlockWriter(std::size_t size) : out_(size) {}
  BlockWriter& put(core::ByteView bytes) {
    std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += bytes.size();
    return *this;
  }
  BlockWriter& put(std::string_view text) { return put(core::as_bytes(text)); }
  BlockWriter& put_be(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
      out_[at_++] = static_cast<std::uint8_t>(value >> shift);
    return *this;
  }
  BlockWriter& put_le(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8)
      out_[at_++] = static_cast<std::uint8_t>(value >> shift);
    return *this;
  }
  core::Bytes take() { return std::move(out_); }

 private:
  core::Bytes out_;
  std::size_t at_ = 0;
};

}  // namespace

// The timestamp is big-endian here but little-endian for calls and file transfers. Making them
// alike would keep stored records from opening.
core::Bytes direct_message_storage_aad(const core::Id32& message_id, const core::Id32& peer_id,
                                       const core::Id32& sender_id, std::uint64_t timestamp) {
  return BlockWriter(136)
      .put(kDirectMessageStorageLabel)
      .put(message_id)
      .put(peer_id)
      .put(sender_id)
      .put_be(timestamp)
      .take();
}

core::Bytes direct_call_storage_aad(const core::Id32& call_id, const core::Id32& peer_id,
                                    std::uint64_t started_at) {
  return BlockWriter(101)
      .put(kDirectCallStorageLabel)
      .put(call_id)
      .put(peer_id)
      .put_le(started_at)
      .take();
}

core::Bytes file_transfer_storage_aad(const core::Id32& transfer_id, std::uint64_t timestamp) {
  return BlockWriter(71).put(kFileTransferStorageLabel).put(transfer_id).put_le(timestamp).take();
}

// The key has no length in front; it can vary in size without ambiguity because it is the last
// part.
core::Bytes app_preferences_storage_aad(std::string_view key) {
  return BlockWriter(kAppPreferencesStorageLabel.size() + key.size())
      .put(kAppPreferencesStorageLabel)
      .put(key)
      .take();
}

std::string utf8_lossy(core::ByteView bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t need = 0;
    // Narrowed below for four lead bytes: E0 and F0 to shut out overlong forms, ED to shut out
    // surrogates, F4 to stay within U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
      // by itself.
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The maximal valid prefix is replaced by one U+FFFD when the sequence is cut short.
    std::size_t j = 1;
    bool complete = true;
    for (; j <= need; ++j) {
      if (i + j >= n) {
        complete = false;
        break;
      }
      std::uint8_t c = bytes[i + j];
      std::uint8_t low = j == 1 ? lo : 0x80, high = j == 1 ? hi : 0xBF;
      if (c < low || c > high) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
      i += need + 1;
    } else {
      out.append(kReplacement);
      // j counts the bytes accepted so far, and the offending byte is looked at afresh. E2 82 41
      // stops at j = 2, giving one U+FFFD and then "A"; ED A0 80 stops at j = 1 and gives three.
      i += j;
    }
  }
  return out;
}

ContextResult<core::Bytes> seal_direct_message_content(
    const StorageKey& key, const core::Id32& message_id, const core::Id32& peer_id,
    const core::Id32& sender_id, std::uint64_t timestamp, core::ByteView content) {
  auto sealed = seal_record(key, content,
                            direct_message_storage_aad(message_id, peer_id, sender_id, timestamp));
  if (!sealed) {
    return std::unexpected(
        with_context("failed to encrypt direct message for storage", sealed.error()));
  }
  return std::move(*sealed);
}

ContextResult<std::string> open_direct_message_content(const StorageKey& key,
                                                       const DirectMessageRow& row) {
  auto opened = open_record(
      key, row.content, direct_message_storage_aad(row.id, row.peer_id, row.sender, row.timestamp));
  if (!opened) {
    return std::unexpected(
        with_context("failed to decrypt direct message from storage", opened.error()));
  }
  // Invalid bytes do not make the opening fail; the message is kept with replacement characters in
  // their place.
  return utf8_lossy(*opened);
}

}  // namespace vovere::storage
