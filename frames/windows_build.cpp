/*
 * Reads machine-wide registry values. Strings are decoded with invalid bytes replaced and capped
 * at 1023 UTF-16 units. The build number is parsed from its text, and the two component
 * registrations are checked for an existing file.
 */
#include "frames/windows_build.h"

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/unicode_text.h"

namespace qvcam::frames {
namespace {

constexpr size_t kMaxUtf16Units = 1023;

size_t utf16_units(std::u32string_view text) {
  size_t units = 0;
  // Example: 1021 letters plus one character beyond the basic plane count 1023 units.
  for (char32_t c : text) units += c > 0xFFFF ? 2 : 1;  // two beyond the basic plane
  return units;
}

std::optional<std::filesystem::path> registered_file(const char* clsid) {
  // Reads the default value of the class's InprocServer32 key.
  auto value =
      reg_get_string(std::string("SOFTWARE\\Classes\\CLSID\\") + clsid + "\\InprocServer32", std::nullopt);
  if (!value) return std::nullopt;
  // Taken exactly as stored: a quoted value is not a path.
  std::filesystem::path file(*value);
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // status follows links, so a link to an existing file passes and a dangling one fails; folders
  // and paths that cannot be checked fail too.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  return file;
}

}  // namespace

std::optional<std::string> reg_get_string(std::string_view subkey, std::optional<std::string_view> name) {
  // Only the local machine root is read, never the current user's.
  auto value = registry::get_string(registry::Root::local_machine, subkey, name);
  if (!value) return std::nullopt;
  // Bytes that are not text (an unpaired surrogate, as the store keeps it) read as U+FFFD.
  std::u32string text = text::decode_utf8(*value);
  if (utf16_units(text) > kMaxUtf16Units) return std::nullopt;
  return text::encode_utf8(text);
}

uint32_t parse_build_number(std::string_view text) {
  text = trim_white_space(text);
  // At most one plus is dropped, so "++22000" fails the digit check.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value never exceeds about ten times 2^32 and cannot
    // wrap; "4294967296" fails on its last digit.
    if (n > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(n);
}

uint32_t windows_build() {
  auto text = reg_get_string(kCurrentVersionKey, "CurrentBuildNumber");
  return text ? parse_build_number(*text) : 0;
}

bool dshow_filter_registered() { return registered_file(kDShowFilterClsid).has_value(); }

std::optional<std::filesystem::path> mf_source_dll_path() { return registered_file(kMfSourceClsid); }

}  // namespace qvcam::frames
