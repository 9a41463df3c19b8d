#include "frames/camera_thread.h"

#include <pthread.h>

#include <system_error>

#include "frames/windows_build.h"
#include "platform/media_foundation.h"
#include "platform/process.h"

namespace qvcam::frames {
namespace {

namespace vc = virtual_camera;

}  // namespace

RequestSender::RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard g(queue_->mutex);
  ++queue_->senders;
}

RequestSender::~RequestSender() {
  if (!queue_) return;
  {
    std::lock_guard g(queue_->mutex);
    --queue_->senders;
  }
  queue_->cv.notify_all();
}

bool RequestSender::send(CameraRequest request) {
  {
    std::lock_guard g(queue_->mutex);
    if (queue_->receiver_open) {
      queue_->requests.push_back(std::move(request));
      queue_->cv.notify_all();
      return true;
    }
  }
  return false;  // `request` is dropped here, outside the lock, closing its reply channel
}

std::optional<CameraRequest> RequestReceiver::receive() {
  std::unique_lock lock(queue_->mutex);
  queue_->cv.wait(lock, [&] { return !queue_->requests.empty() || queue_->senders == 0; });
  if (queue_->requests.empty()) return std::nullopt;
  CameraRequest next = std::move(queue_->requests.front());
  queue_->requests.pop_front();
  return next;
}

void RequestReceiver::close() {
  if (!queue_) return;
  std::deque<CameraRequest> dropped;
  {
    std::lock_guard g(queue_->mutex);
    queue_->receiver_open = false;
    dropped.swap(queue_->requests);
  }
  queue_.reset();
}

Camera::~Camera() {
  {
    std::lock_guard g(sender_lock);
    sender.reset();
  }
  std::lock_guard g(join_lock);
  if (thread && thread->joinable()) thread->join();
}

std::shared_ptr<Camera> start_camera_thread() {
  auto queue = std::make_shared<RequestQueue>();
  auto cam = std::make_shared<Camera>();
  cam->sender.emplace(queue);
  try {
    std::thread t(camera_thread, RequestReceiver(queue));
    pthread_setname_np(t.native_handle(), "virtual-camera");
    cam->thread.emplace(std::move(t));
  } catch (const std::system_error& e) {
    process::stop(std::string("could not start the camera thread: ") + e.what());
  }
  return cam;
}

void camera_request(Camera& cam, CameraRequest request) {
  std::lock_guard g(cam.sender_lock);
  if (cam.sender) (void)cam.sender->send(std::move(request));
}

void camera_remove(Camera& cam) {
  auto [reply, answer] = reply_channel<Acknowledgement>();
  camera_request(cam, RemoveRequest{std::move(reply)});
  (void)answer.wait();
}

void camera_stop(Camera& cam) {
  camera_request(cam, StopRequest{});
  std::optional<std::thread> t;
  {
    std::lock_guard g(cam.join_lock);
    t.swap(cam.thread);
  }
  if (t && t->joinable()) t->join();
}

std::variant<std::unique_ptr<vc::VirtualCamera>, WindowsError> create_virtual_camera() {
  // By full path: a bare name would let a planted copy beside the program be loaded.
  auto module = vc::load_library(vc::sensor_group_module());
  if (auto* error = std::get_if<WindowsError>(&module)) return *error;
  // Looked up on every call: nothing is cached between creations.
  auto create = vc::find_create_function(std::get<vc::Module>(module));
  if (!create) return WindowsError{kProcNotFound, std::nullopt};
  auto made = create(vc::CreateArgs{vc::Type::software_camera_source, vc::Lifetime::system,
                                    vc::Access::current_user, kCameraName, kMfSourceClsid});
  if (auto* error = std::get_if<WindowsError>(&made)) return *error;
  auto camera = std::move(std::get<std::unique_ptr<vc::VirtualCamera>>(made));
  if (auto start_error = camera->start()) {
    (void)camera->remove();
    return *start_error;
  }
  return camera;
}

void camera_thread(RequestReceiver receiver) {
  // Media Foundation stays up for the thread's whole life; a failed start-up surfaces as the
  // error of the next Register.
  bool started = !media_foundation::startup().has_value();
  std::unique_ptr<vc::VirtualCamera> held;
  while (auto request = receiver.receive()) {
    if (auto* r = std::get_if<RegisterRequest>(&*request)) {
      if (held) {
        (void)r->reply.send(std::nullopt);
        continue;
      }
      auto made = create_virtual_camera();
      if (auto* error = std::get_if<WindowsError>(&made)) {
        (void)r->reply.send(*error);
      } else {
        held = std::move(std::get<std::unique_ptr<vc::VirtualCamera>>(made));
        (void)r->reply.send(std::nullopt);
      }
    } else if (auto* rm = std::get_if<RemoveRequest>(&*request)) {
      // Without a camera of its own the thread creates one: Windows takes it for the camera an
      // earlier process registered with the same arguments, so Remove takes that one out.
      if (!held) {
        auto made = create_virtual_camera();
        if (auto* camera = std::get_if<std::unique_ptr<vc::VirtualCamera>>(&made)) held = std::move(*camera);
      }
      if (held) {
        (void)held->remove();
        held.reset();
      }
      (void)rm->reply.send(Acknowledgement{});
    } else {
      break;
    }
  }
  receiver.close();
  held.reset();  // released without Remove: the camera stays in the class apps' lists
  if (started) media_foundation::shutdown();
}

void remove_camera_mode() {
  if (!is_windows11(windows_build())) return;
  auto cam = start_camera_thread();
  camera_remove(*cam);
  camera_stop(*cam);
}

}  // namespace qvcam::frames
