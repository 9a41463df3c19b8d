/*
 * Drives libsodium's incremental SHA-256: the constructor initializes the state, each update feeds
 * bytes in order, and hex finalizes once and formats the 32-byte digest.
 */
#include "platform/sha256.h"

namespace qvcam {

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(std::string_view piece) { update(piece.data(), piece.size()); }

void Sha256::update(const void* data, size_t size) {
  crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

std::string Sha256::hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  // Two digits per byte, high nibble first: 0x3A gives "3a".
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.hex();
}

}  // namespace qvcam
