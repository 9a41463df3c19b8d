#pragma once
// minisign signatures on libsodium: the public key as the updater configuration carries it (the
// base64 of the two-line key file), signature files with a pre-hashed ("ED", BLAKE2b-512) or a
// legacy ("Ed") signature, and the global signature over the signature and its trusted comment.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qvcam::webview::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 of the file
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " lead
  std::array<uint8_t, 64> global_signature{};
};

// `text` is the base64 of the key file ("untrusted comment: ..." and the key line).
Result<PublicKey> read_public_key(std::string_view text);
// `text` is the signature file itself, or its base64.
Result<Signature> read_signature(std::string_view text);

// The key id as minisign prints it (16 upper-case hex digits, most significant byte first).
std::string key_id_text(const KeyId& id);

// The value of a tab-separated "<name>:<value>" field of a trusted comment.
std::optional<std::string> comment_field(std::string_view trusted_comment, std::string_view name);

// Checks a file fed piece by piece: pre-hashed signatures hash the pieces as they come, so the
// check at the end needs no second pass over the bytes. Legacy signatures sign the whole file,
// which `finish` then receives.
class Verifier {
 public:
  Verifier(const PublicKey& key, Signature signature);
  void update(std::string_view piece);
  // `whole` is every piece together (read only for a legacy signature). Succeeds only when the
  // key id matches, the file signature and the global signature both verify.
  Result<void> finish(std::string_view whole);
  const Signature& signature() const { return signature_; }

 private:
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state hash_{};
};

// One-shot form of Verifier.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view file);

}  // namespace qvcam::webview::minisign
