#pragma once
// Builds picture packs for the tests and the benchmark: ZIP archives in memory, signed with a
// test key that the program is told to trust, and patched afterwards where a test needs an
// archive no writer would make.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvcam::bundles::testing {

struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;
  bool link = false;
};

// The archive's bytes.
std::string make_zip(const std::vector<Entry>& entries);

// Makes a key pair once and points the content-signing key of this process at it
// (QVCAM_HEADLESS=1, QVCAM_TEST_CONTENT_KEY).
void trust_test_key();
// The public key in standard base64.
std::string test_key_text();
// The base64 signature of `bytes` with the test key.
std::string sign(std::string_view bytes);

std::string sha256_of(std::string_view bytes);

// A manifest of a props pack naming every picture, with `files` holding their digests.
std::string props_manifest(const std::string& name, const std::map<std::string, std::string>& pictures,
                           const std::string& extra = "");
// manifest.json, manifest.sig and the pictures.
std::string signed_pack(const std::string& manifest, const std::vector<Entry>& pictures);

// Replaces every occurrence of `from` by `to` (same length) in the archive's bytes.
void patch_bytes(std::string& zip, std::string_view from, std::string_view to);
// Sets the recorded uncompressed size of every entry named `name`, in the local header and the
// central directory.
void patch_size(std::string& zip, std::string_view name, uint32_t size);

// A small valid PNG-looking picture of `size` bytes (the checks never decode pictures).
std::string picture(size_t size, uint32_t seed);

}  // namespace qvcam::bundles::testing
