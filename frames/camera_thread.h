#pragma once
// The camera thread: the one place in the process that creates, starts, removes and releases
// the Windows 11 virtual camera. Other threads send it requests; Register and Remove carry a
// reply channel of their own that the thread answers at most once.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/reply_channel.h"
#include "platform/virtual_camera.h"
#include "platform/windows_error.h"

namespace qvcam::frames {

inline constexpr const char* kCameraName = "Brindlemoss Cam";

// The reply to Register: nothing on success, else the failing step's Windows error unchanged.
using RegisterReply = std::optional<WindowsError>;
struct Acknowledgement {};

struct RegisterRequest {
  ReplySender<RegisterReply> reply;
};
struct RemoveRequest {
  ReplySender<Acknowledgement> reply;
};
struct StopRequest {};
using CameraRequest = std::variant<RegisterRequest, RemoveRequest, StopRequest>;

// An unbounded queue of requests; closed for the thread when every sender is gone, and for the
// senders when the thread has dropped its end (their requests, and reply senders, are dropped).
struct RequestQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<CameraRequest> requests;
  int senders = 0;
  bool receiver_open = true;
};

class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<RequestQueue> queue);
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&&) = delete;
  ~RequestSender();
  // Never blocks; false (and the request dropped) when the thread no longer receives.
  bool send(CameraRequest request);

 private:
  std::shared_ptr<RequestQueue> queue_;
};

class RequestReceiver {
 public:
  explicit RequestReceiver(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) = delete;
  ~RequestReceiver() { close(); }
  // The next request, in sending order; nothing once every sender is gone. Blocks.
  std::optional<CameraRequest> receive();
  // Refuses later sends and drops the requests still queued.
  void close();

 private:
  std::shared_ptr<RequestQueue> queue_;
};

// The process-wide handle of the camera thread. Made by start_camera_thread, shared, and kept
// until the process ends; the sender lock and the join lock are never held together.
struct Camera {
  std::mutex sender_lock;
  std::optional<RequestSender> sender;
  std::mutex join_lock;
  std::optional<std::thread> thread;
  // A registration succeeded (or the Windows 10 filter was found) and its line was written.
  std::atomic<bool> registered_logged{false};
  // The first registration waits for the webcam to open.
  std::atomic<bool> registration_pending{false};

  Camera() = default;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  // Closes the request channel so the thread ends, then joins it unless camera_stop did.
  ~Camera();
};

// Starts the thread "virtual-camera"; the process stops with "could not start the camera
// thread" when it cannot be created. Any thread.
std::shared_ptr<Camera> start_camera_thread();

// Hands one request over under the sender lock; dropped when the thread has ended. Any thread.
void camera_request(Camera& cam, CameraRequest request);

// Asks for the removal and waits, without a time limit, until it was tried or the thread is
// gone. Reports nothing. Blocks; never on the window event-loop thread.
void camera_remove(Camera& cam);

// Sends Stop, then waits for the thread to end (once; a second call returns at once). Blocks.
void camera_stop(Camera& cam);

// Loads the module from the system folder, finds MFCreateVirtualCamera, creates the camera with
// the fixed arguments and starts it; after a failed start the half-made camera is removed.
// Camera thread only.
std::variant<std::unique_ptr<virtual_camera::VirtualCamera>, WindowsError> create_virtual_camera();

// The thread body: serves requests one at a time until Stop or a closed channel.
void camera_thread(RequestReceiver receiver);

// The "--remove-camera" mode: on Windows 11, start a camera thread, remove the virtual camera
// and stop the thread; below build 22000 nothing at all. Writes no log. Main thread.
void remove_camera_mode();

}  // namespace qvcam::frames
