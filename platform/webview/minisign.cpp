/*
 * Reads minisign public keys and signature files and checks files against them with libsodium.
 * Both readers decode base64, split lines with take_line and copy fixed-width fields out of the
 * decoded bytes, rejecting any size or algorithm tag they do not expect. A Verifier holds one key
 * and one signature: update feeds pieces into a BLAKE2b-512 hash for pre-hashed signatures, and
 * finish checks, in order, the key id, the file signature and the global signature. verify runs a
 * Verifier over a whole file at once.
 */
#include "platform/webview/minisign.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace qvcam::webview::minisign {
namespace {

// Two algorithm bytes, an eight-byte key id and the 32-byte Ed25519 key: 42 bytes.
constexpr size_t kKeyBytes = 2 + 8 + 32;
// Two algorithm bytes, the eight-byte key id and the 64-byte signature: 74 bytes.
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  // Idempotent and safe from several threads; only a broken library fails.
  if (sodium_init() < 0) std::abort();
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  // Four base64 characters give at most three bytes, and the extra three cover a final short
  // group: 10 characters get a 9-byte buffer.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so decoding that stops before the end of `text` (a trailing
  // newline, a space) fails the whole value.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// Splits off the first line (ended by "\n", a "\r" before it dropped).
std::string_view take_line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // Without a newline the whole of `rest` is the line, and `rest` is left empty.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Error key_error(std::string_view why) { return Error{fmt::format("the update key cannot be read: {}", why)}; }
Error signature_error(std::string_view why) {
  return Error{fmt::format("the signature cannot be read: {}", why)};
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
  init_sodium();
  auto file = from_base64(text);
  if (!file) return key_error("not base64");
  std::string_view rest(reinterpret_cast<const char*>(file->data()), file->size());
  if (!take_line(rest).starts_with(kUntrusted)) return key_error("no untrusted comment line");
  auto raw = from_base64(take_line(rest));
  if (!raw || raw->size() != kKeyBytes) return key_error("the key line is not a minisign key");
  // Keys accept only "Ed"; the pre-hashed "ED" tag appears only on signatures.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return key_error("not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  init_sodium();
  std::string decoded;
  // Text that does not open with the untrusted comment is taken as base64 of the file; `decoded`
  // owns those bytes, and `text` then views it.
  if (!text.starts_with(kUntrusted)) {
    auto file = from_base64(text);
    if (!file) return signature_error("neither a signature file nor its base64");
    decoded.assign(file->begin(), file->end());
    text = decoded;
  }
  std::string_view rest = text;
  if (!take_line(rest).starts_with(kUntrusted)) return signature_error("no untrusted comment line");
  auto raw = from_base64(take_line(rest));
  if (!raw || raw->size() != kSignatureBytes) return signature_error("the signature line is malformed");
  Signature s;
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
    return signature_error("unknown signature algorithm");
  // "ED" means the file's BLAKE2b-512 digest was signed, "Ed" the file itself.
  s.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, s.signature.begin());
  auto trusted = take_line(rest);
  if (!trusted.starts_with(kTrusted)) return signature_error("no trusted comment line");
  s.trusted_comment = std::string(trusted.substr(kTrusted.size()));
  auto global = from_base64(take_line(rest));
  if (!global || global->size() != 64) return signature_error("the global signature is malformed");
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  // Nothing may follow but line ends.
  for (char c : rest)
    if (c != '\n' && c != '\r') return signature_error("text after the global signature");
  return s;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  // The bytes are printed from the last to the first, so bytes 01 02 .. 08 read
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::optional<std::string> comment_field(std::string_view trusted_comment, std::string_view name) {
  std::optional<std::string> found;
  while (true) {
    auto tab = trusted_comment.find('\t');
    auto field = trusted_comment.substr(0, tab);
    // The name must be followed directly by ":", so "file" never matches "filename:x", and a later
    // match overwrites an earlier one: "file:a\tfile:b" gives "b".
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      found = std::string(field.substr(name.size() + 1));
    if (tab == std::string_view::npos) return found;
    trusted_comment.remove_prefix(tab + 1);
  }
}

Verifier::Verifier(const PublicKey& key, Signature signature) : key_(key), signature_(std::move(signature)) {
  init_sodium();
  // The hash is started for either kind; update feeds it only for pre-hashed signatures.
  crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::update(std::string_view piece) {
  if (signature_.prehashed)
    crypto_generichash_update(&hash_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

Result<void> Verifier::finish(std::string_view whole) {
  // A different key id is reported before any signature is checked, naming both ids.
  if (signature_.key_id != key_.key_id)
    return Error{fmt::format("the signature was made with another key ({}, expected {})",
                             key_id_text(signature_.key_id), key_id_text(key_.key_id))};
  int checked = 0;
  if (signature_.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&hash_, digest.data(), digest.size());
    checked = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                          key_.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature_.signature.data(),
                                          reinterpret_cast<const unsigned char*>(whole.data()), whole.size(),
                                          key_.key.data());
  }
  if (checked != 0) return Error{"the signature does not match the file"};
  // The global signature covers the 64 signature bytes followed by the trusted comment text,
  // without its lead.
  std::string global(signature_.signature.begin(), signature_.signature.end());
  global += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key_.key.data()) != 0)
    return Error{"the signature's trusted comment has been altered"};
  return {};
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view file) {
  // The file goes in as both the piece and the whole, so either kind of signature is checked.
  Verifier v(key, signature);
  v.update(file);
  return v.finish(file);
}

}  // namespace qvcam::webview::minisign
