// minisign checks against vectors made by the minisign command (0.11): a pre-hashed and a legacy
// signature by one test key, one by another key; then the same with one thing changed each.
#include "platform/webview/minisign.h"

#include <gtest/gtest.h>

#include <string>

namespace qvcam::webview::minisign {
namespace {

// base64 of the test key's public key file (key id 22586651E27C0F20).
constexpr const char* kTestKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjI1ODY2NTFFMjdDMEYyMApSV1FnRDN6aVVXWllJaldBNG8vQTRM"
    "YXNiMGV6VVZnZHhOZmR6SjFpaXVUTWcwNDJnM01IMHVkTQo=";

// The exact bytes every vector in this file was signed over; changing even one character here
// makes all the valid-signature checks below fail.
constexpr const char* kFile = "stand-in installer 1.5.0\n";

// minisign -S -m setup.bin -t "timestamp:1765650000<TAB>file:setup.bin<TAB>version:1.5.0<TAB>hashed"
constexpr const char* kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQgD3ziUWZYIgOMki6ruXRWYF1yCYGkOR4dgEdF2F8LPcPWZYKWla3aD5v3yOvJtp/cqw/3VTTuPjWqkalW8uX6DF/WfdBIagQ=\n"
    "trusted comment: timestamp:1765650000\tfile:setup.bin\tversion:1.5.0\thashed\n"
    "YDAbMUcwEbKcLmFApMZHsz7bRBXh+dj3NYwDP2ihMdsCeVjMj5z1+Fnd+G2ms643n3xxvOcPs5RJJz83bW8dBg==\n";

// minisign -S -l -m setup.bin -t "timestamp:1765650000<TAB>file:setup.bin"
constexpr const char* kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQgD3ziUWZYIs8jAyHtmdraHMRh4mBOEwl4x0Lb+WcqiHgMmx284UHPR9L+e65LgFJ5mwMTTvoUN/0K+TagzRn3jxzwNrpoMAI=\n"
    "trusted comment: timestamp:1765650000\tfile:setup.bin\n"
    "0I555mXdnLsFzaZWPuDyR8xiJC9v8yV6PORS3KO6vgmpyHJcoLv8ncgLqntgOaLXuPt7hbdkfCl6qZc/AkF5CQ==\n";

// The same file signed by another key (key id 204A7262C3DC6B3A).
constexpr const char* kOtherKey =
    "untrusted comment: signature from minisign secret key\n"
    "RUQ6a9zDYnJKIM2jIjbn2pItKWCDuqfro4mo/GuBtlH3yiugFDAFdOeKFO19wxNTxduEC4gnoWigWBxcYqrjoqnUPHTIlUYXmQE=\n"
    "trusted comment: version:1.5.0\n"
    "eLbDYlRsZ3tj3PS+QdTe9nWotIqgmAVSm68l8OMd84fsOOR2Gohy11LaIK+4x97i8d84GSxMcC+AJQojV6yBBw==\n";

// Encodes with libsodium's standard alphabet with padding, as a whole key or signature file is
// carried; for example, 3 input bytes give 4 characters.
std::string base64(const std::string& text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so it is
  // dropped here to leave only the base64 text.
  out.pop_back();
  return out;
}

// Only the first occurrence of `from` is replaced, and a missing `from` is reported as a test
// failure naming it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The signature line with one character of its signature part changed.
std::string forged(const std::string& sig) {
  // The signature text's second line starts just after the first newline; offset 40 into it is 30
  // decoded bytes in, past the 2-byte algorithm and 8-byte key id that open a minisign signature
  // line.
  auto line = sig.find('\n') + 1;
  std::string out = sig;
  // Swapping between A and B always changes the character, whichever of the two it held.
  out[line + 40] = out[line + 40] == 'A' ? 'B' : 'A';
  return out;
}

// Read errors are returned as they are, so the cases below can compare parse messages, while
// verification errors come from verify.
Result<void> check(const std::string& signature_text, const std::string& file) {
  auto key = read_public_key(kTestKey);
  EXPECT_TRUE(key) << key.error().text;
  auto sig = read_signature(signature_text);
  if (!sig) return sig.error();
  return verify(*key, *sig, file);
}

TEST(Minisign, KeysAsTheUpdaterConfigurationCarriesThem) {
  auto key = read_public_key(kTestKey);
  ASSERT_TRUE(key) << key.error().text;
  // The key id prints as 16 uppercase hex digits, the same form the key file's comment carries.
  EXPECT_EQ(key_id_text(key->key_id), "22586651E27C0F20");
  // The program's own key is the 152-character form of its key file.
  const std::string product =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRFRTE1MjE1QzZDNEYxQQpSV1FhVDJ4Y0lSWHVWT2NhSFlp"
      "ejlFbnlQOE51N1lCME9uNmdCcHpWcDEvb2VXNHFMM0dqc2RkQwo=";
  EXPECT_EQ(product.size(), 152u);
  auto own = read_public_key(product);
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(key_id_text(own->key_id), "54EE15215C6C4F1A");
  // Inputs that are not a readable key file: a bare line, text that is not base64, a file whose
  // key line is too short, and the first 100 characters of a valid key.
  for (std::string bad :
       {std::string("RWQgD3ziUWZYIjWA4o/A4Lasb0ezUVgdxNfdzJ1iiuTMg042g3MH0udM"), std::string("!!"),
        base64("untrusted comment: x\nRWQgD3ziUWZY\n"), std::string(kTestKey).substr(0, 100)}) {
    auto refused = read_public_key(bad);
    ASSERT_FALSE(refused) << bad;
    // Whatever the cause, every refusal shares this prefix, so callers can tell a bad configured
    // key from a bad signature.
    EXPECT_TRUE(refused.error().text.starts_with("the update key cannot be read: ")) << refused.error().text;
  }
}

TEST(Minisign, VectorsOfTheMinisignCommandVerify) {
  for (const char* sig : {kPrehashed, kLegacy}) {
    EXPECT_TRUE(check(sig, kFile)) << sig;
    // The base64 of the file, as the update record carries it, and a file with CRLF line ends.
    EXPECT_TRUE(check(base64(sig), kFile)) << sig;
    std::string crlf;
    // Rewrites each LF as CRLF, so every line of the signature text, including the last, ends in
    // CR LF.
    for (const char* c = sig; *c; ++c) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
    EXPECT_TRUE(check(crlf, kFile));
  }
  auto sig = read_signature(kPrehashed);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(comment_field(sig->trusted_comment, "version"), "1.5.0");
  EXPECT_EQ(comment_field(sig->trusted_comment, "file"), "setup.bin");
  // Only key:value pairs count, so the bare word "hashed" has no value.
  EXPECT_EQ(comment_field(sig->trusted_comment, "hashed"), std::nullopt);
  // Keys match whole, not by prefix.
  EXPECT_EQ(comment_field(sig->trusted_comment, "versio"), std::nullopt);
  EXPECT_FALSE(read_signature(kLegacy)->prehashed);
}

TEST(Minisign, TamperedFilesAndSignaturesFail) {
  std::string file = kFile;
  std::string one_byte = file;
  // Flipping the low bit turns the fourth byte, 'n', into 'o' while keeping the length.
  one_byte[3] ^= 1;
  struct Case {
    const char* what;
    std::string signature;
    std::string file;
    const char* error;
  };
  // Each case changes one thing against a passing vector, so the expected message shows which
  // check rejects it. Swapping the algorithm prefix makes the verifier hash the file the other
  // way, which fails as a mismatch and not as a read error. Cutting at 160 keeps the first two
  // lines (54 plus 101 characters) and only five characters of the third. Dropping "agQ=" shortens
  // the 100-character signature line to 96.
  const Case cases[] = {
      {"one byte of the file changed", kPrehashed, one_byte, "the signature does not match the file"},
      {"one byte changed, legacy", kLegacy, one_byte, "the signature does not match the file"},
      {"the file cut short", kPrehashed, file.substr(0, 10), "the signature does not match the file"},
      {"the file cut short, legacy", kLegacy, file.substr(0, 10), "the signature does not match the file"},
      {"a byte appended", kPrehashed, file + "x", "the signature does not match the file"},
      {"forged signature", forged(kPrehashed), file, "the signature does not match the file"},
      {"forged legacy signature", forged(kLegacy), file, "the signature does not match the file"},
      {"pre-hashed claimed for a legacy signature", replaced(kLegacy, "RWQgD3zi", "RUQgD3zi"), file,
       "the signature does not match the file"},
      {"another key", kOtherKey, file,
       "the signature was made with another key (204A7262C3DC6B3A, expected 22586651E27C0F20)"},
      {"trusted comment edited", replaced(kPrehashed, "version:1.5.0", "version:1.5.1"), file,
       "the signature's trusted comment has been altered"},
      {"trusted comment of the other signature",
       replaced(kLegacy, "file:setup.bin\n", "file:setup.bin\thashed\n"), file,
       "the signature's trusted comment has been altered"},
      {"global signature truncated", replaced(kPrehashed, "bW8dBg==", "bW8="), file,
       "the signature cannot be read: the global signature is malformed"},
      {"signature line truncated", replaced(kPrehashed, "agQ=", ""), file,
       "the signature cannot be read: the signature line is malformed"},
      {"file cut after two lines", std::string(kPrehashed).substr(0, 160), file,
       "the signature cannot be read: no trusted comment line"},
      {"unknown algorithm", replaced(kPrehashed, "RUQgD3zi", "RVQgD3zi"), file,
       "the signature cannot be read: unknown signature algorithm"},
      {"empty", "", file, "the signature cannot be read: no untrusted comment line"},
      {"text after the end", std::string(kPrehashed) + "more\n", file,
       "the signature cannot be read: text after the global signature"},
  };
  // ASSERT_FALSE stops the test at the first case that wrongly verifies, and c.what names that
  // case.
  for (const auto& c : cases) {
    auto result = check(c.signature, c.file);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().text, c.error) << c.what;
  }
}

// Both the pre-hashed and the legacy form must give the same result when the file arrives one byte
// at a time through update as when it is checked whole.
TEST(Minisign, PiecesFedOneByOneVerifyLikeTheWhole) {
  auto key = read_public_key(kTestKey);
  for (const char* text : {kPrehashed, kLegacy}) {
    Verifier v(*key, *read_signature(text));
    std::string file = kFile;
    for (char c : file) v.update(std::string_view(&c, 1));
    EXPECT_TRUE(v.finish(file)) << text;
  }
}

}  // namespace
}  // namespace qvcam::webview::minisign
