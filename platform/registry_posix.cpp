/*
 * Maps registry calls onto folders and files under root_folder. key_folder turns a backslash
 * subkey into nested encoded parts, and value_file adds "=" plus the encoded value name.
 * read_value splits a value file's type line from its data, and write_value makes the key's
 * folders, then replaces the file from a uniquely named temporary beside it. subkeys lists only
 * folders whose names start with neither "=" nor ".".
 */
#include "platform/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

#include "platform/files.h"
#include "platform/folders.h"

namespace qvcam::registry {
namespace {

using std::filesystem::path;

// Only ASCII letters are lowered. Escaping "=" anywhere and "." in front keeps key folders apart
// from value files and from the ".tmp-" and ".gone-" work names; escaping "%" keeps decode exact.
// Example: "A=b" becomes "a%3Db".
std::string encode(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '%' || c == '/' || c == '=' || (c == '.' && i == 0)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes encode but not the lowering: "%" followed by two hex digits becomes that byte, and any
// other "%" stays text, so "%3G" is copied as it is. Example: "a%3Db" gives "a=b".
std::string decode(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(name.data() + i + 1, name.data() + i + 3, value, 16);
      if (ec == std::errc() && end == name.data() + i + 3) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

// The key's folder; nothing for a path Windows would refuse (empty parts) or a missing root.
std::optional<path> key_folder(Root root, std::string_view subkey) {
  auto folder = root_folder(root);
  if (!folder) return std::nullopt;
  path out = *folder;
  size_t start = 0;
  // The <= makes a trailing backslash yield a final empty part, which is refused like a doubled
  // one; an empty subkey alone breaks out and names the root folder. Example: "Software\Cam" gives
  // <root>/software/cam.
  while (start <= subkey.size()) {
    size_t end = subkey.find('\\', start);
    if (end == std::string_view::npos) end = subkey.size();
    auto part = subkey.substr(start, end - start);
    if (part.empty()) {
      if (subkey.empty()) break;
      return std::nullopt;
    }
    out /= encode(part);
    start = end + 1;
  }
  return out;
}

std::optional<path> value_file(Root root, std::string_view subkey, std::optional<std::string_view> name) {
  auto folder = key_folder(root, subkey);
  if (!folder) return std::nullopt;
  return *folder / ("=" + encode(name.value_or("")));
}

struct Stored {
  std::string type;
  std::string data;
};

std::optional<Stored> read_value(const std::optional<path>& file) {
  if (!file) return std::nullopt;
  auto bytes = files::read_all(*file);
  if (!bytes) return std::nullopt;
  auto newline = bytes->find('\n');
  // The type is what precedes the first line feed and the data is all after it, so text may hold
  // line feeds; a file with no line feed reads as nothing.
  if (newline == std::string::npos) return std::nullopt;
  return Stored{bytes->substr(0, newline), bytes->substr(newline + 1)};
}

Result<void> write_value(Root root, std::string_view subkey, std::optional<std::string_view> name,
                         std::string_view content) {
  auto file = value_file(root, subkey, name);
  if (!file) return Error{"the registry key cannot be opened", 0};
  if (auto made = files::create_folders(file->parent_path()); !made) return made;
  static std::atomic<unsigned> counter{0};
  // The process id plus a per-process counter gives each concurrent writer its own temporary, and
  // the leading "." hides it from subkeys.
  auto tmp = file->parent_path() / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  return files::replace_file(*file, tmp, content);
}

}  // namespace

std::optional<path> root_folder(Root root) {
  auto base = root == Root::local_machine ? folders::program_data() : folders::roaming_app_data();
  if (!base) return std::nullopt;
  return *base / "BrindlemossCam" / "registry" /
         (root == Root::local_machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER");
}

std::optional<std::string> get_string(Root root, std::string_view subkey,
                                      std::optional<std::string_view> name) {
  auto v = read_value(value_file(root, subkey, name));
  if (!v || v->type != "REG_SZ") return std::nullopt;
  return v->data;
}

std::optional<uint32_t> get_dword(Root root, std::string_view subkey, std::string_view name) {
  auto v = read_value(value_file(root, subkey, name));
  if (!v || v->type != "REG_DWORD") return std::nullopt;
  uint32_t number = 0;
  auto [end, ec] = std::from_chars(v->data.data(), v->data.data() + v->data.size(), number);
  // The whole data must be an unsigned decimal that fits 32 bits: from_chars refuses overflow and
  // signs, and the end check refuses trailing text, so "42\n" reads as nothing.
  if (ec != std::errc() || end != v->data.data() + v->data.size()) return std::nullopt;
  return number;
}

bool key_exists(Root root, std::string_view subkey) {
  auto folder = key_folder(root, subkey);
  std::error_code ec;
  return folder && std::filesystem::is_directory(*folder, ec);
}

Result<std::vector<std::string>> subkeys(Root root, std::string_view subkey) {
  auto folder = key_folder(root, subkey);
  if (!folder || !key_exists(root, subkey)) return os_error(ENOENT);
  auto names = files::list(*folder);
  if (!names) return names.error();
  std::vector<std::string> out;
  for (const auto& n : *names) {
    // Values start with "=" and work files with "."; a decoded key name may still start with
    // either.
    if (n.empty() || n[0] == '=' || n[0] == '.') continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder / n, ec)) continue;
    out.push_back(decode(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> create_key(Root root, std::string_view subkey) {
  auto folder = key_folder(root, subkey);
  if (!folder) return Error{"the registry key cannot be opened", 0};
  return files::create_folders(*folder);
}

Result<void> set_string(Root root, std::string_view subkey, std::optional<std::string_view> name,
                        std::string_view text) {
  return write_value(root, subkey, name, "REG_SZ\n" + std::string(text));
}

Result<void> set_dword(Root root, std::string_view subkey, std::string_view name, uint32_t number) {
  return write_value(root, subkey, name, "REG_DWORD\n" + std::to_string(number));
}

Result<void> delete_tree(Root root, std::string_view subkey) {
  auto folder = key_folder(root, subkey);
  // An empty subkey would name the whole root, so it is refused.
  if (!folder || subkey.empty()) return Error{"the registry key cannot be removed", 0};
  // Renamed aside first, so other processes see the key either whole or gone.
  static std::atomic<unsigned> counter{0};
  auto aside =
      folder->parent_path() / (".gone-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  std::filesystem::rename(*folder, aside, ec);
  if (ec) {
    // No entry at the rename means the key, or a parent, is already gone, for example removed by
    // another process.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return os_error(ec.value());
  }
  std::filesystem::remove_all(aside, ec);
  // The key is already out of sight here; a failed remove_all leaves the .gone- folder behind and
  // reports the error.
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace qvcam::registry
