#include "platform/webview/page_port.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>
#include <utility>

#include "platform/file_ops.h"
#include "platform/files.h"

namespace qvcam::webview {
namespace {

// {"port": n} with n a port a program may listen on without special rights.
std::optional<int> remembered_port(const std::filesystem::path& file) {
  // A file of any size may stand there: only a short one is read.
  auto text = files::read_own(file, 1024);
  if (!text) return std::nullopt;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("port");
  if (it == parsed.end() || !it->is_number_unsigned()) return std::nullopt;
  auto port = it->get<uint64_t>();
  if (port < 1024 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

Result<void> remember_port(const std::filesystem::path& file, int port) {
  if (auto made = files::create_folders(file.parent_path()); !made) return made;
  auto tmp = file;
  tmp += ".tmp";
  return files::replace_file(file, tmp, nlohmann::json{{"port", port}}.dump());
}

// The port written at `at` in `text` (one to five digits, a port a program may listen on without
// special rights) and the position after it.
std::optional<std::pair<int, size_t>> port_at(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && end - at <= 5 && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at || end - at > 5) return std::nullopt;
  int port = 0;
  for (size_t i = at; i < end; ++i) port = port * 10 + (text[i] - '0');
  if (port < 1024 || port > 65535) return std::nullopt;
  return std::pair{port, end};
}

// Keeps `port` as seen at `when`, the latest sighting winning.
void saw(std::map<int, int64_t>& seen, int port, int64_t when) {
  auto [it, added] = seen.emplace(port, when);
  if (!added) it->second = std::max(it->second, when);
}

// The storage the browser keeps for the origins "http://localhost:<port>" in one profile folder:
// IndexedDB keeps a folder per origin ("http_localhost_<port>.indexeddb.leveldb"), local storage
// one database whose items are kept under keys that begin with the origin.
void storage_ports(const std::filesystem::path& folder, std::map<int, int64_t>& seen) {
  constexpr std::string_view kIndexedDb = "http_localhost_";
  if (auto names = files::list(folder / "IndexedDB")) {
    for (const auto& name : *names) {
      if (!name.starts_with(kIndexedDb)) continue;
      auto port = port_at(name, kIndexedDb.size());
      if (!port || port->second >= name.size() || name[port->second] != '.') continue;
      auto meta = files::metadata(folder / "IndexedDB" / name, false);
      if (meta && meta->kind == files::Kind::folder) saw(seen, port->first, meta->mtime_ns);
    }
  }
  constexpr std::string_view kOrigin = "http://localhost:";
  constexpr uint64_t kLargestRead = 64ull << 20;
  const auto local = folder / "Local Storage" / "leveldb";
  if (auto names = files::list(local)) {
    for (const auto& name : *names) {
      if (!name.ends_with(".log") && !name.ends_with(".ldb")) continue;
      auto meta = files::metadata(local / name, false);
      if (!meta || meta->kind != files::Kind::file || meta->size > kLargestRead) continue;
      auto bytes = files::read_all(local / name, kLargestRead);
      if (!bytes) continue;
      for (size_t at = bytes->find(kOrigin); at != std::string::npos; at = bytes->find(kOrigin, at + 1)) {
        // A stored item's key is "_", the origin, a zero byte and the item's name: the zero byte
        // ends the port, where after another record's origin a length could read as a digit more.
        auto port = port_at(*bytes, at + kOrigin.size());
        if (port && port->second < bytes->size() && (*bytes)[port->second] == '\0' && at > 0 && (*bytes)[at - 1] == '_')
          saw(seen, port->first, meta->mtime_ns);
      }
    }
  }
}

}  // namespace

std::optional<int> port_in_browser_profile(const std::filesystem::path& profile) {
  if (profile.empty()) return std::nullopt;
  std::map<int, int64_t> seen;
  // The profile's own folder, or its "Default" profile as a browser lays it out.
  storage_ports(profile, seen);
  storage_ports(profile / "Default", seen);
  std::optional<int> newest;
  int64_t when = 0;
  for (const auto& [port, at] : seen) {
    if (!newest || at > when) {
      newest = port;
      when = at;
    }
  }
  return newest;
}

Result<PagePort> listen_on_remembered_port(const std::filesystem::path& file, const std::filesystem::path& profile) {
  auto remembered = file.empty() ? std::nullopt : remembered_port(file);
  // Nothing readable remembered: the port the pages' storage is kept under, when the browser
  // profile tells it, is the one they had. A file there that says nothing is set aside rather
  // than overwritten, unless the port was found.
  bool recovered = false;
  if (!file.empty() && !remembered) {
    remembered = port_in_browser_profile(profile);
    recovered = remembered.has_value();
    if (!recovered && files::metadata(file, false).ok()) (void)files::set_aside(file, "unreadable");
  }
  auto sockets = listen_on_loopback(remembered.value_or(0));
  if (!sockets) return sockets.error();
  PagePort out{*sockets, sockets->port, std::nullopt, recovered ? remembered : std::nullopt};
  if (remembered && *remembered != sockets->port) out.taken = remembered;
  // Not remembering costs the pages their storage at the next start only, never this run.
  if (!file.empty() && (!remembered || recovered)) (void)remember_port(file, remembered.value_or(sockets->port));
  return out;
}

std::string host_rules(int page_port, int port) {
  // 127.0.0.1, never "localhost": ::1 at that port may be another program's.
  auto to = " 127.0.0.1:" + std::to_string(port);
  auto from = "localhost:" + std::to_string(page_port);
  return "MAP " + from + to + ", MAP *." + from + to;
}

}  // namespace qvcam::webview
