#pragma once
// F9 (freeze on the first look and back) and F8 (the mini bar), also while a class app is in front.
#include <functional>

#include "platform/global_keys.h"
#include "platform/threads.h"
#include "platform/webview/window_host.h"

namespace qvcam::app {

// The hot-key thread's body: registers both keys, logs how that went, then serves presses until
// the keys' wait ends. Returns at once when neither key could be registered. Runs on the thread
// that owns `keys`; `toggle_bar` runs on a new thread per F8 press.
void hotkey_thread(GlobalKeys& keys, const EmitFn& emit, const StartThread& start,
                   const std::function<void()>& toggle_bar);

}  // namespace qvcam::app
