#pragma once
// Shared test fixtures: a content-signing key made at run time and handed to the program through
// its headless test setting, and the day's log read back as text.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "content/records.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"

namespace qvcam::content::testing {

// What a signed list gives a file of these bytes.
inline SignedBytes signed_bytes(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return {text, bytes.size()};
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

class SigningKey {
 public:
  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_.data(), secret_.data());
  }
  std::string public_text() const {
    return base64({reinterpret_cast<const char*>(public_.data()), public_.size()});
  }
  std::string raw_signature(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return sig;
  }
  std::string sign(std::string_view message) const { return base64(raw_signature(message)); }
  // A signature whose R is the identity point (small order) and S = h·a: the verification
  // equation [S]B = R + [h]A holds, so only a check that refuses a small-order R refuses it.
  std::string small_order_r_signature(std::string_view message) const {
    unsigned char expanded[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(expanded, secret_.data(), 32);  // the seed
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    unsigned char wide[64] = {};
    std::copy(expanded, expanded + 32, wide);
    unsigned char a[32];
    crypto_core_ed25519_scalar_reduce(a, wide);
    std::string r(32, '\0');
    r[0] = 1;  // the identity point
    std::string s(32, '\0');
    crypto_core_ed25519_scalar_mul(reinterpret_cast<unsigned char*>(s.data()), challenge(r, message).data(),
                                   a);
    return r + s;
  }
  // Whether [S]B = R + [h]A holds for a signature whose R is the identity: the check a lax
  // verifier makes.
  bool holds_with_identity_r(std::string_view message, std::string_view signature) const {
    auto h = challenge(signature.substr(0, 32), message);
    unsigned char sb[32], ha[32];
    if (crypto_scalarmult_ed25519_base_noclamp(
            sb, reinterpret_cast<const unsigned char*>(signature.data()) + 32) != 0)
      return false;
    if (crypto_scalarmult_ed25519_noclamp(ha, h.data(), public_.data()) != 0) return false;
    return std::equal(sb, sb + 32, ha);
  }
  // Makes the program trust this key, as a headless test run of the program would.
  void trust() const {
    env::set("QVCAM_HEADLESS", "1");
    env::set("QVCAM_TEST_CONTENT_KEY", public_text());
  }

 private:
  // h = SHA-512(R || A || message) reduced modulo the group order.
  std::array<unsigned char, 32> challenge(std::string_view r, std::string_view message) const {
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(r.data()), r.size());
    crypto_hash_sha512_update(&state, public_.data(), public_.size());
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state, digest);
    std::array<unsigned char, 32> h;
    crypto_core_ed25519_scalar_reduce(h.data(), digest);
    return h;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
};

// Every line written to the log folder so far.
inline std::string log_text(const std::filesystem::path& folder) {
  std::string all;
  auto names = files::list(folder);
  if (!names) return all;
  for (const auto& name : *names)
    if (auto text = files::read_all(folder / name)) all += *text;
  return all;
}

}  // namespace qvcam::content::testing
