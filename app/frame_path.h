#pragma once
// The frame path as the program runs it: the camera thread and the frame sink made at start,
// handed to the commands as managed state, the `qvframe` scheme, and what quitting needs of
// the camera thread.
#include <memory>

#include "app/quit_restart.h"
#include "frames/camera_thread.h"
#include "frames/frame_sink.h"
#include "platform/webview/host.h"

namespace qvcam::app {

struct FramePath {
  std::shared_ptr<frames::Camera> camera;
  std::shared_ptr<frames::FrameSink> sink;
};

// Starts the camera thread (the process stops when it cannot) and makes the sink with no
// channel, no picture and every counter 0. Main thread, before the builder.
FramePath start_frame_path();

// The `qvframe` scheme's answer to one request. Event-loop thread.
webview::SchemeResponse serve_frame_scheme(frames::FrameSink& sink, const webview::SchemeRequest& request);

// What the quit sequence needs of the camera thread, for the Windows build read now.
QuitParts camera_quit_parts(std::shared_ptr<frames::Camera> camera);

// Manages Camera and FrameSink and registers `qvframe`. Set-up only.
void manage_frame_path(webview::Host& host, const FramePath& path);

}  // namespace qvcam::app
