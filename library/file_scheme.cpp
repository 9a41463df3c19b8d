#include "library/file_scheme.h"

#include <map>

#include "library/paths.h"
#include "platform/file_ops.h"
#include "platform/files.h"

namespace qvcam::library {
namespace {

std::string content_type_of(const path& file) {
  static const std::map<std::string, std::string> types = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"avif", "image/avif"}, {"bmp", "image/bmp"},   {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},   {"webm", "video/webm"}};
  auto ext = extension_of(file.filename().string());
  if (ext) {
    auto it = types.find(*ext);
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// Every answer goes out as made here, whatever Range header the request carries: a found file
// whole, anything else without a type and without a body but the unreadable answer's words. None
// says it serves byte ranges.
webview::SchemeResponse common(int status) {
  webview::SchemeResponse r;
  r.status = status;
  r.content_type.clear();
  r.headers["Cache-Control"] = "no-cache";
  r.headers["Content-Security-Policy"] =
      "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";
  r.headers["Accept-Ranges"] = "none";
  r.ranges_done = true;
  return r;
}

// Not there (404), or there but not readable (403 with the reason): a page that took an unreadable
// face filter record for a missing one would save the filter again without its blinks.
webview::SchemeResponse failed(const Error& e) {
  if (files::nothing_there(e)) return common(404);
  auto r = common(403);
  r.content_type = "text/plain; charset=utf-8";
  r.body = files::unreadable_reason(e);
  if (files::passing_fault(e)) r.headers[files::kPassingFaultHeader] = "1";
  return r;
}

}  // namespace

webview::SchemeResponse file_scheme_handler(const webview::SchemeRequest& request) {
  std::string p = request.path.empty() ? "/" : request.path;
  auto file = resolve_library_path(percent_decode(p));
  if (!file) return common(404);
  auto info = files::entry_info(*file);
  if (!info) return failed(info.error());
  if (info->is_folder) return common(404);
  // Only a regular file that opens is served: a pipe or device in the library would hold its
  // request for ever. The server opens it once more, the same way, when it sends it.
  if (auto opened = files::open_read(*file); !opened) return failed(opened.error());
  auto r = common(200);
  r.content_type = content_type_of(*file);
  r.file = file->string();
  return r;
}

}  // namespace qvcam::library
