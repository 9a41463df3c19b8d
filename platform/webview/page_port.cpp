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
  if (auto written = files::write_file(tmp, nlohmann::json{{"port", port}}.dump()); !written) return written;
  return files::rename_replace(tmp, file);
}

}  // namespace

Result<PagePort> start_on_remembered_port(LoopbackServer& server, const std::filesystem::path& file) {
  auto remembered = file.empty() ? std::nullopt : remembered_port(file);
  auto port = server.start(remembered.value_or(0));
  if (!port) return port.error();
  PagePort out{*port, std::nullopt};
  if (remembered && *remembered != *port) out.taken = remembered;
  // Not remembering costs the pages their storage at the next start only, never this run.
  if (!file.empty() && !remembered) (void)remember_port(file, *port);
  return out;
}

}  // namespace qvcam::webview
