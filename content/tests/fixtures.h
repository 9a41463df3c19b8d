#pragma once
// Shared test fixtures: a content-signing key made at run time and handed to the program through
// its headless test setting, and the day's log read back as text.
#include <sodium.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace qvcam::content::testing {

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
  // Makes the program trust this key, as a headless test run of the program would.
  void trust() const {
    env::set("QVCAM_HEADLESS", "1");
    env::set("QVCAM_TEST_CONTENT_KEY", public_text());
  }

 private:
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
