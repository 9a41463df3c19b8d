/*
 * Test helpers that build ZIP packs in memory, sign them and then damage chosen bytes. A single
 * Ed25519 key pair is made lazily on first use, and every function that needs it goes through
 * make_key. sign and test_key_text share that key, so a pack signed here passes whatever checks
 * the key that trust_test_key puts in the environment. make_zip writes through libzip into a
 * growable memory source, then reads the finished archive back out of it. patch_bytes and
 * patch_size edit the finished bytes without rebuilding the archive.
 */
#include "bundles/tests/pack_maker.h"

#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/sha256.h"

namespace qvcam::bundles::testing {
namespace {

// The key pair is shared by the whole process and filled only inside make_key.
unsigned char g_public[crypto_sign_PUBLICKEYBYTES];
unsigned char g_secret[crypto_sign_SECRETKEYBYTES];
std::once_flag g_key_once;

void make_key() {
  // If sodium_init throws, std::call_once leaves the flag unset, so the next call tries again.
  std::call_once(g_key_once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(g_public, g_secret);
  });
}

std::string base64(const unsigned char* data, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Reads four bytes as a little-endian value, the byte order ZIP headers use. The caller must keep
// at + 3 inside s.
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}
// Little-endian 16-bit read; at + 1 must be inside s.
uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string make_zip(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // Starts an empty buffer source that grows as libzip writes the archive into it.
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Without this extra reference, zip_close would free the source, and the bytes could not be read
  // back afterwards.
  zip_source_keep(source);
  zip_t* zip = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open_from_source");
  for (const auto& e : entries) {
    // The buffer source points at e.data without taking ownership, so entries must stay alive
    // until zip_close, which is when the data is read.
    zip_source_t* data = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    zip_int64_t index = zip_file_add(zip, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(zip));
    auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(zip, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    // The upper 16 bits of the Unix external attributes hold the file mode, so S_IFLNK marks the
    // entry as a symbolic link whose target is e.data.
    if (e.link) zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close");
  // The archive now sits in the kept source; it is reopened, measured by seeking to the end, then
  // read in one go.
  zip_source_open(source);
  zip_source_seek(source, 0, SEEK_END);
  auto size = zip_source_tell(source);
  zip_source_seek(source, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(source, out.data(), out.size());
  zip_source_close(source);
  zip_source_free(source);
  return out;
}

void trust_test_key() {
  make_key();
  // These variables must be set before the code under test reads the content key.
  setenv("QVCAM_HEADLESS", "1", 1);
  setenv("QVCAM_TEST_CONTENT_KEY", test_key_text().c_str(), 1);
}

std::string test_key_text() {
  make_key();
  return base64(g_public, sizeof g_public);
}

std::string sign(std::string_view bytes) {
  make_key();
  unsigned char sig[crypto_sign_BYTES];
  // This is a detached signature over the exact manifest bytes, so any later edit to those bytes
  // invalidates it.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       g_secret);
  return base64(sig, sizeof sig);
}

std::string sha256_of(std::string_view bytes) { return sha256_hex(bytes); }

std::string props_manifest(const std::string& name, const std::map<std::string, std::string>& pictures,
                           const std::string& extra) {
  nlohmann::ordered_json m;
  m["name"] = name;
  m["type"] = "props";
  m["items"] = nlohmann::ordered_json::array();
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  // Because std::map iterates in key order, items and files list the pictures sorted by path.
  for (const auto& [path, bytes] : pictures) {
    m["items"].push_back({{"file", path}});
    files[path] = sha256_of(bytes);
  }
  m["files"] = files;
  std::string text = m.dump(2);
  // dump(2) always ends with a newline and the closing brace. Inserting before those two
  // characters adds extra as the last top-level member; extra must itself be a valid "key": value
  // text.
  if (!extra.empty()) text.insert(text.size() - 2, ",\n  " + extra);
  return text;
}

std::string signed_pack(const std::string& manifest, const std::vector<Entry>& pictures) {
  // The signature covers the manifest text exactly as passed in. Entries keep the default flags,
  // so they are stored uncompressed and are not links.
  std::vector<Entry> entries{{"manifest.json", manifest}, {"manifest.sig", sign(manifest)}};
  entries.insert(entries.end(), pictures.begin(), pictures.end());
  return make_zip(entries);
}

void patch_bytes(std::string& zip, std::string_view from, std::string_view to) {
  if (from.size() != to.size()) throw std::runtime_error("patch_bytes: lengths differ");
  bool any = false;
  // The search restarts one byte after each match, so overlapping occurrences are also considered.
  for (size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + 1)) {
    zip.replace(at, to.size(), to);
    any = true;
  }
  if (!any) throw std::runtime_error("patch_bytes: not found");
}

void patch_size(std::string& zip, std::string_view name, uint32_t size) {
  bool any = false;
  // The scan tests every offset for a header signature, so matching bytes inside file data could
  // be taken for a header.
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    uint32_t sig = get32(zip, at);
    // 0x04034b50 is the ZIP local file header signature. Its name length is at offset 26, the
    // uncompressed size at 22, and the name starts at 30.
    if (sig == 0x04034b50 && at + 30 <= zip.size()) {
      uint16_t n = get16(zip, at + 26);
      if (zip.compare(at + 30, n, name) == 0 && n == name.size()) {
        put32(zip, at + 22, size);
        any = true;
      }
    } else if (sig == 0x02014b50) {
      uint16_t n = get16(zip, at + 28);
      if (zip.compare(at + 46, n, name) == 0 && n == name.size()) {
        put32(zip, at + 24, size);
        any = true;
      }
    }
  }
  if (!any) throw std::runtime_error("patch_size: not found");
}

std::string picture(size_t size, uint32_t seed) {
  // Starts with the PNG signature. The rest is pseudo-random filler that depends only on seed.
  std::string out = "\x89PNG\r\n\x1a\n";
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    // This is one xorshift32 step. Because the seed is mixed with +1 first, a seed of zero does
    // not leave x stuck at zero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>(x & 0xFF);
  }
  out.resize(size);
  return out;
}

}  // namespace qvcam::bundles::testing
