#pragma once
// The registry stand-in: a key store on disk, shared by every process of the user. Each key is
// a folder (names kept in lower case, since keys and value names compare without case); each
// value is one file written by an atomic rename, so readers in other processes never see half
// a value. Layout, which the camera setup script writes as well:
//   <root folder>/<key>/<key>/=<value name>   (the default value is the file named "=")
// holding "REG_SZ", a line feed and the text, or "REG_DWORD", a line feed and the decimal number.
// In names, "%", "/" and "=" and a leading "." are written as %XX.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qvcam::registry {

enum class Root { local_machine, current_user };

// HKEY_LOCAL_MACHINE lives under the program-data folder, HKEY_CURRENT_USER under the roaming
// application-data folder, each in "BrindlemossCam/registry/<root name>". Nothing when the
// folder variable is missing.
std::optional<std::filesystem::path> root_folder(Root root);

// A REG_SZ value (no name: the key's default value); nothing on any failure, also for a value
// of another type. Any thread.
std::optional<std::string> get_string(Root root, std::string_view subkey,
                                      std::optional<std::string_view> name);
std::optional<uint32_t> get_dword(Root root, std::string_view subkey, std::string_view name);

bool key_exists(Root root, std::string_view subkey);

// The names of the key's direct subkeys, in lower case, sorted; an error when the key cannot be
// opened.
Result<std::vector<std::string>> subkeys(Root root, std::string_view subkey);

// Each write creates the key and its missing parents first.
Result<void> create_key(Root root, std::string_view subkey);
Result<void> set_string(Root root, std::string_view subkey, std::optional<std::string_view> name,
                        std::string_view text);
Result<void> set_dword(Root root, std::string_view subkey, std::string_view name, uint32_t number);

// Removes the key with everything below it; a missing key counts as removed.
Result<void> delete_tree(Root root, std::string_view subkey);

}  // namespace qvcam::registry
