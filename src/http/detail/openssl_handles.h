/*
 * Ties each OpenSSL handle type to its own free function through a stateless deleter, so a handle
 * is released on every return path, early refusals included.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

// Owners of the OpenSSL handles used by the token check.
namespace customer::http::detail {

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MDContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct BIODeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
// For buffers OpenSSL allocates itself, such as those PEM_read_bio hands out. It takes void* so
// that one deleter serves every element type.
struct OpenSSLBytesDeleter {
  void operator()(void* bytes) const noexcept { OPENSSL_free(bytes); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using MDContextPtr = std::unique_ptr<EVP_MD_CTX, MDContextDeleter>;
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
template <typename T>
using OpenSSLBytesPtr = std::unique_ptr<T, OpenSSLBytesDeleter>;

}  // namespace customer::http::detail
