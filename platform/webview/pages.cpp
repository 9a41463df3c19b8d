#include "platform/webview/pages.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "platform/text.h"

namespace qvcam::webview {

std::string content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = ascii_lower(name.substr(dot));
    for (auto [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> gunzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 65536> chunk;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 65536> chunk;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = deflate(&z, Z_FINISH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

PageStore PageStore::embedded(std::span<const PageAsset> assets, const unsigned char* blob) {
  PageStore store;
  store.assets_ = assets;
  store.blob_ = blob;
  return store;
}

PageStore PageStore::folder(std::filesystem::path root) {
  PageStore store;
  store.root_ = std::move(root);
  return store;
}

void PageStore::mount(std::string prefix, std::filesystem::path root) {
  // What follows the prefix is then never an absolute path.
  if (!prefix.ends_with('/')) prefix += '/';
  mounts_.emplace_back(std::move(prefix), std::move(root));
}

namespace {

// The largest file served from a folder: the biggest model file is a few tens of megabytes.
constexpr uint64_t kMostServedBytes = uint64_t{256} << 20;

// Only a regular file is served: a pipe in the folder would hold the request (and the thread that
// answers pages) for ever. Links are followed: the folders served are the install folder, which
// only administrators write and whose packaging links its files, and a developer's pages folder.
std::optional<PageFile> read_file(const std::filesystem::path& file, const std::string& name) {
  auto bytes = files::read_all(file, kMostServedBytes);
  if (!bytes) return std::nullopt;
  return PageFile{content_type_for(name), std::move(*bytes), false};
}

// Whether `path` ("/a/b.js") names a file below a folder: it starts with "/", and no part of it is
// empty (an empty part makes the rest an absolute path, which replaces the folder when joined),
// "." or "..". Backslashes and NUL never come in a page's path.
bool stays_below(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  for (size_t at = 0; at != std::string_view::npos;) {
    auto next = path.find('/', at + 1);
    auto part = path.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (part.empty() || part == ".") return false;
    at = next;
  }
  return true;
}

}  // namespace

std::optional<PageFile> PageStore::find(std::string_view path) const {
  std::string wanted(path);
  if (!wanted.empty() && wanted.back() == '/') wanted += "index.html";
  if (!stays_below(wanted)) return std::nullopt;
  for (const auto& [prefix, folder] : mounts_) {
    if (wanted.starts_with(prefix)) return read_file(folder / wanted.substr(prefix.size()), wanted);
  }
  if (root_) return read_file(*root_ / wanted.substr(1), wanted);
  for (const auto& a : assets_) {
    if (wanted == a.path) {
      return PageFile{a.content_type, std::string(reinterpret_cast<const char*>(blob_) + a.offset, a.size), true};
    }
  }
  return std::nullopt;
}

}  // namespace qvcam::webview
