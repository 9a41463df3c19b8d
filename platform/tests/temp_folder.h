/*
 * Gives each object a folder of its own under the system temporary folder, named from the process
 * id and a counter shared by all objects. The folder is deleted with its contents when the object
 * goes.
 */
#pragma once
// A fresh folder per test, removed afterwards; shared by every folder's tests.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace qvcam::testing {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qvcam-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Wipes anything an earlier process with the same id left at this name, so the folder starts
    // empty.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // The error code makes removal failures pass silently, so the destructor never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qvcam::testing
