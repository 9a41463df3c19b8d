#include "content/scheme.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "content/download.h"
#include "content/manifest.h"
#include "content/root.h"
#include "content/served_lists.h"
#include "content/text.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "platform/shared_folder.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;

bool is_code_request(std::string_view relative) {
  std::string lower = text::lower(relative);
  if (lower.starts_with("mediapipe/")) return true;
  for (const char* ext : {".js", ".mjs", ".wasm", ".html", ".htm", ".task", ".tflite", ".onnx", ".binarypb"})
    if (lower.ends_with(ext)) return true;
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 && hex_digit(path[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t at = i;
    if (text::next_scalar(bytes, i)) {
      out.append(bytes.substr(at, i - at));
    } else {
      out += "\xEF\xBF\xBD";
      i = at + 1;
    }
  }
  return out;
}

webview::SchemeResponse answer(int status) {
  webview::SchemeResponse r;
  r.status = status;
  r.content_type = "";
  r.ranges_done = true;
  r.headers["Access-Control-Allow-Origin"] = "*";
  r.headers["Cross-Origin-Resource-Policy"] = "cross-origin";
  r.headers["Cache-Control"] = "no-cache";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.headers["Accept-Ranges"] = "bytes";
  return r;
}

// The relative path with its empty components and "." components inside it dropped, as the path
// rules drop them ("props//official/./cat.png" names props/official/cat.png); none when it
// begins with ".", which no file of the folder is named by.
std::optional<std::string> without_empty_components(std::string_view relative) {
  std::string out;
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t slash = relative.find('/', start);
    const auto part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." && first) return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The digests of listed files already hashed at a serve, by the file's identity: a picture or a
// video asked for again (a seeking video asks many times) is not read again while it is unchanged.
// Any write changes the identity's times, so a changed file is hashed afresh.
struct IdentityHash {
  size_t operator()(const files::FileIdentity& id) const {
    size_t h = std::hash<uint64_t>()(static_cast<uint64_t>(id.device));
    for (uint64_t v : {static_cast<uint64_t>(id.inode), id.size, static_cast<uint64_t>(id.mtime_ns),
                       static_cast<uint64_t>(id.ctime_ns)})
      h = h * 1'000'003u ^ std::hash<uint64_t>()(v);
    return h;
  }
};
constexpr size_t kMostHashed = 512;
// Pictures dropped in are at most 30 MB and a release's largest file is well under this.
constexpr uint64_t kMostUnlistedBytes = uint64_t{256} << 20;
std::mutex hashed_lock;
std::unordered_map<files::FileIdentity, std::string, IdentityHash> hashed;

// Whether the held file's bytes are one of `digests`, hashed from its handle unless its identity
// was hashed before; a file of a length none of them has is not read.
bool holds_signed_bytes(files::HeldFile& file, const std::vector<SignedBytes>& digests) {
  const files::FileIdentity id = file.identity();
  {
    std::lock_guard lock(hashed_lock);
    if (auto it = hashed.find(id); it != hashed.end()) return has_digest(digests, {it->second, id.size});
  }
  if (!has_length(digests, id.size)) return false;
  auto computed = hash_held(file, id.size);
  if (!computed) return false;
  // A write while it was hashed changes the identity: such a digest is of no state to keep.
  if (file.identity_now() == id) {
    std::lock_guard lock(hashed_lock);
    if (hashed.size() >= kMostHashed) hashed.clear();
    hashed.emplace(id, *computed);
  }
  return has_digest(digests, {*computed, id.size});
}

}  // namespace

std::string content_mime_type(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::vector<std::pair<std::string_view, std::string_view>> types{
      {"mp4", "video/mp4"},         {"webm", "video/webm"},    {"mjpeg", "video/x-motion-jpeg"},
      {"json", "application/json"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},  {"webp", "image/webp"},
      {"gif", "image/gif"},         {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
      {"png", "image/png"}};
  for (const auto& [e, type] : types)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

webview::SchemeResponse content_scheme_handler(const webview::SchemeRequest& request) {
  // The path, percent-decoded, without its leading slashes.
  std::string path = request.path.empty() ? "/" : request.path;
  const std::string decoded = lossy_utf8(percent_decode(path));
  std::string_view relative(decoded);
  while (relative.starts_with('/')) relative.remove_prefix(1);
  const auto named = without_empty_components(relative);
  // Every path that names a file of the list passes the path rule; one that does not ("x.js%00.png",
  // "x.js.", a stream name) could open another file than the one tested below.
  if (!named || !is_content_path(*named)) return answer(404);
  // The list is asked for the path exactly as requested; a code file by either spelling counts.
  const bool code = is_code_request(relative) || is_code_request(*named);
  const std::string refused =
      decoded + " not served: it does not match the signed picture list (Repair pictures fixes it)";
  // Before a file is refused the lists are looked at again, once: another account's program may
  // have installed a release since this process read them.
  bool looked_again = false;
  auto lists_renewed = [&] {
    if (looked_again) return false;
    looked_again = true;
    auto root = content_root();
    return root && renew_if_changed(*root);
  };
  std::optional<std::vector<SignedBytes>> digests;
  if (code && !(digests = served_code_digests(relative)) &&
      !(lists_renewed() && (digests = served_code_digests(relative)))) {
    log_line("content", refused);
    return answer(404);
  }
  // The file is reached without following a link anywhere on its way, the folder's own
  // way included (walked once): the folder is shared by every account, and an entry another
  // account put there is never served.
  auto root = content_folder_path();
  if (!root) return answer(404);
  auto file = files::open_below(*root, *named);
  if (!file || !has_content_marker(*root)) return answer(404);
  const uint64_t size = file->size();
  const std::string type = content_mime_type(fs::path(*named).filename().string());
  auto range = request.headers.find("range");
  auto part = range != request.headers.end() ? webview::parse_byte_range(range->second, size)
                                             : webview::ByteRange{};
  auto respond = [&](std::string bytes) {
    auto out = answer(part.status == 206 ? 206 : 200);
    out.content_type = type;
    if (part.status == 206) out.headers["Content-Range"] = webview::content_range_of(part, size);
    out.body = std::move(bytes);
    return out;
  };
  if (code) {
    // A code file runs beside the page's key: the bytes served are the very bytes held to the
    // signed digest, read once from the handle that was checked, and only when the file has a
    // length they give it (another account's file may be of any size).
    auto listed_length = [&] { return digests->empty() || has_length(*digests, size); };
    if (!listed_length() && !(lists_renewed() && (digests = served_code_digests(relative)) && listed_length())) {
      log_line("content", refused);
      return answer(404);
    }
    auto bytes = file->read_part(0, size);
    if (!bytes) return answer(404);
    const SignedBytes held{sha256_hex(*bytes), size};
    auto signed_bytes = [&] { return digests->empty() || has_digest(*digests, held); };
    if (!signed_bytes() && !(lists_renewed() && (digests = served_code_digests(relative)) && signed_bytes())) {
      log_line("content", refused);
      return answer(404);
    }
    if (part.status == 206) return respond(bytes->substr(static_cast<size_t>(part.first), static_cast<size_t>(part.length)));
    return respond(std::move(*bytes));
  }
  // Every account writes into the folder: a listed file is served only with the bytes of a signed
  // list the computer holds, whoever put it there, and only when it did not change while it was read.
  auto signed_digests = listed_digests(*named);
  auto signed_bytes = [&] { return !signed_digests || holds_signed_bytes(*file, *signed_digests); };
  if (!signed_bytes() && !(lists_renewed() && ((signed_digests = listed_digests(*named)), signed_bytes()))) {
    log_line("content", refused);
    return answer(404);
  }
  // A byte range, read by the framework's one range reader, or the whole file; of a file no list
  // names, never more than the largest file a release holds with room to spare (another account's
  // file may be of any length).
  const uint64_t first = part.status == 206 ? part.first : 0, length = part.status == 206 ? part.length : size;
  if (!signed_digests && length > kMostUnlistedBytes) return answer(404);
  auto bytes = file->read_part(first, length);
  if (!bytes) return answer(404);
  if (signed_digests && file->identity_now() != file->identity()) {
    log_line("content", refused);
    return answer(404);
  }
  return respond(std::move(*bytes));
}

}  // namespace qvcam::content
