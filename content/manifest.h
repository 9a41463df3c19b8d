#pragma once
// Whether a picture list can be trusted: the Ed25519 signature over its exact bytes, its reading,
// the release it belongs to, and fixed rules for every path, digest and archive.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "content/records.h"

namespace qvcam::content {

struct BadSignature {};
struct BadJson {};
struct BadEntry {
  std::string text;  // the entry's path as written, or "archive <name>"
};
struct WrongRelease {};
using ManifestError = std::variant<BadSignature, BadJson, BadEntry, WrongRelease>;

// "BadSignature", "BadJson", "BadEntry(\"props/a.png\")", "WrongRelease".
std::string error_word(const ManifestError& error);
// "the picture list failed its signature check (<word>)".
std::string signature_failure_text(const ManifestError& error);

using PublicKey = std::array<unsigned char, 32>;
// The configured key, when it decodes to 32 bytes that form a valid curve point.
std::optional<PublicKey> content_verify_key();

// Standard base64 with the "=" padding required and canonical; nothing on any other form.
std::optional<std::string> decode_base64(std::string_view text);

// Signature, then reading, then release, then entries and archives. Pure; any thread.
std::variant<ReleaseManifest, ManifestError> verify_manifest(std::string_view expected_release,
                                                             std::string_view manifest,
                                                             std::string_view signature);

// The rule for a relative content path; the same on every machine.
bool is_content_path(std::string_view path);

struct InstalledManifest {
  std::string release;
  ReleaseManifest manifest;
};
// ".release", ".manifest.json" and ".manifest.sig" of `root`, when present and verified.
std::optional<InstalledManifest> read_installed_manifest(const std::filesystem::path& root);

// Earlier and incoming signed lists kept in ".lists.json" beside the pictures: a list that files
// were put in place under stays until a full install has put every file under the installed one,
// so a picture is served through every step of a new release (a one-folder download, a swap cut
// short or failed and the restart after it). Each is checked again whenever it is read; at most
// kKeptLists are kept, the oldest dropped first. Refresh worker or set-up thread.
inline constexpr size_t kKeptLists = 8;
void keep_signed_list(const std::filesystem::path& root, std::string_view release, std::string_view manifest,
                      std::string_view signature);
// Keeps the installed list (".release", ".manifest.json", ".manifest.sig") before it is replaced.
void keep_installed_list(const std::filesystem::path& root);
// Every file now holds the installed list's bytes: no other list is needed.
void forget_kept_lists(const std::filesystem::path& root);
// The kept lists that pass their check, oldest first.
std::vector<ReleaseManifest> read_kept_lists(const std::filesystem::path& root);
// Path -> the signed bytes of every entry, as the served and listed files hold them.
std::unordered_map<std::string, std::vector<SignedBytes>> signed_digests_of(const ReleaseManifest& list);

// ".lists.json" and ".lists.<account>.json": the files that keep signed lists beside the pictures.
bool is_kept_lists_name(std::string_view name);

}  // namespace qvcam::content
