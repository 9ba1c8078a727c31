#pragma once
// SHA-256 (OpenSSL EVP).

#include <memory>

#include "core/bytes.hpp"

namespace vovere::crypto {

using Sha256Digest = core::ByteArray<32>;

Sha256Digest sha256(core::ByteView data);

// Incremental form, for digests over several pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(core::ByteView data);
  Sha256& update(std::string_view text) { return update(core::as_bytes(text)); }
  // The digest; the object is reset afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace vovere::crypto
