/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call or over several pieces. A Sha256
 * object owns one context, made ready by the constructor and again by finish, so it can hash one
 * message after another. Once moved from it holds no context and may only be destroyed or assigned
 * to.
 */
#include "crypto/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace vovere::crypto {

namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
  void reset() {
    // The null test catches a failed EVP_MD_CTX_new, which the member initialiser has no way to
    // report.
    if (md == nullptr || EVP_DigestInit_ex(md, sha256_md(), nullptr) != 1) std::abort();
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) { ctx_->reset(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(core::ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  ctx_->reset();
  return out;
}

Sha256Digest sha256(core::ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // One-shot digest; allocation failure in OpenSSL is fatal.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

}  // namespace vovere::crypto
