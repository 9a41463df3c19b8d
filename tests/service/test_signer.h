#pragma once
// A minisign key pair made at run time, for tests that sign the installers the fake service
// offers: keys and signatures in the same text forms as the minisign command writes.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qvcam::testing {

class TestSigner {
 public:
  TestSigner() {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key_id_.data(), key_id_.size());
    crypto_sign_keypair(public_.data(), secret_.data());
  }

  // The base64 of the two-line public key file, as the updater configuration carries it.
  std::string public_key() const {
    std::string raw = "Ed" + bytes(key_id_) + bytes(public_);
    return base64("untrusted comment: minisign public key " + hex_id() + "\n" + base64(raw) + "\n");
  }

  // The base64 of a signature file for `file`.
  std::string sign(std::string_view file, const std::string& trusted_comment, bool prehashed = true) const {
    std::array<unsigned char, 64> sig{};
    if (prehashed) {
      std::array<unsigned char, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(file.data()),
                         file.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(file.data()),
                           file.size(), secret_.data());
    }
    std::string global_message = bytes(sig) + trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                         secret_.data());
    std::string text = "untrusted comment: signature from minisign secret key\n" +
                       base64(std::string(prehashed ? "ED" : "Ed") + bytes(key_id_) + bytes(sig)) +
                       "\ntrusted comment: " + trusted_comment + "\n" + base64(bytes(global)) + "\n";
    return base64(text);
  }

  static std::string base64(std::string_view raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }

 private:
  template <size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string hex_id() const {
    std::string out;
    char two[3];
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
      std::snprintf(two, sizeof two, "%02X", *it);
      out += two;
    }
    return out;
  }

  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace qvcam::testing
