#pragma once
// The program's one SHA-256: packs, bundle downloads and content files are hashed through it.
#include <string>
#include <string_view>

#include <sodium.h>

namespace qvcam {

// One running SHA-256 state: pieces are fed in order, the digest is formatted once at the end.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view piece);
  void update(const void* data, size_t size);
  // 64 lower-case hexadecimal digits; the state must not be fed afterwards.
  std::string hex();

 private:
  crypto_hash_sha256_state state_;
};

std::string sha256_hex(std::string_view data);

}  // namespace qvcam
