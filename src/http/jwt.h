#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace customer::http {

// What the token check needs to know; filled by the wiring from the configuration.
struct JWTSettings {
  // RSA public key in PEM form: SubjectPublicKeyInfo, PKCS#1 or a certificate.
  std::string PublicKey;
  std::string Issuer;    // expected "iss"; empty skips the test
  std::string Audience;  // expected member of "aud"; empty skips the test
  // A token belongs to a manager when this claim (a text or a list of texts) holds one of
  // ManagerRoles. An empty claim name makes nobody a manager.
  std::string ManagerClaim = "role";
  std::vector<std::string> ManagerRoles = {"admin", "manager"};
  // Tokens that passed the whole check, kept under their full text so the next use of the
  // same token skips the signature (least recently used out). 0 turns the cache off.
  std::size_t CacheSize = 10'000;
};

// What a valid token says about its bearer.
struct TokenClaims {
  std::string user_id;
  bool is_manager = false;
};

// Verifies Bearer tokens: compact JWS signed with RS256, RS384 or RS512 by the configured key.
// Built once and shared by every request thread. A token that passed the whole check is
// remembered (bounded, see JWTSettings::CacheSize); every use of a remembered token still
// tests "exp" and "nbf" against the clock, and an entry is dropped once its "exp" passes.
// Only the exact text that was verified is ever found, so an altered token meets the full
// check.
class JWT {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The key is parsed here, once. A key that does not parse does not stop construction: every
  // validation then fails with the reason, so a misconfigured key shows on secured requests
  // while the rest of the service keeps working.
  explicit JWT(JWTSettings settings, Clock clock = {});
  ~JWT();
  JWT(const JWT&) = delete;
  JWT& operator=(const JWT&) = delete;

  // The token's "id" claim.
  [[nodiscard]] core::Result<std::string> Validate(std::string_view token) const;
  // The "id" claim and whether the claims name a manager.
  [[nodiscard]] core::Result<TokenClaims> ValidateClaims(std::string_view token) const;

  // Tokens remembered now; never more than JWTSettings::CacheSize.
  [[nodiscard]] std::size_t CachedTokens() const;

  // The parsed public key, or why the configured text gave none.
  struct Key;
  class Cache;

 private:
  JWTSettings settings_;
  Clock clock_;
  std::unique_ptr<const Key> key_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace customer::http
