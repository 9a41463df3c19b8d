#pragma once
// The `qvcontent` scheme: the pages load downloaded pictures, videos, scripts and models from
// the content folder, with byte ranges, and never a code file that failed its check.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/host.h"

namespace qvcam::content {

// By the extension after the name's last "." (letter case ignored).
std::string content_mime_type(std::string_view name);

// Answers every request with 200, 206 or 404. A thread of its own per request.
webview::SchemeResponse content_scheme_handler(const webview::SchemeRequest& request);

}  // namespace qvcam::content
