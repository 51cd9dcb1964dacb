#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace customer::testing {

// An RSA key pair made at test time, so no private key is ever committed.
class RSAKeyPair {
 public:
  // `type` is "RSA" or "RSA-PSS".
  static std::shared_ptr<const RSAKeyPair> Generate(const char* type = "RSA", unsigned bits = 2048);
  ~RSAKeyPair();
  RSAKeyPair(const RSAKeyPair&) = delete;
  RSAKeyPair& operator=(const RSAKeyPair&) = delete;

  [[nodiscard]] std::string PublicPEM() const;       // "PUBLIC KEY" (SubjectPublicKeyInfo)
  [[nodiscard]] std::string PublicPKCS1PEM() const;  // "RSA PUBLIC KEY"
  [[nodiscard]] std::string PrivatePEM() const;      // "PRIVATE KEY" (PKCS#8)
  // A self-signed certificate for the key.
  [[nodiscard]] std::string CertificatePEM() const;

  struct Handle;
  explicit RSAKeyPair(std::unique_ptr<Handle> handle);
  [[nodiscard]] const Handle* handle() const { return handle_.get(); }

 private:
  std::unique_ptr<Handle> handle_;
};

// An EC P-256 public key, for "not an RSA key" cases.
std::string ECPublicKeyPEM();

// base64url without padding.
std::string Base64URL(std::string_view bytes);

// A compact JWS of `claims` with the header {"alg": alg, "typ": "JWT"}. RS256/384/512 and
// PS256/384/512 sign with `key`; HS256/384/512 use `secret` as the MAC key; "none" leaves
// the signature empty.
std::string SignToken(const boost::json::object& claims, std::string_view alg,
                      const RSAKeyPair* key, std::string_view secret = {});
// The same with a header of the caller's choosing; the algorithm to sign with is given apart.
std::string SignTokenWithHeader(const boost::json::object& header,
                                const boost::json::object& claims, std::string_view sign_alg,
                                const RSAKeyPair* key, std::string_view secret = {});

// The lowest level: signs base64url(header_json) "." base64url(payload) as given.
std::string SignCompact(std::string_view header_json, std::string_view payload,
                        std::string_view sign_alg, const RSAKeyPair* key,
                        std::string_view secret = {});

}  // namespace customer::testing
