#pragma once
// The `qvfile` scheme: library files for the pages, by library path in the address. A file is
// sent whole, whatever Range the request asks; anything refused or missing is an empty 404, a file
// that is there but cannot be read a 403 whose text says why. Cross-origin reads stay limited to
// the program's own origins by the framework.
#include "platform/webview/host.h"

namespace qvcam::library {

// A thread of its own per request.
webview::SchemeResponse file_scheme_handler(const webview::SchemeRequest& request);

}  // namespace qvcam::library
