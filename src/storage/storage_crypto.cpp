/*
 * Adapts the crypto library's calls to the storage layer, passing key, data and label straight
 * through and turning a crypto error into its display text.
 */
#include "storage/storage_crypto.hpp"

#include "crypto/blake3.hpp"
#include "crypto/sealed_box.hpp"

namespace vovere::storage {

std::expected<core::Bytes, std::string> seal_record(const StorageKey& key, core::ByteView plaintext,
                                                    core::ByteView label) {
  auto sealed = crypto::seal_with_label(key, plaintext, label);
  if (!sealed) return std::unexpected(sealed.error().display());
  return std::move(*sealed);
}

// Opening needs the key and the label that the record was sealed with; another label fails
// authentication and comes back as an error.
std::expected<core::Bytes, std::string> open_record(const StorageKey& key, core::ByteView sealed,
                                                    core::ByteView label) {
  auto opened = crypto::open_with_label(key, sealed, label);
  if (!opened) return std::unexpected(opened.error().display());
  return std::move(*opened);
}

core::Id32 keyed_hash(const StorageKey& key, core::ByteView data) {
  return crypto::blake3_keyed(key, data);
}

}  // namespace vovere::storage
