#include "http/jwt.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/mutex.h"
#include "http/detail/openssl_handles.h"

namespace customer::http {

// The digests of the RSA PKCS#1 v1.5 family, in the order of JWT::Key::verifiers.
constexpr std::array<const char*, 3> kDigests = {"SHA256", "SHA384", "SHA512"};

struct JWT::Key {
  detail::PKeyPtr public_key;  // empty when the configured text is not a usable RSA key
  std::string error;           // why it is not
  // One verification context per digest, set up with the key once: setting one up fetches
  // the digest and the key's operations by name, which costs about a tenth of a verification.
  // Each verification works on a copy, so these are only ever read and threads may share them.
  std::array<detail::MDContextPtr, kDigests.size()> verifiers;
};

namespace {

// Failures of the verifier itself; the callers put their own context in front.
core::Error Refusal(std::string text) {
  return core::Error::New(std::move(text), core::ErrNoAccess);
}

std::unique_ptr<JWT::Key> NewKey(detail::PKeyPtr public_key, std::string error) {
  auto key = std::make_unique<JWT::Key>();
  for (std::size_t i = 0; public_key && i < kDigests.size(); ++i) {
    // A context that cannot be set up stays empty, and every signature of its algorithm is
    // then refused as invalid.
    detail::MDContextPtr context(EVP_MD_CTX_new());
    if (context && EVP_DigestVerifyInit_ex(context.get(), nullptr, kDigests[i], nullptr, nullptr,
                                           public_key.get(), nullptr) == 1) {
      key->verifiers[i] = std::move(context);
    }
  }
  ERR_clear_error();
  key->public_key = std::move(public_key);
  key->error = std::move(error);
  return key;
}

// Reads the first PEM block: a SubjectPublicKeyInfo ("PUBLIC KEY"), a PKCS#1 RSA public key
// ("RSA PUBLIC KEY") or a certificate whose key is taken. Private keys are refused: the
// setting is meant to hold public material only.
std::unique_ptr<JWT::Key> ParsePublicKey(std::string_view pem) {
  constexpr const char* kNotPEM = "key must be a PEM encoded PKCS1 or PKIX public key";
  constexpr const char* kNotRSA = "key is not a valid RSA public key";
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return NewKey(nullptr, kNotPEM);
  }
  detail::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return NewKey(nullptr, "cannot read the key text");

  char* raw_name = nullptr;
  char* raw_header = nullptr;
  unsigned char* raw_data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length) != 1) {
    return NewKey(nullptr, kNotPEM);
  }
  detail::OpenSSLBytesPtr<char> name(raw_name);
  detail::OpenSSLBytesPtr<char> header(raw_header);
  detail::OpenSSLBytesPtr<unsigned char> data(raw_data);

  const std::string_view label(name.get());
  const unsigned char* cursor = data.get();
  detail::PKeyPtr key;
  if (label == "PUBLIC KEY") {
    key.reset(d2i_PUBKEY(nullptr, &cursor, length));
  } else if (label == "RSA PUBLIC KEY") {
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length));
  } else if (label == "CERTIFICATE") {
    detail::X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
    if (certificate) key.reset(X509_get_pubkey(certificate.get()));
  } else {
    return NewKey(nullptr, kNotPEM);
  }
  if (!key) return NewKey(nullptr, fmt::format("cannot decode the {} block", label));
  // An RSA-PSS key would only verify PSS signatures, which tokens may not use.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return NewKey(nullptr, kNotRSA);
  return NewKey(std::move(key), {});
}

// base64url without padding, the alphabet of every JWS segment. Only the canonical spelling
// is accepted: the bits the last character carries beyond the final byte must be zero, so one
// token has exactly one text (a cache or deny list keyed by the text cannot be sidestepped).
std::optional<std::string> DecodeSegment(std::string_view segment) {
  static constexpr auto kTable = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return table;
  }();
  if (segment.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(segment.size() / 4 * 3 + 2);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : segment) {
    const int value = kTable[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if ((buffer & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<boost::json::object> DecodeObject(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

// The index in kDigests of a member of the RSA PKCS#1 v1.5 family, or nothing for any other
// algorithm.
std::optional<std::size_t> DigestOf(std::string_view alg) {
  if (alg == "RS256") return 0;
  if (alg == "RS384") return 1;
  if (alg == "RS512") return 2;
  return std::nullopt;
}

std::string AlgorithmText(const boost::json::object& header) {
  const auto* alg = header.if_contains("alg");
  if (alg == nullptr) return {};
  if (alg->is_string()) return std::string(alg->get_string());
  return boost::json::serialize(*alg);
}

bool VerifySignature(const EVP_MD_CTX* verifier, std::string_view signed_part,
                     std::string_view signature) {
  detail::MDContextPtr context(EVP_MD_CTX_new());
  const bool ok =
      verifier != nullptr && context && EVP_MD_CTX_copy_ex(context.get(), verifier) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1;
  ERR_clear_error();
  return ok;
}

// A NumericDate claim in seconds, or nothing when it is not a number.
std::optional<double> Seconds(const boost::json::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

core::Status CheckTimes(const boost::json::object& claims, double now) {
  if (const auto* exp = claims.if_contains("exp")) {
    const auto seconds = Seconds(*exp);
    if (!seconds) return core::Fail(Refusal("token has invalid claims: exp claim has wrong type"));
    if (!(now < *seconds)) return core::Fail(Refusal("token has invalid claims: token is expired"));
  }
  if (const auto* nbf = claims.if_contains("nbf")) {
    const auto seconds = Seconds(*nbf);
    if (!seconds) return core::Fail(Refusal("token has invalid claims: nbf claim has wrong type"));
    if (now < *seconds) {
      return core::Fail(Refusal("token has invalid claims: token is not valid yet"));
    }
  }
  return {};
}

core::Status CheckAudience(const boost::json::object& claims, std::string_view audience) {
  if (audience.empty()) return {};
  const auto* aud = claims.if_contains("aud");
  bool found = false;
  if (aud != nullptr && aud->is_string()) {
    found = aud->get_string() == audience;
  } else if (aud != nullptr && aud->is_array()) {
    for (const auto& item : aud->get_array()) {
      if (!item.is_string()) {
        return core::Fail(Refusal("token has invalid claims: aud claim has wrong type"));
      }
      found = found || item.get_string() == audience;
    }
  } else if (aud != nullptr) {
    return core::Fail(Refusal("token has invalid claims: aud claim has wrong type"));
  }
  if (!found) return core::Fail(Refusal("token has invalid claims: token has invalid audience"));
  return {};
}

core::Status CheckIssuer(const boost::json::object& claims, std::string_view issuer) {
  if (issuer.empty()) return {};
  const auto* iss = claims.if_contains("iss");
  if (iss == nullptr || !iss->is_string() || iss->get_string() != issuer) {
    return core::Fail(Refusal("token has invalid claims: token has invalid issuer"));
  }
  return {};
}

bool NamesManager(const boost::json::object& claims, const JWTSettings& settings) {
  if (settings.ManagerClaim.empty()) return false;
  const auto* claim = claims.if_contains(settings.ManagerClaim);
  if (claim == nullptr) return false;
  const auto is_manager_role = [&](const boost::json::value& role) {
    // A blank role never makes a manager, even when a stray comma put one into the list.
    return role.is_string() && !role.get_string().empty() &&
           std::ranges::find(settings.ManagerRoles, std::string_view(role.get_string())) !=
               settings.ManagerRoles.end();
  };
  if (claim->is_array()) return std::ranges::any_of(claim->get_array(), is_manager_role);
  return is_manager_role(*claim);
}

// Parses and verifies a compact JWS and its registered claims; gives the claims object.
core::Result<boost::json::object> Verify(std::string_view token, const JWT::Key& key,
                                         const JWTSettings& settings, double now) {
  const auto first_dot = token.find('.');
  const auto second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return core::Fail(Refusal("token is malformed: token contains an invalid number of segments"));
  }
  const auto header_part = token.substr(0, first_dot);
  const auto claims_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const auto signature_part = token.substr(second_dot + 1);

  const auto header_json = DecodeSegment(header_part);
  if (!header_json) {
    return core::Fail(Refusal("token is malformed: could not base64 decode header"));
  }
  const auto header = DecodeObject(*header_json);
  if (!header) return core::Fail(Refusal("token is malformed: could not JSON decode header"));

  // The algorithm is settled before anything is verified: only the RSA PKCS#1 v1.5 family
  // is acceptable, whatever the token claims to be signed with.
  const std::string alg = AlgorithmText(*header);
  const auto digest = DigestOf(alg);
  if (!digest) return core::Fail(Refusal(fmt::format("unexpected signing method: {}", alg)));
  // No header extension is understood here, so a token that marks one as critical must be
  // refused rather than read as if the extension were absent.
  if (const auto* crit = header->if_contains("crit")) {
    return core::Fail(Refusal(fmt::format("token has unsupported critical header parameters: {}",
                                          boost::json::serialize(*crit))));
  }

  const auto signature = DecodeSegment(signature_part);
  if (!signature) {
    return core::Fail(Refusal("token is malformed: could not base64 decode signature"));
  }
  if (!VerifySignature(key.verifiers[*digest].get(), token.substr(0, second_dot), *signature)) {
    return core::Fail(Refusal("token signature is invalid"));
  }

  const auto claims_json = DecodeSegment(claims_part);
  if (!claims_json)
    return core::Fail(Refusal("token is malformed: could not base64 decode claims"));
  auto claims = DecodeObject(*claims_json);
  if (!claims) return core::Fail(Refusal("token is malformed: could not JSON decode claims"));

  if (auto ok = CheckTimes(*claims, now); !ok) return core::Fail(ok.error());
  if (auto ok = CheckAudience(*claims, settings.Audience); !ok) return core::Fail(ok.error());
  if (auto ok = CheckIssuer(*claims, settings.Issuer); !ok) return core::Fail(ok.error());
  return std::move(*claims);
}

// Longer tokens are verified on every use: the cache holds at most CacheSize of these.
constexpr std::size_t kMaxCachedTokenBytes = 8 << 10;

}  // namespace

// Verified tokens by their exact text, most recently used first. An entry whose "exp" has
// passed is dropped before any lookup, so it cannot be found; "nbf" is tested on every hit.
class JWT::Cache {
 public:
  explicit Cache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<TokenClaims> Find(std::string_view token, double now) EXCLUDES(mutex_) {
    if (capacity_ == 0) return std::nullopt;
    core::MutexLock lock(mutex_);
    DropExpired(now);
    const auto found = index_.find(token);
    if (found == index_.end()) return std::nullopt;
    const Entry& entry = *found->second;
    // Not valid yet (a clock that went back): the full check gives the refusal.
    if (entry.not_before && now < *entry.not_before) return std::nullopt;
    if (entry.expires && !(now < *entry.expires)) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, found->second);
    return entry.claims;
  }

  // Only for a token that passed the whole check at `now`.
  void Add(std::string_view token, const TokenClaims& claims, const boost::json::object& payload,
           double now) EXCLUDES(mutex_) {
    if (capacity_ == 0 || token.size() > kMaxCachedTokenBytes) return;
    std::optional<double> expires;
    std::optional<double> not_before;
    if (const auto* exp = payload.if_contains("exp")) expires = Seconds(*exp);
    if (const auto* nbf = payload.if_contains("nbf")) not_before = Seconds(*nbf);
    if (expires && !(now < *expires)) return;
    core::MutexLock lock(mutex_);
    if (index_.contains(token)) return;  // another request verified it meanwhile
    entries_.push_front(Entry{std::string(token), claims, expires, not_before});
    const std::string_view key = entries_.front().token;
    index_.emplace(key, entries_.begin());
    if (expires) by_expiry_.emplace(*expires, key);
    while (entries_.size() > capacity_) Erase(std::prev(entries_.end()));
  }

  std::size_t Size() const EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string token;
    TokenClaims claims;
    std::optional<double> expires;
    std::optional<double> not_before;
  };
  using Entries = std::list<Entry>;

  void DropExpired(double now) REQUIRES(mutex_) {
    while (!by_expiry_.empty() && !(now < by_expiry_.begin()->first)) {
      Erase(index_.at(by_expiry_.begin()->second));
    }
  }

  void Erase(Entries::iterator entry) REQUIRES(mutex_) {
    // The keys of the index and the expiry set point into the entry's own text: drop them
    // before the entry.
    const std::string_view key = entry->token;
    if (entry->expires) by_expiry_.erase({*entry->expires, key});
    index_.erase(key);
    entries_.erase(entry);
  }

  const std::size_t capacity_;
  mutable core::Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);
  std::unordered_map<std::string_view, Entries::iterator> index_ GUARDED_BY(mutex_);
  std::set<std::pair<double, std::string_view>> by_expiry_ GUARDED_BY(mutex_);
};

JWT::JWT(JWTSettings settings, Clock clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      key_(ParsePublicKey(settings_.PublicKey)),
      cache_(std::make_unique<Cache>(settings_.CacheSize)) {}

JWT::~JWT() = default;

std::size_t JWT::CachedTokens() const { return cache_->Size(); }

core::Result<std::string> JWT::Validate(std::string_view token) const {
  auto claims = ValidateClaims(token);
  if (!claims) return core::Fail(claims.error());
  return std::move(claims->user_id);
}

core::Result<TokenClaims> JWT::ValidateClaims(std::string_view token) const {
  if (!key_->public_key) {
    return core::Fail(core::Error::New("failed to parse rsa public key on <Validate> of <JWT>",
                                       Refusal(key_->error), core::ErrNoAccess));
  }
  const double now = std::chrono::duration<double>(clock_().time_since_epoch()).count();
  if (auto cached = cache_->Find(token, now)) return std::move(*cached);
  auto claims = Verify(token, *key_, settings_, now);
  if (!claims) {
    return core::Fail(core::Error::New("failed to parse jwt token on <Validate> of <JWT>",
                                       claims.error(), core::ErrNoAccess));
  }
  const auto* id = claims->if_contains("id");
  if (id == nullptr || !id->is_string()) {
    return core::Fail("data is empty or not a string on <Validate> of <JWT>", core::ErrNoAccess);
  }
  TokenClaims verified{std::string(id->get_string()), NamesManager(*claims, settings_)};
  cache_->Add(token, verified, *claims, now);
  return verified;
}

}  // namespace customer::http
