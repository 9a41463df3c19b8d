#include "frames/windows_build.h"

#include "platform/registry.h"

namespace qvcam::frames {
namespace {

constexpr size_t kMaxUtf16Units = 1023;

size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // one per code point ...
    if (c >= 0xF0) ++units;           // ... two beyond the basic plane
  }
  return units;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `i` and its length in bytes (a stray byte counts as itself).
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {b, 1};
  char32_t c = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

std::optional<std::filesystem::path> registered_file(const char* clsid) {
  auto value =
      reg_get_string(std::string("SOFTWARE\\Classes\\CLSID\\") + clsid + "\\InprocServer32", std::nullopt);
  if (!value) return std::nullopt;
  // Taken exactly as stored: a quoted value is not a path.
  std::filesystem::path file(*value);
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  return file;
}

}  // namespace

std::optional<std::string> reg_get_string(std::string_view subkey, std::optional<std::string_view> name) {
  auto value = registry::get_string(registry::Root::local_machine, subkey, name);
  if (!value || utf16_units(*value) > kMaxUtf16Units) return std::nullopt;
  return value;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decode_at(text, start);
    if (start + len != text.size() || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

uint32_t parse_build_number(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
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
