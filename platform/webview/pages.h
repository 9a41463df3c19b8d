#pragma once
// The program's web pages: built by Vite, embedded gzip-compressed at build time (tools/
// embed_pages), or read from a folder in a development build.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvcam::webview {

// One embedded file; `offset` and `size` locate its gzip bytes in the blob.
struct PageAsset {
  const char* path;  // "/camera/index.html"
  const char* content_type;
  size_t offset;
  size_t size;
};

struct PageFile {
  std::string content_type;
  std::string bytes;
  bool gzip = false;  // `bytes` are gzip-compressed
};

class PageStore {
 public:
  static PageStore embedded(std::span<const PageAsset> assets, const unsigned char* blob);
  static PageStore folder(std::filesystem::path root);

  // Serves the paths under `prefix` ("/mediapipe/") from a folder instead: files too large to
  // embed that the build puts beside the program.
  void mount(std::string prefix, std::filesystem::path root);

  // The file at `path` ("/" and folders mean their index.html). Any thread.
  std::optional<PageFile> find(std::string_view path) const;
  size_t size() const { return assets_.size(); }

 private:
  std::span<const PageAsset> assets_;
  const unsigned char* blob_ = nullptr;
  std::optional<std::filesystem::path> root_;
  std::vector<std::pair<std::string, std::filesystem::path>> mounts_;
};

// The content type for a file name, by its extension.
std::string content_type_for(std::string_view name);

// Inflates gzip bytes; nothing on corrupt input.
std::optional<std::string> gunzip(std::string_view bytes);
std::string gzip(std::string_view bytes);

}  // namespace qvcam::webview
