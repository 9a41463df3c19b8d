#pragma once
// The background pass that keeps the pictures current: at start (at once when there was no
// content folder, else after 60 s), then 600 s after each pass, never while a class watches.
#include <functional>

#include "content/commands.h"
#include "platform/clock.h"

namespace qvcam::content {

struct DownloadThreadStart {
  Emit emit;
  std::function<bool()> watching;  // a class app reads the virtual camera
  bool no_folder_at_start = false;
};

// One pass (steps 2 to 9). Its own thread.
void content_download_pass(const DownloadThreadStart& start, Clock& clock);

// Never returns while `keep_going` answers true (the program passes nothing: it ends with the
// process). Its own thread.
void content_download_thread(const DownloadThreadStart& start, Clock& clock,
                             const std::function<bool()>& keep_going = nullptr);

}  // namespace qvcam::content
