/*
 * Connects the camera thread and the frame sink to the web view. start_frame_path makes both,
 * manage_frame_path gives them to the host as managed state and sends each qvframe request to the
 * sink, and camera_quit_parts wraps the camera for the quit sequence.
 */
#include "app/frame_path.h"

#include <span>

#include "frames/frame_inputs.h"
#include "frames/windows_build.h"

namespace qvcam::app {

FramePath start_frame_path() {
  return {frames::start_camera_thread(), std::make_shared<frames::FrameSink>()};
}

webview::SchemeResponse serve_frame_scheme(frames::FrameSink& sink, const webview::SchemeRequest& request) {
  // A byte view over the request body, as the frames handler expects.
  auto bytes = std::as_bytes(std::span(request.body.data(), request.body.size()));
  auto answer = frames::frame_scheme_handler(sink, request.method, bytes);
  webview::SchemeResponse out;
  out.status = answer.status;
  // Every answer goes out as plain text, whatever status the handler set.
  out.content_type = "text/plain";
  out.body = std::move(answer.body);
  return out;
}

QuitParts camera_quit_parts(std::shared_ptr<frames::Camera> camera) {
  QuitParts parts;
  parts.windows_build = frames::windows_build();
  // Without a camera the parts carry only the build number and no stopper.
  if (camera) {
    // Each lambda holds its own shared_ptr, which keeps the camera alive for as long as the
    // stopper is kept.
    parts.camera = CameraStopper{[camera] { frames::camera_remove(*camera); },
                                 [camera] { frames::camera_stop(*camera); }};
  }
  return parts;
}

void manage_frame_path(webview::Host& host, const FramePath& path) {
  host.manage(path.camera);
  host.manage(path.sink);
  // The handler captures the sink's shared_ptr, so the sink lives as long as the registration;
  // requests are served on the event loop, POST and OPTIONS are allowed from any origin, and
  // frames::kFrameBytes is passed along with them.
  host.register_scheme(frames::kFrameScheme, webview::SchemeRuns::event_loop,
                       [sink = path.sink](const webview::SchemeRequest& r) { return serve_frame_scheme(*sink, r); },
                       webview::SchemeCors{"POST, OPTIONS", "*"}, frames::kFrameBytes);
}

}  // namespace qvcam::app
