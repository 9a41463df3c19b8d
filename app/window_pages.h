#pragma once
// Which address and environment script a new window's web view gets.
#include <string>

#include "app/page_env.h"
#include "platform/webview/host.h"
#include "platform/webview/window_host.h"
#include "platform/webview/window_shell.h"

namespace qvcam::app {

// The path of an embedded page on the program's origin: the camera page ("index.html") lives
// under camera/, every other page under its own folder as named.
std::string page_url_path(const std::string& page);

// The address and script of the window `options` describes (the wire's window is its label), and its entry in
// the host's window list (events and the environment script are looked up by label there). A window without a
// page environment gets its port and label but no invoke key, and its requests go without the key: its page
// calls no command. Event-loop thread.
webview::WindowPage window_page(const WindowOptions& options, PageWire wire, const PageEnvFacts& facts,
                                webview::Host& host);

}  // namespace qvcam::app
