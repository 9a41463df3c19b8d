#pragma once
// The single video stream of the media source: offers NV12 and 32-bit RGB at 1280x720 and
// 640x480, answers sample requests from its worker thread at the pace of the frame channel, and
// shows cards when there is no picture worth showing. Every method may be called from any of
// the frame server's threads; the worker delivers on its own thread; all of them take the
// stream's one lock.
#include <deque>
#include <memory>
#include <string_view>

#include "camera/common/camera_clock.h"
#include "camera/common/frame_channel.h"
#include "camera/common/pacing.h"
#include "camera/common/trace.h"
#include "camera/mf/com_base.h"
#include "camera/mf/mf_declarations.h"
#include "camera/mf/test_pattern.h"

namespace qvcam::mf {

inline constexpr DWORD kStreamId = 0;
inline constexpr LONGLONG kFrameDuration = 333'333;
inline constexpr DWORD kAllocatorSamples = 10;

struct OfferedType {
  GUID subtype;
  UINT32 width;
  UINT32 height;
};
inline const OfferedType kOfferedTypes[4] = {
    {MFVideoFormat_NV12, 1280, 720},
    {MFVideoFormat_RGB32, 1280, 720},
    {MFVideoFormat_NV12, 640, 480},
    {MFVideoFormat_RGB32, 640, 480},
};

HRESULT make_video_type(const GUID& subtype, UINT32 width, UINT32 height, IMFMediaType** type);
// One of the four offered types (subtype and frame size).
bool is_offered_type(IMFMediaType* type);

// Creates the worker's periodic timer; replaceable so that tests can make it fail.
using TimerFactory = HANDLE (*)();
void set_timer_factory(TimerFactory factory);

class MediaStream final : public AttributesBase<IMFAttributes>,
                          public IMediaStream2,
                          public IKsControlInterface {
 public:
  static HRESULT Create(IMFMediaSource* source, MediaStream** stream);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.add(); }
  STDMETHODIMP_(ULONG) Release() override;

  // IMFMediaEventGenerator
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                          const PROPVARIANT* value) override;

  // IMFMediaStream, IMFMediaStream2
  STDMETHODIMP GetMediaSource(IMFMediaSource** source) override;
  STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
  STDMETHODIMP RequestSample(IUnknown* token) override;
  STDMETHODIMP SetStreamState(MF_STREAM_STATE value) override;
  STDMETHODIMP GetStreamState(MF_STREAM_STATE* value) override;

  // IKsControl
  STDMETHODIMP KsProperty(void* property, ULONG property_length, void* data, ULONG data_length,
                          ULONG* returned) override;
  STDMETHODIMP KsMethod(void* method, ULONG method_length, void* data, ULONG data_length,
                        ULONG* returned) override;
  STDMETHODIMP KsEvent(void* event, ULONG event_length, void* data, ULONG data_length,
                       ULONG* returned) override;

  // Called by the source with its own lock held.
  ExclusiveLock& lock() { return lock_; }
  HRESULT StartLocked(IMFMediaType* type);
  HRESULT StopLocked();
  MF_STREAM_STATE state_locked() const { return state_; }
  HRESULT SetAllocatorLocked(IUnknown* allocator);
  IMFStreamDescriptor* descriptor() const { return descriptor_; }
  // Source shutdown: refuses every later start, drops requests, queue, channel, descriptor,
  // source and allocator, and ends the worker.
  void Shutdown();

  // For tests: how often the worker has woken.
  long worker_wakeups() const { return wakeups_.load(); }

 private:
  struct WorkerLink;
  // What a new worker thread is handed: its link and its own reference to this module.
  struct WorkerStart {
    std::shared_ptr<WorkerLink> link;
    HMODULE module;
  };
  // The delivery thread as the stream holds it; swapped out under the lock to be joined
  // outside it.
  struct WorkerThread {
    std::shared_ptr<WorkerLink> link;
    HANDLE handle = nullptr;
    DWORD id = 0;
  };

  MediaStream() = default;
  ~MediaStream() override;
  HRESULT Initialize(IMFMediaSource* source);
  HRESULT StartWorker();
  // Tells the worker to stop and hands it over for JoinWorker; under the lock.
  WorkerThread TakeWorkerLocked();
  static void JoinWorker(WorkerThread& worker);
  // Worker thread.
  static DWORD WINAPI WorkerMain(void* param);
  static void RunWorker(WorkerStart* start);
  void WorkerTick();
  // Fills `sample` (taken over) for the request `token` and queues it.
  HRESULT DeliverSample(IMFSample* sample, IUnknown* token);
  HRESULT DrawLocked(camera::DeliveryKind kind);
  void DropRequests();

  LiveObject live_;
  RefCount refs_;
  ExclusiveLock lock_;
  MF_STREAM_STATE state_ = MF_STREAM_STATE_STOPPED;
  bool shut_down_ = false;
  GUID subtype_ = GUID_NULL;
  IMFMediaType* current_type_ = nullptr;
  IMFStreamDescriptor* descriptor_ = nullptr;
  IMFMediaEventQueue* queue_ = nullptr;
  IMFMediaSource* source_ = nullptr;
  IMFVideoSampleAllocatorEx* allocator_ = nullptr;
  camera::CameraClock& clock_ = camera::system_camera_clock();
  TestPattern pattern_;
  camera::FrameChannel channel_{camera::ChannelOwner::media_source, clock_};
  // Holds the last picture copied out of the channel, the flowing and hold state and the
  // time of the last delivery.
  camera::Pacer pacer_{channel_, clock_, [](std::string_view line) {
                         camera::trace("%.*s", static_cast<int>(line.size()), line.data());
                       }};
  camera::CardRedraw redraw_;
  UINT32 width_ = 0;
  UINT32 height_ = 0;
  std::deque<IUnknown*> pending_;
  WorkerThread worker_;
  std::atomic<long> wakeups_{0};
};

}  // namespace qvcam::mf
