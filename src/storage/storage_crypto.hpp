#pragma once
// The sealing and keyed hashing that the history records use, over the crypto library.

#include <expected>
#include <string>

#include "core/bytes.hpp"

namespace vovere::storage {

// The identity's 32-byte storage key.
using StorageKey = core::ByteArray<32>;

// A SealedBox of the plaintext under the key, with the label as associated data; the error is
// the crypto error's display text.
std::expected<core::Bytes, std::string> seal_record(const StorageKey& key, core::ByteView plaintext,
                                                    core::ByteView label);
std::expected<core::Bytes, std::string> open_record(const StorageKey& key, core::ByteView sealed,
                                                    core::ByteView label);

// BLAKE3 in keyed-hash mode.
core::Id32 keyed_hash(const StorageKey& key, core::ByteView data);

}  // namespace vovere::storage
