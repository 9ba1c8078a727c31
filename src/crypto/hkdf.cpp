/*
 * Computes HMAC-SHA-256 and builds the HKDF extract and expand steps on it, all through one
 * OpenSSL MAC context per thread. A MAC is a start, then updates, then a finish, and each function
 * here runs that sequence to its end before another begins, because the context holds one MAC at a
 * time. hkdf_sha256 chains extraction into expansion through a 32-byte key. A refusal by OpenSSL
 * aborts the process, so callers have no error to check.
 */
#include "crypto/hkdf.hpp"

#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vovere::crypto {

namespace {

// One HMAC-SHA-256 context per thread, re-keyed for each use: fetching the algorithm is
// far dearer than the MAC of a few blocks.
class HmacContext {
 public:
  HmacContext() {
    // A failed fetch leaves ctx_ null, so the one check below covers both failures.
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ != nullptr) ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) std::abort();
  }
  ~HmacContext() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;

  void start(core::ByteView key) {
    // OpenSSL refuses a null key pointer even with length 0.
    static const std::uint8_t empty = 0;
    const std::uint8_t* key_data = key.empty() ? &empty : key.data();
    // The context keeps its digest between uses, so only the first start names it; later ones pass
    // just the new key.
    if (!digest_set_) {
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end(),
      };
      if (EVP_MAC_init(ctx_, key_data, key.size(), params) != 1) std::abort();
      digest_set_ = true;
    } else if (EVP_MAC_init(ctx_, key_data, key.size(), nullptr) != 1) {
      std::abort();
    }
  }
  void update(core::ByteView data) {
    if (!data.empty() && EVP_MAC_update(ctx_, data.data(), data.size()) != 1) std::abort();
  }
  void finish(std::uint8_t* out) {
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_, out, &len, 32) != 1 || len != 32) std::abort();
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool digest_set_ = false;
};

HmacContext& hmac_context() {
  thread_local HmacContext context;
  return context;
}

}  // namespace

core::ByteArray<32> hmac_sha256(core::ByteView key, core::ByteView data) {
  core::ByteArray<32> out;
  auto& h = hmac_context();
  h.start(key);
  h.update(data);
  h.finish(out.data());
  return out;
}

SecretKey hkdf_extract(core::ByteView salt, core::ByteView ikm) {
  static const core::ByteArray<32> zero_salt{};
  SecretKey prk;
  auto& h = hmac_context();
  h.start(salt.empty() ? core::ByteView(zero_salt) : salt);
  h.update(ikm);
  h.finish(prk.data());
  return prk;
}

void hkdf_expand(core::ByteView prk, core::ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) std::abort();
  auto& h = hmac_context();
  SecretKey block;
  std::size_t done = 0;
  // The counter byte is part of each block's input and must not repeat. The size limit ensures
  // that: 8160 bytes end with block 255, and the increment to 0 after it is harmless because done
  // has reached out.size().
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    h.start(prk);
    // Each block after the first also covers the one before it, so blocks can only be made in
    // order.
    if (counter > 1) h.update(block);
    h.update(info);
    h.update(core::ByteView(&counter, 1));
    h.finish(block.data());
    // A request for 40 bytes takes 32 from the first block and 8 from the second.
    std::size_t take = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
}

SecretKey hkdf_expand32(core::ByteView prk, core::ByteView info) {
  SecretKey out;
  hkdf_expand(prk, info, out.span());
  return out;
}

void hkdf_sha256(core::ByteView salt, core::ByteView ikm, core::ByteView info,
                 std::span<std::uint8_t> out) {
  SecretKey prk = hkdf_extract(salt, ikm);
  hkdf_expand(prk, info, out);
}

}  // namespace vovere::crypto
