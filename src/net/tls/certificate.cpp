/*
 * Builds a self-signed P-256 certificate with OpenSSL and returns it as DER, with its private key
 * and SHA-256 hash. The fields, names and public key are filled in first, then the signature is
 * made over them, and only then is the result encoded and hashed. Temporary OpenSSL objects sit in
 * OsslPtr, so an early return frees them; a failure carries OpenSSL's queued error texts, or the
 * name of the failed step when there are none.
 */
#include "net/tls/certificate.hpp"

#include <openssl/rand.h>

#include "core/socket_addr.hpp"
#include "crypto/sha256.hpp"
#include "net/tls/openssl_util.hpp"

namespace vovere::net {

using tls_detail::OsslPtr;

namespace {

NetError generator_error(std::string_view step) {
  return NetError::certificate(tls_detail::take_openssl_errors(step));
}

// One general name: IP address when the text parses as one, DNS name otherwise.
bool add_subject_alt_name(X509* cert, std::string_view name) {
  OsslPtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (!entry) return false;
  // Once pushed, the entry belongs to `names`, which frees it on every later return; only a failed
  // push leaves it to be freed by hand.
  if (!sk_GENERAL_NAME_push(names.get(), entry)) {
    GENERAL_NAME_free(entry);
    return false;
  }
  bool ok = false;
  if (auto v4 = core::parse_ipv4(name)) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value) return false;
    // The entry takes ownership of `value`, so nothing is freed here even if filling it fails. The
    // content is the raw address: 4 octets for IPv4, 16 for IPv6.
    GENERAL_NAME_set0_value(entry, GEN_IPADD, value);
    ok = ASN1_OCTET_STRING_set(value, v4->data(), static_cast<int>(v4->size()));
  } else if (auto v6 = core::parse_ipv6(name)) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value) return false;
    GENERAL_NAME_set0_value(entry, GEN_IPADD, value);
    ok = ASN1_OCTET_STRING_set(value, v6->data(), static_cast<int>(v6->size()));
  } else {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (!value) return false;
    GENERAL_NAME_set0_value(entry, GEN_DNS, value);
    ok = ASN1_STRING_set(value, name.data(), static_cast<int>(name.size()));
  }
  return ok &&
         X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

CertificateHash certificate_hash(core::ByteView certificate_der) {
  return crypto::sha256(certificate_der);
}

NetResult<NodeCertificate> make_node_certificate(std::string_view name) {
  // Parameters.
  OsslPtr<X509> cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
    return std::unexpected(generator_error("certificate parameters failed"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return std::unexpected(generator_error("serial number failed"));
  // Also keeps the DER integer within 16 octets: a first byte of 0xff becomes 0x7f, whereas a set
  // top bit would need a zero octet in front.
  serial[0] &= 0x7f;  // positive
  OsslPtr<BIGNUM> serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serial_bn || !BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected(generator_error("serial number failed"));
  // Valid from a day back (clock skew) for ten years; peers never check it.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600))
    return std::unexpected(generator_error("validity failed"));
  // This pointer belongs to `cert`, so the entry is added in place. The issuer is copied from it
  // afterwards, which makes the two equal, as a self-signed certificate needs. OpenSSL accepts a
  // common name of 1 to 64 characters; other lengths fail here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string common_name(name);
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(cert.get(), subject) || !add_subject_alt_name(cert.get(), name))
    return std::unexpected(generator_error("certificate parameters failed"));

  // Key pair.
  OsslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(generator_error("key generation failed"));
  if (!X509_set_pubkey(cert.get(), key.get()))
    return std::unexpected(generator_error("certificate parameters failed"));

  // Self-signature.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(generator_error("signing failed"));

  NodeCertificate out;
  // The first call only measures; the second writes and moves `p` past the end, hence a pointer
  // apart from the buffer's own.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return std::unexpected(generator_error("certificate encoding failed"));
  out.certificate_der.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.certificate_der.data();
  i2d_X509(cert.get(), &p);

  OsslPtr<PKCS8_PRIV_KEY_INFO> pkcs8(EVP_PKEY2PKCS8(key.get()));
  len = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), nullptr) : 0;
  if (len <= 0) return std::unexpected(generator_error("key encoding failed"));
  out.private_key_der.resize(static_cast<std::size_t>(len));
  p = out.private_key_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &p);

  out.hash = certificate_hash(out.certificate_der);
  return out;
}

}  // namespace vovere::net
