#pragma once
// The entry that starts the program when the teacher signs in. Linux: an autostart desktop file
// (XDG autostart) under the roaming configuration folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qvcam {

class StartupEntry {
 public:
  // `file` holds the entry; it starts `program` with `args`.
  StartupEntry(std::filesystem::path file, std::filesystem::path program, std::vector<std::string> args);

  Result<void> set_enabled(bool on);
  bool enabled() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// "<roaming>/autostart/<name>.desktop", or nothing without a roaming folder.
std::optional<std::filesystem::path> autostart_file(const std::string& name);

// One argument in the quoting of a desktop file's Exec line.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace qvcam
