// What checking one Bearer token must cost: RS256 signature checks by OpenSSL with the key
// parsed once, beside the service's own token check on a token shaped as tools/mint-token
// makes them. Generates its key pair in process and signs once.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "http/jwt.h"

namespace {

constexpr const char* kProgram = "bench-rs256-verify";
constexpr const char* kUsage = R"(usage: bench-rs256-verify [--duration S] [--count N] [--bits N]

Makes an RSA key pair, signs one token and checks it over and over, taking turns between:
  openssl_pkey_verify      SHA-256 of the signed part, then EVP_PKEY_verify on a context
                           prepared once: the arithmetic alone
  openssl_digest_verify    EVP_DigestVerifyInit with SHA-256 fetched once, then
                           EVP_DigestVerify, a fresh digest context per check
  openssl_digest_by_name   the same with the digest named at every check ("SHA256")
  service_jwt_validate     the service's token check (segments, base64url, JSON, signature,
                           exp, iss, aud, id)
Prints one JSON object with, for each, "verifies_per_second", "us_per_verify", p50/p99 and
the process's CPU microseconds per check.

  --duration  seconds for all of them together (default 5)
  --count     checks of each; ends a variant early when reached
  --bits      modulus size (default 2048)
)";

// These stateless deleters let unique_ptr release each OpenSSL handle through its own free
// function. unique_ptr skips the deleter for a null pointer, so a failed constructor needs only a
// null test.
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MDFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct BIOFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Turns each three bytes into four characters of six bits and writes no "=" padding, the form JWT
// segments use. A 2048-bit key gives a 256-byte signature: 85 full groups make 340 characters and
// the one byte left makes 2 more, 342 in all.
std::string Base64URL(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Adding to i rather than subtracting from size matters because size is unsigned: size - 2 would
  // wrap round for an empty or one-byte input and the loop would read past the end.
  for (; i + 2 < size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == size) {
    // One byte left fills the top 8 of 24 bits, and two characters carry it with four zero bits at
    // the end: "f" (0x66) becomes "Zg".
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == size) {
    // Two bytes left need three characters, the last padded with two zero bits: "fo" becomes
    // "Zm8".
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64URL(std::string_view text) {
  return Base64URL(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(kProgram, kUsage,
                         {{"--duration", "5"}, {"--count", ""}, {"--bits", "2048"}});
  options.Parse(argc, argv);
  const bench::Bound bound = bench::BoundOf(options);
  const auto bits = static_cast<unsigned>(options.Integer("--bits", 1024, 8192));

  // This pair holds the private half too. It serves only to sign the token and to export the
  // public key.
  PKey key(EVP_RSA_gen(bits));
  if (!key) bench::Die(kProgram, "cannot generate an RSA key");

  // A token as tools/mint-token signs them for a local stack.
  const auto now = static_cast<long long>(std::time(nullptr));
  const std::string user = "6560f1a2b3c4d5e6f7a8b901";
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  // The times are bare JSON numbers in seconds. An expiry 86400 seconds ahead, one day, keeps the
  // token valid through a benchmark run, and the issuer and audience must match the settings given
  // to the service's check below.
  const std::string claims = "{\"id\":\"" + user + "\",\"iat\":" + std::to_string(now) +
                             R"(,"iss":"bench","aud":"bench","exp":)" +
                             std::to_string(now + 86400) + "}";
  // The signature covers exactly these bytes, the two encoded segments and the dot between them,
  // so the OpenSSL variants check this string and not the decoded JSON.
  const std::string signed_part = Base64URL(header) + "." + Base64URL(claims);
  std::vector<unsigned char> signature;
  {
    std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    // With a null output buffer EVP_DigestSign only reports the largest size the signature may
    // take. RSA keys default to PKCS #1 v1.5 padding here, which is what RS256 calls for.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, Bytes(signed_part), signed_part.size()) != 1) {
      bench::Die(kProgram, "cannot sign");
    }
    signature.resize(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, Bytes(signed_part),
                       signed_part.size()) != 1) {
      bench::Die(kProgram, "cannot sign");
    }
    // The second call stores the length really written in size. Trimming to it keeps unused bytes
    // out of the token.
    signature.resize(size);
  }
  const std::string token = signed_part + "." + Base64URL(signature.data(), signature.size());

  std::string public_pem;
  {
    std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
      bench::Die(kProgram, "cannot write the public key");
    }
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the text is copied into public_pem before the
    // BIO is freed at the end of this block.
    const long size = BIO_get_mem_data(bio.get(), &data);
    public_pem.assign(data, static_cast<std::size_t>(size));
  }
  // The checks below see only the public half, parsed once, as the service does.
  PKey public_key;
  {
    // This BIO reads public_pem in place without copying, so the string has to outlive it.
    std::unique_ptr<BIO, BIOFree> bio(
        BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
    public_key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!public_key) bench::Die(kProgram, "cannot read the public key back");
  }

  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> verify_ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr));
  // Initialisation must come first, since the padding and digest settings apply to the operation
  // it selects. Naming SHA-256 makes the check cover the digest identifier inside the signature as
  // well as the 32 hash bytes.
  if (!verify_ctx || EVP_PKEY_verify_init(verify_ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(verify_ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(verify_ctx.get(), EVP_sha256()) != 1) {
    bench::Die(kProgram, "cannot prepare a verification context");
  }
  std::unique_ptr<EVP_MD, MDFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!sha256) bench::Die(kProgram, "cannot fetch SHA-256");

  customer::http::JWT jwt(
      customer::http::JWTSettings{.PublicKey = public_pem, .Issuer = "bench", .Audience = "bench"});

  std::vector<bench::Variant> variants;
  // Each variant returns true for a good check, or fills error and returns false. The lambdas
  // capture by reference, so the keys, contexts, token and signature must stay alive until
  // Interleave returns.
  variants.push_back({"openssl_pkey_verify", [&](std::string& error) {
                        unsigned char digest[SHA256_DIGEST_LENGTH];
                        SHA256(Bytes(signed_part), signed_part.size(), digest);
                        // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative
                        // number for other errors, so only a comparison with 1 is right; a plain
                        // truth test would accept the errors.
                        if (EVP_PKEY_verify(verify_ctx.get(), signature.data(), signature.size(),
                                            digest, sizeof digest) == 1) {
                          return true;
                        }
                        error = "the signature does not verify";
                        return false;
                      }});
  variants.push_back({"openssl_digest_verify", [&](std::string& error) {
                        std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
                        if (ctx &&
                            EVP_DigestVerifyInit(ctx.get(), nullptr, sha256.get(), nullptr,
                                                 public_key.get()) == 1 &&
                            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                             Bytes(signed_part), signed_part.size()) == 1) {
                          return true;
                        }
                        error = "the signature does not verify";
                        return false;
                      }});
  variants.push_back({"openssl_digest_by_name", [&](std::string& error) {
                        std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
                        if (ctx &&
                            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                                    public_key.get(), nullptr) == 1 &&
                            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                             Bytes(signed_part), signed_part.size()) == 1) {
                          return true;
                        }
                        error = "the signature does not verify";
                        return false;
                      }});
  variants.push_back({"service_jwt_validate", [&](std::string& error) {
                        auto id = jwt.Validate(token);
                        // Comparing the id as well shows that the claims were decoded correctly,
                        // beyond the token being accepted.
                        if (id && *id == user) return true;
                        error = id ? "wrong id " + *id : id.error().Text();
                        return false;
                      }});

  std::string error;
  // A failing check ends in Die with its message, before any figures are printed.
  if (!bench::Interleave(variants, bound, 50, error)) bench::Die(kProgram, error);

  std::string out = "{\"name\":\"rs256-verify\",\"bits\":" + std::to_string(bits);
  for (auto& variant : variants) {
    const double count = static_cast<double>(variant.series.micros.size());
    char per[64];
    // Mean time per check: 2 seconds over 40000 checks gives 50.00. With no checks it prints 0.00,
    // as a division by zero would give text that is not valid JSON.
    std::snprintf(per, sizeof per, ",\"us_per_verify\":%.2f",
                  count > 0 ? variant.series.seconds * 1e6 / count : 0.0);
    std::string figures = variant.series.JSON("verifies_per_second", variant.cpu_micros);
    // The extra member starts with a comma and goes in just before the closing brace, so {"a":1}
    // becomes {"a":1,"us_per_verify":50.00}. This relies on JSON returning a non-empty object with
    // the brace as its last character.
    figures.insert(figures.size() - 1, per);
    out += ",\"" + variant.name + "\":" + figures;
  }
  out += "}";
  std::puts(out.c_str());
  return 0;
}
