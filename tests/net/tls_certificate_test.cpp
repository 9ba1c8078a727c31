// The node's self-signed certificates and the TCP TLS set-up.

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/sha256.hpp"
#include "net/tls/certificate.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_config.hpp"
#include "net/tls/verifiers.hpp"

namespace vovere::net {
namespace {

struct ParsedName {
  int type;
  std::string value;  // DNS text or raw IP bytes
};

// Returns copies of the names, or an empty list when the certificate has no such extension,
// because the decoded pointer is then null.
std::vector<ParsedName> subject_alt_names(X509* cert) {
  std::vector<ParsedName> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    // The length is passed explicitly because raw IP bytes can contain zeros. The copy must be
    // made before the names are freed below.
    out.push_back({type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     static_cast<std::size_t>(ASN1_STRING_length(value)))});
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The decoder advances the pointer it is given, so it gets a local one. The caller owns the result
// and must free it; it is null when the bytes do not parse.
X509* parse(const core::Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

TEST(TlsCertificate, SelfSignedP256WithTheOneName) {
  struct Case {
    const char* name;
    int type;
    std::string value;
  };
  // An IP address must become an IP entry of four raw bytes, not DNS text. The explicit length 4
  // keeps the zeros in 7f 00 00 01, where a plain literal would end after the first byte.
  const Case cases[] = {
      {"vovere.local", GEN_DNS, "vovere.local"},
      {"vovere-peer", GEN_DNS, "vovere-peer"},
      {"127.0.0.1", GEN_IPADD, std::string("\x7f\x00\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_node_certificate(c.name);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->hash, crypto::sha256(made->certificate_der));
    X509* cert = parse(made->certificate_der);
    ASSERT_NE(cert, nullptr);
    const auto names = subject_alt_names(cert);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].type, c.type);
    EXPECT_EQ(names[0].value, c.value);
    // Equal issuer and subject only state that the certificate is self-issued; the signature check
    // further down proves it.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)), 0);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    // This key is borrowed from the certificate, so it is not freed here, unlike the one decoded
    // from the private key bytes.
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
    char group[32] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert, pub), 1);  // signed by its own key
    // The stored private key is PKCS#8 and belongs to the certificate.
    const unsigned char* p = made->private_key_der.data();
    PKCS8_PRIV_KEY_INFO* info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(made->private_key_der.size()));
    ASSERT_NE(info, nullptr);
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_free(cert);
  }
}

// Two certificates made for the same name must still differ in both key and content, so a peer's
// hash identifies one run of the set-up.
TEST(TlsCertificate, EveryRunHasItsOwnCertificateAndHash) {
  auto first = tcp_tls_setup();
  auto second = tcp_tls_setup();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->certificate_hash, second->certificate_hash);
  auto a = make_node_certificate(kTcpCertificateName);
  auto b = make_node_certificate(kTcpCertificateName);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->certificate_der, b->certificate_der);
  EXPECT_NE(a->private_key_der, b->private_key_der);
}

// The whole string is compared because the order of the list expresses preference.
TEST(TlsCertificate, SignatureSchemesInOrder) {
  EXPECT_EQ(signature_schemes_list(),
            "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
            "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:"
            "rsa_pkcs1_sha256");
}

TEST(TlsProvider, InstallsOnceForTheProcess) {
  // Makes sure a provider is present whichever tests ran before, so the explicit install that
  // follows has to fail.
  ensure_tls_crypto_provider();
  auto again = install_tls_crypto_provider();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "transport error: TLS crypto provider already installed");
  EXPECT_EQ(tls_crypto_provider().groups, "X25519:P-256:P-384");
}

}  // namespace
}  // namespace vovere::net
