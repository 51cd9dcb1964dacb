/*
 * Makes RSA and EC keys with OpenSSL, writes them out as PEM, and signs compact tokens with them.
 * SignToken builds a header and passes it to SignTokenWithHeader, which serializes both objects
 * for SignCompact; that one encodes the parts and has Sign produce the raw signature. OpenSSL
 * failures checked here surface as exceptions through Die.
 */
#include "support/token_signer.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <vector>

namespace customer::testing {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct MDContextFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct PKeyContextFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

[[noreturn]] void Die(const char* what) {
  throw std::runtime_error(std::string("openssl: ") + what);
}

// Runs `write` on a memory BIO and returns the text; `write` must return 1 on success. The bytes
// belong to the BIO, so they are copied into the string before it is freed.
template <typename Write>
std::string ToPEM(Write write) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) Die("PEM write failed");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

const EVP_MD* Digest(std::string_view alg) {
  // Drops the two-letter family, so "RS256", "PS256" and "HS256" all give "256" and share SHA-256.
  const auto bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  Die("unknown digest");
}

std::string Sign(std::string_view alg, std::string_view input, const RSAKeyPair::Handle* key,
                 std::string_view secret);

}  // namespace

struct RSAKeyPair::Handle {
  PKeyPtr key;
};

RSAKeyPair::RSAKeyPair(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defined here because destroying the unique_ptr needs the complete Handle, which the header only
// declares.
RSAKeyPair::~RSAKeyPair() = default;

std::shared_ptr<const RSAKeyPair> RSAKeyPair::Generate(const char* type, unsigned bits) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree> context(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_generate(context.get(), &raw) != 1) {
    Die("key generation failed");
  }
  auto handle = std::make_unique<Handle>();
  // Takes ownership of the generated key, which from here on is freed with the pair.
  handle->key.reset(raw);
  return std::make_shared<const RSAKeyPair>(std::move(handle));
}

std::string RSAKeyPair::PublicPEM() const {
  return ToPEM([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, handle_->key.get()); });
}

std::string RSAKeyPair::PublicPKCS1PEM() const {
  // The PKCS#1 form is written through the key's own DER encoder.
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, hence the OPENSSL_free below.
  const int length = i2d_PublicKey(handle_->key.get(), &der);
  if (length <= 0) Die("PKCS#1 encoding failed");
  // PEM_write_bio returns the number of bytes written, so it is mapped to the 1 that ToPEM
  // expects.
  std::string pem = ToPEM(
      [&](BIO* bio) { return PEM_write_bio(bio, "RSA PUBLIC KEY", "", der, length) > 0 ? 1 : 0; });
  OPENSSL_free(der);
  return pem;
}

std::string RSAKeyPair::PrivatePEM() const {
  return ToPEM([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, handle_->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string RSAKeyPair::CertificatePEM() const {
  std::unique_ptr<X509, X509Free> certificate(X509_new());
  if (!certificate) Die("X509_new failed");
  // Versions count from zero in the encoding, so 2 means X.509 v3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  // Valid from now for 3600 seconds, one hour.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  // Points into the certificate, which keeps ownership, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("token issuer"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  // Signing comes last because the signature covers the fields set above. The key signs its own
  // public half, and issuer equals subject, which makes the certificate self-signed.
  if (X509_set_pubkey(certificate.get(), handle_->key.get()) != 1 ||
      X509_sign(certificate.get(), handle_->key.get(), EVP_sha256()) == 0) {
    Die("certificate signing failed");
  }
  return ToPEM([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
}

std::string ECPublicKeyPEM() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("EC key generation failed");
  return ToPEM([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
}

// Collects bits in `buffer` and emits a character for each six. The byte 0xFF gives '_' from its
// top six bits and leaves two; the tail shifts those left by 4, to 48, which is 'w', so the result
// is "_w". Old high bits shifted out of `buffer` were already emitted.
std::string Base64URL(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

namespace {

std::string Sign(std::string_view alg, std::string_view input, const RSAKeyPair::Handle* key,
                 std::string_view secret) {
  // Returns before the digest lookup, which would reject "none", so neither key nor secret is
  // needed.
  if (alg == "none") return {};
  const EVP_MD* digest = Digest(alg);
  if (alg.starts_with("HS")) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(digest, secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
             &length) == nullptr) {
      Die("HMAC failed");
    }
    return std::string(reinterpret_cast<const char*>(mac), length);
  }
  if (key == nullptr) Die("an RSA algorithm needs a key");
  std::unique_ptr<EVP_MD_CTX, MDContextFree> context(EVP_MD_CTX_new());
  // Set by the init call and owned by the digest context, so it must not be freed separately.
  EVP_PKEY_CTX* pkey_context = nullptr;
  if (!context ||
      EVP_DigestSignInit(context.get(), &pkey_context, digest, nullptr, key->key.get()) != 1) {
    Die("sign init failed");
  }
  // PS and RS differ only in this padding step, which has to come between init and signing. The
  // salt is as long as the digest, as the JWT PS algorithms require.
  if (alg.starts_with("PS") &&
      (EVP_PKEY_CTX_set_rsa_padding(pkey_context, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_context, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    Die("PSS set-up failed");
  }
  std::size_t length = 0;
  // A first call without an output buffer only asks for the largest signature size; the second
  // signs and sets `length` to the bytes really written.
  if (EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    Die("sign size failed");
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    Die("sign failed");
  }
  return std::string(reinterpret_cast<const char*>(signature.data()), length);
}

}  // namespace

std::string SignCompact(std::string_view header_json, std::string_view payload,
                        std::string_view sign_alg, const RSAKeyPair* key, std::string_view secret) {
  std::string input = Base64URL(header_json);
  input += '.';
  input += Base64URL(payload);
  // The signature covers the encoded text with its dot, not the raw JSON. `sign_alg` is not
  // compared with the header, so a test can make a token whose header names another algorithm.
  const std::string signature =
      Sign(sign_alg, input, key == nullptr ? nullptr : key->handle(), secret);
  return input + "." + Base64URL(signature);
}

std::string SignTokenWithHeader(const boost::json::object& header,
                                const boost::json::object& claims, std::string_view sign_alg,
                                const RSAKeyPair* key, std::string_view secret) {
  return SignCompact(boost::json::serialize(header), boost::json::serialize(claims), sign_alg, key,
                     secret);
}

std::string SignToken(const boost::json::object& claims, std::string_view alg,
                      const RSAKeyPair* key, std::string_view secret) {
  return SignTokenWithHeader({{"alg", alg}, {"typ", "JWT"}}, claims, alg, key, secret);
}

}  // namespace customer::testing
