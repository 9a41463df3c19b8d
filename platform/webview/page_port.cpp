#include "platform/webview/page_port.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace qvcam::webview {
namespace {

// {"port": n} with n a port a program may listen on without special rights.
std::optional<int> remembered_port(const std::filesystem::path& file) {
  auto text = files::read_all(file);
  if (!text || text->size() > 1024) return std::nullopt;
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

}  // namespace

Result<PagePort> listen_on_remembered_port(const std::filesystem::path& file) {
  auto remembered = file.empty() ? std::nullopt : remembered_port(file);
  auto sockets = listen_on_loopback(remembered.value_or(0));
  if (!sockets) return sockets.error();
  PagePort out{*sockets, sockets->port, std::nullopt};
  if (remembered && *remembered != sockets->port) out.taken = remembered;
  // Not remembering costs the pages their storage at the next start only, never this run.
  if (!file.empty() && !remembered) (void)remember_port(file, sockets->port);
  return out;
}

std::string host_rules(int page_port, int port) {
  // 127.0.0.1, never "localhost": ::1 at that port may be another program's.
  auto to = " 127.0.0.1:" + std::to_string(port);
  auto from = "localhost:" + std::to_string(page_port);
  return "MAP " + from + to + ", MAP *." + from + to;
}

}  // namespace qvcam::webview
