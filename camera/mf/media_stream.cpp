/*
 * Implements the single video stream, which offers four fixed formats. Once the stream is started,
 * a worker thread wakes about every 2 ms and takes the stream's lock. When a request is pending,
 * the stream is running and the pacer says a picture is due, it fills a pooled sample with the
 * pacer's picture or a drawn test picture or card, then queues it as MEMediaSample with the
 * request's token. RequestSample only queues tokens. StartLocked and StopLocked run under the
 * stream's lock, from the source or from SetStreamState, and manage the allocator, channel and
 * state. The worker reaches the stream through a shared WorkerLink, so it ends once the stream is
 * shut down or destroyed, and it keeps the module loaded until it exits.
 */
#include "camera/mf/media_stream.h"

#include <new>
#include <utility>

#include "camera/common/trace.h"
#include "camera/mf/media_sample.h"

namespace qvcam::mf {
namespace {

using camera::DeliveryKind;
using camera::trace;
using camera::trace_failed;

HANDLE create_periodic_timer() {
  // A high-resolution timer is tried first. If that flag is refused, an ordinary timer is used;
  // with neither, the worker sleeps instead.
  HANDLE timer =
      CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS);
  if (timer == nullptr) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  if (timer == nullptr) return nullptr;
  LARGE_INTEGER due;
  // A negative due time is relative and counted in 100 ns units, so -20,000 × 100 ns = 2 ms; the
  // period argument is in milliseconds.
  due.QuadPart = -20'000;  // 2 ms from now, then every 2 ms
  if (!SetWaitableTimer(timer, &due, 2, nullptr, nullptr, FALSE)) {
    CloseHandle(timer);
    return nullptr;
  }
  return timer;
}

// Atomic, so set_timer_factory may run while a worker reads the factory; each worker calls it once
// at start.
std::atomic<TimerFactory> g_timer_factory{&create_periodic_timer};

}  // namespace

void set_timer_factory(TimerFactory factory) {
  // A null factory restores the default periodic timer.
  g_timer_factory = factory != nullptr ? factory : &create_periodic_timer;
}

// Shared by the stream and its worker; outlives either. The worker turns `stream` into a
// strong reference only while the stream is alive.
struct MediaStream::WorkerLink {
  // Set before stream is cleared; the worker checks it at the top of each loop.
  std::atomic<bool> stop{false};
  ExclusiveLock guard;
  // Read and cleared only under guard, so the worker never picks up a pointer after
  // TakeWorkerLocked has cleared it.
  MediaStream* stream = nullptr;
};

HRESULT make_video_type(const GUID& subtype, UINT32 width, UINT32 height, IMFMediaType** result) {
  IMFMediaType* type = nullptr;
  QVCAM_CHECK(MFCreateMediaType(&type));
  const bool nv12 = subtype == MFVideoFormat_NV12;
  // NV12's stride is one byte per luma pixel and RGB32's is four. For 1280×720, NV12 gives stride
  // 1280 and a sample size of 1280 × 720 × 3 / 2 = 1,382,400 bytes; RGB32 gives 5120 and
  // 3,686,400.
  const UINT32 stride = nv12 ? width : width * 4;
  const UINT32 sample_size = nv12 ? width * height * 3 / 2 : width * height * 4;
  HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
  if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type, MF_MT_FRAME_SIZE, width, height);
  if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE, 30, 1);
  if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, sample_size);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, TRUE);
  // The bitrate is the sample size × 8 bits × 30 pictures a second, for example 1,382,400 × 8 × 30
  // = 331,776,000 for 1280×720 NV12.
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AVG_BITRATE, sample_size * 8 * 30);
  // Only NV12 carries the BT.601 matrix and the 16–235 range; RGB32 gets neither.
  if (SUCCEEDED(hr) && nv12) hr = type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
  if (SUCCEEDED(hr) && nv12) hr = type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "type->Set...");
    type->Release();
    return hr;
  }
  *result = type;
  return S_OK;
}

// Matches on major type, subtype and frame size only. Frame rate, stride and other attributes are
// not compared, so a type that differs only in those is still accepted.
bool is_offered_type(IMFMediaType* type) {
  if (type == nullptr) return false;
  GUID major = GUID_NULL, subtype = GUID_NULL;
  UINT32 width = 0, height = 0;
  if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video) return false;
  if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) return false;
  if (FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height))) return false;
  for (const OfferedType& offered : kOfferedTypes) {
    if (offered.subtype == subtype && offered.width == width && offered.height == height) return true;
  }
  return false;
}

HRESULT MediaStream::Create(IMFMediaSource* source, MediaStream** stream) {
  if (stream == nullptr) return E_POINTER;
  *stream = nullptr;
  auto* created = new (std::nothrow) MediaStream();
  if (created == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = created->Initialize(source);
  if (FAILED(hr)) {
    created->Release();
    return hr;
  }
  *stream = created;
  return S_OK;
}

HRESULT MediaStream::Initialize(IMFMediaSource* source) {
  if (source == nullptr) return E_POINTER;
  QVCAM_CHECK(init_attributes());
  source_ = source;
  source_->AddRef();
  // These attributes describe a shared video capture stream of colour frames, under the id that
  // GetStreamAttributes and the allocator control check against.
  QVCAM_CHECK(attributes_->SetGUID(kDeviceStreamStreamCategory, kPinNameVideoCapture));
  QVCAM_CHECK(attributes_->SetUINT32(kDeviceStreamStreamId, kStreamId));
  QVCAM_CHECK(attributes_->SetUINT32(kDeviceStreamFrameServerShared, 1));
  QVCAM_CHECK(attributes_->SetUINT32(kDeviceStreamFrameSourceTypes, kFrameSourceTypesColor));
  QVCAM_CHECK(MFCreateEventQueue(&queue_));

  // The array has room for the four offered types; the loop stops at the first failure and leaves
  // later slots null for the release loop below.
  IMFMediaType* types[4] = {};
  HRESULT hr = S_OK;
  for (int i = 0; i < 4 && SUCCEEDED(hr); ++i) {
    hr =
        make_video_type(kOfferedTypes[i].subtype, kOfferedTypes[i].width, kOfferedTypes[i].height, &types[i]);
  }
  if (SUCCEEDED(hr)) {
    hr = MFCreateStreamDescriptor(kStreamId, 4, types, &descriptor_);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "MFCreateStreamDescriptor");
  }
  IMFMediaTypeHandler* handler = nullptr;
  if (SUCCEEDED(hr)) {
    hr = descriptor_->GetMediaTypeHandler(&handler);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "descriptor_->GetMediaTypeHandler");
  }
  if (SUCCEEDED(hr)) {
    // The first offered type stays current until a start brings another.
    hr = handler->SetCurrentMediaType(types[0]);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "handler->SetCurrentMediaType");
  }
  if (SUCCEEDED(hr)) {
    current_type_ = types[0];
    current_type_->AddRef();
  }
  if (handler != nullptr) handler->Release();
  // The descriptor and current_type_ hold their own references, so the local ones are released in
  // every case.
  for (IMFMediaType* type : types) {
    if (type != nullptr) type->Release();
  }
  return hr;
}

MediaStream::~MediaStream() {
  // The worker is taken under the lock but joined after it, because each tick takes lock_.
  WorkerThread worker;
  {
    Locked hold(lock_);
    worker = TakeWorkerLocked();
  }
  JoinWorker(worker);
  DropRequests();
  channel_.Close();
  release_and_clear(allocator_);
  release_and_clear(source_);
  if (queue_ != nullptr) queue_->Shutdown();
  release_and_clear(queue_);
  release_and_clear(descriptor_);
  release_and_clear(current_type_);
}

STDMETHODIMP MediaStream::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // All four interfaces share the IMediaStream2 base, so IUnknown identity stays the same.
  if (riid == IID_IUnknown || riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaStream ||
      riid == kIidMediaStream2) {
    *object = static_cast<IMediaStream2*>(this);
  } else if (riid == IID_IMFAttributes) {
    *object = static_cast<IMFAttributes*>(this);
  } else if (riid == kIidKsControl) {
    *object = static_cast<IKsControlInterface*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) MediaStream::Release() {
  ULONG count = refs_.release();
  if (count == 0) delete this;
  return count;
}

STDMETHODIMP MediaStream::GetEvent(DWORD flags, IMFMediaEvent** event) {
  return event_queue::get(lock_, queue_, flags, event);
}

STDMETHODIMP MediaStream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  return event_queue::begin_get(lock_, queue_, callback, state);
}

STDMETHODIMP MediaStream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  return event_queue::end_get(lock_, queue_, result, event);
}

STDMETHODIMP MediaStream::QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                     const PROPVARIANT* value) {
  return event_queue::put(lock_, queue_, type, extended, status, value);
}

STDMETHODIMP MediaStream::GetMediaSource(IMFMediaSource** source) {
  if (source == nullptr) return E_POINTER;
  Locked hold(lock_);
  *source = nullptr;
  // source_ is cleared by Shutdown, which is what turns this call into MF_E_SHUTDOWN.
  if (source_ == nullptr) return MF_E_SHUTDOWN;
  *source = source_;
  source_->AddRef();
  return S_OK;
}

STDMETHODIMP MediaStream::GetStreamDescriptor(IMFStreamDescriptor** descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  Locked hold(lock_);
  *descriptor = nullptr;
  if (descriptor_ == nullptr) return MF_E_SHUTDOWN;
  *descriptor = descriptor_;
  descriptor_->AddRef();
  return S_OK;
}

STDMETHODIMP MediaStream::RequestSample(IUnknown* token) {
  Locked hold(lock_);
  // Requests are accepted whenever an allocator exists. A stopped stream still queues them, but
  // the worker answers only while the stream is running.
  if (queue_ == nullptr || allocator_ == nullptr) return MF_E_SHUTDOWN;
  // Null tokens are queued too. Each queued token holds a reference that is released when the
  // request is answered or dropped.
  if (token != nullptr) token->AddRef();
  pending_.push_back(token);
  channel_.NoteFirstRequest();
  return S_OK;
}

STDMETHODIMP MediaStream::SetStreamState(MF_STREAM_STATE value) {
  Locked hold(lock_);
  if (shut_down_) return MF_E_SHUTDOWN;
  // Setting the same state succeeds without doing anything, so repeated calls queue no extra
  // events.
  if (value == state_) return S_OK;
  switch (value) {
    case MF_STREAM_STATE_STOPPED:
      return StopLocked();
    case MF_STREAM_STATE_PAUSED:
      // Pausing is allowed only from running. The worker then delivers nothing, and pending
      // requests stay queued.
      if (state_ != MF_STREAM_STATE_RUNNING) return MF_E_INVALID_STATE_TRANSITION;
      state_ = MF_STREAM_STATE_PAUSED;
      return S_OK;
    case MF_STREAM_STATE_RUNNING:
      // Resuming restarts with current_type_, because a null type keeps the current one; the
      // allocator is initialised again and MEStreamStarted is queued again.
      return StartLocked(nullptr);
    default:
      return MF_E_INVALID_STATE_TRANSITION;
  }
}

STDMETHODIMP MediaStream::GetStreamState(MF_STREAM_STATE* value) {
  if (value == nullptr) return E_POINTER;
  Locked hold(lock_);
  if (shut_down_) return MF_E_SHUTDOWN;
  *value = state_;
  return S_OK;
}

STDMETHODIMP MediaStream::KsProperty(void*, ULONG, void*, ULONG, ULONG*) {
  return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
}
STDMETHODIMP MediaStream::KsMethod(void*, ULONG, void*, ULONG, ULONG*) {
  return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
}
STDMETHODIMP MediaStream::KsEvent(void*, ULONG, void*, ULONG, ULONG*) {
  return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
}

HRESULT MediaStream::SetAllocatorLocked(IUnknown* allocator) {
  // Any earlier allocator is released first. If the new object lacks IMFVideoSampleAllocatorEx,
  // allocator_ ends up null and a start creates one of its own.
  release_and_clear(allocator_);
  return allocator->QueryInterface(IID_IMFVideoSampleAllocatorEx, reinterpret_cast<void**>(&allocator_));
}

HRESULT MediaStream::StartLocked(IMFMediaType* type) {
  if (shut_down_ || queue_ == nullptr) return MF_E_SHUTDOWN;
  if (allocator_ == nullptr) {
    QVCAM_CHECK(
        MFCreateVideoSampleAllocatorEx(IID_IMFVideoSampleAllocatorEx, reinterpret_cast<void**>(&allocator_)));
  }
  if (type != nullptr) {
    // Only the four offered types can be delivered; anything else is refused here rather than
    // producing samples the caller cannot read.
    if (!is_offered_type(type)) {
      trace_failed(__FILE__, __LINE__, MF_E_INVALIDMEDIATYPE, "is_offered_type(type)");
      return MF_E_INVALIDMEDIATYPE;
    }
    release_and_clear(current_type_);
    current_type_ = type;
    current_type_->AddRef();
  }
  // Reached only if no type was ever set; after Initialize, current_type_ is the first offered
  // type.
  if (current_type_ == nullptr) return MF_E_NOT_INITIALIZED;
  GUID subtype = GUID_NULL;
  UINT32 width = 0, height = 0;
  QVCAM_CHECK(current_type_->GetGUID(MF_MT_SUBTYPE, &subtype));
  QVCAM_CHECK(MFGetAttributeSize(current_type_, MF_MT_FRAME_SIZE, &width, &height));
  QVCAM_CHECK(pattern_.Resize(width, height));

  subtype_ = subtype;
  width_ = width;
  height_ = height;
  redraw_.forget();
  // Holding and the last good picture's time carry over from the previous run.
  pacer_.start_stream(true);

  const bool was_open = channel_.is_open();
  // A failed open is only traced, and the stream still starts.
  HRESULT hr = channel_.Open();
  if (FAILED(hr)) trace("FrameChannel open failed 0x%08X", static_cast<unsigned>(hr));

  // From here a failure must leave the stream as it was: a channel this start opened is closed
  // again, and nothing is counted as a start.
  auto undo = [&](HRESULT failure) {
    // A channel that was already open when this start began stays open.
    if (!was_open) channel_.Close();
    return failure;
  };
  hr = allocator_->InitializeSampleAllocator(kAllocatorSamples, current_type_);
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "allocator_->InitializeSampleAllocator");
    return undo(hr);
  }
  hr = StartWorker();
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "StartWorker()");
    // This start initialised the allocator, so it is uninitialised again before returning.
    allocator_->UninitializeSampleAllocator();
    return undo(hr);
  }
  hr = queue_->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "queue_->QueueEventParamVar(MEStreamStarted)");
    allocator_->UninitializeSampleAllocator();
    return undo(hr);
  }
  // Counted only after every step has succeeded.
  channel_.NoteStreamStart();
  state_ = MF_STREAM_STATE_RUNNING;
  trace("MediaStream started %ux%u %s", width_, height_, subtype_ == MFVideoFormat_NV12 ? "NV12" : "RGB32");
  return S_OK;
}

HRESULT MediaStream::StopLocked() {
  // A stream that has no allocator, or is already shut down, reports MF_E_SHUTDOWN here.
  if (queue_ == nullptr || allocator_ == nullptr) return MF_E_SHUTDOWN;
  DropRequests();
  if (channel_.is_open()) {
    channel_.NoteStreamStop();
    channel_.Close();
  }
  // This runs under lock_ and WorkerTick takes the same lock, so no allocation can slip in between
  // dropping the requests and uninitialising the pool.
  QVCAM_CHECK(allocator_->UninitializeSampleAllocator());
  QVCAM_CHECK(queue_->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr));
  state_ = MF_STREAM_STATE_STOPPED;
  return S_OK;
}

void MediaStream::Shutdown() {
  WorkerThread worker;
  {
    // Marked and emptied in one go, so that no restart from another thread can slip in and
    // start a worker that nobody joins.
    Locked hold(lock_);
    shut_down_ = true;
    // TakeWorkerLocked sets stop and clears the link's stream, so the worker leaves its loop at
    // the next check even before it is joined.
    worker = TakeWorkerLocked();
    DropRequests();
    if (queue_ != nullptr) queue_->Shutdown();
    release_and_clear(queue_);
    channel_.Close();
    release_and_clear(descriptor_);
    // Dropping source_ breaks the reference cycle between source and stream.
    release_and_clear(source_);
    release_and_clear(allocator_);
  }
  // The worker takes the stream's lock on every tick: joined outside it.
  JoinWorker(worker);
}

void MediaStream::DropRequests() {
  for (IUnknown* token : pending_) {
    if (token != nullptr) token->Release();
  }
  pending_.clear();
}

HRESULT MediaStream::StartWorker() {
  // A worker that is still recorded is kept, for example on a restart after Stop or Pause, because
  // neither of them ends it.
  if (worker_.handle != nullptr) return S_OK;
  auto link = std::make_shared<WorkerLink>();
  link->stream = this;
  // The worker holds the component loaded for itself, so that its last instructions never run
  // in code that has been unloaded; it lets go as it exits.
  HMODULE module = nullptr;
  // Looking the module up from an address inside it adds a reference to that module, and
  // WorkerMain frees that reference on exit.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&MediaStream::WorkerMain)),
                          &module)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  auto* start = new (std::nothrow) WorkerStart{link, module};
  if (start == nullptr) {
    FreeLibrary(module);
    return E_OUTOFMEMORY;
  }
  // Counted before CreateThread, and undone if the thread cannot be created.
  live_objects().fetch_add(1);  // the worker counts itself while it runs
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &MediaStream::WorkerMain, start, 0, &id);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    live_objects().fetch_sub(1);
    delete start;
    FreeLibrary(module);
    return HRESULT_FROM_WIN32(error);
  }
  // The stream keeps the link, the thread handle and the id for TakeWorkerLocked and JoinWorker.
  worker_ = {std::move(link), thread, id};
  return S_OK;
}

MediaStream::WorkerThread MediaStream::TakeWorkerLocked() {
  // worker_ is left empty, so a later StartWorker creates a new thread.
  WorkerThread worker = std::exchange(worker_, {});
  if (worker.link != nullptr) {
    worker.link->stop = true;
    // stream is cleared under the guard the worker takes for its try_add, so a worker between its
    // stop check and its try_add finds null and exits.
    Locked hold(worker.link->guard);
    worker.link->stream = nullptr;
  }
  return worker;
}

void MediaStream::JoinWorker(WorkerThread& worker) {
  if (worker.handle != nullptr) {
    // On the worker itself (its reference was the last one) the thread simply runs out.
    if (GetCurrentThreadId() != worker.id) WaitForSingleObject(worker.handle, INFINITE);
    CloseHandle(worker.handle);
  }
  worker = {};
}

DWORD WINAPI MediaStream::WorkerMain(void* param) {
  auto* start = static_cast<WorkerStart*>(param);
  HMODULE module = start->module;
  RunWorker(start);
  live_objects().fetch_sub(1);
  // Once the count is down the component may be released and unloaded at any moment; the
  // module reference taken for this thread keeps its code until the thread is gone.
  FreeLibraryAndExitThread(module, 0);
}

void MediaStream::RunWorker(WorkerStart* start) {
  // The start block is freed at once; the link stays valid for the worker even after the stream is
  // gone.
  std::shared_ptr<WorkerLink> link = std::move(start->link);
  delete start;
  HANDLE timer = g_timer_factory.load()();
  if (timer == nullptr)
    trace("MediaStream worker: no waitable timer (%u), sleeping instead",
          static_cast<unsigned>(GetLastError()));
  while (!link->stop) {
    // Without a timer the wait would return at once and the loop would spin on the stream's
    // lock; a short sleep keeps the same pace.
    if (timer != nullptr) {
      // The 100 ms timeout bounds the wait; only a failed wait falls back to sleeping.
      if (WaitForSingleObject(timer, 100) == WAIT_FAILED) Sleep(2);
    } else {
      Sleep(2);
    }
    MediaStream* stream = nullptr;
    {
      Locked hold(link->guard);
      if (link->stream != nullptr && link->stream->refs_.try_add()) stream = link->stream;
    }
    // A cleared link or a failed try_add ends the loop for good.
    if (stream == nullptr) break;
    stream->WorkerTick();
    stream->Release();
  }
  if (timer != nullptr) CloseHandle(timer);
}

void MediaStream::WorkerTick() {
  // Counted before the lock is taken, so wake-ups that deliver nothing are counted too.
  wakeups_.fetch_add(1);
  Locked hold(lock_);
  if (pending_.empty() || state_ != MF_STREAM_STATE_RUNNING || queue_ == nullptr || allocator_ == nullptr)
    return;
  // Not yet due: the request waits for a later tick, and ticks come about every 2 ms.
  if (pacer_.time_until_due() > 0) return;
  IMFSample* sample = nullptr;
  const HRESULT hr = allocator_->AllocateSample(&sample);
  // The frame server holds every sample of the pool: the request keeps its place and the next
  // tick asks again, rather than the request going unanswered for good.
  if (hr == MF_E_SAMPLEALLOCATOR_EMPTY) return;
  // The pacer may still refuse after a sample was allocated; the sample is then released back to
  // the pool and the request keeps its place.
  if (!pacer_.try_begin_delivery()) {
    if (sample != nullptr) sample->Release();
    return;
  }
  IUnknown* token = pending_.front();
  // From here the request is used up: a failed allocation or delivery still removes it.
  pending_.pop_front();
  // A failed delivery answers no request; it has been traced.
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "allocator_->AllocateSample");
  } else {
    DeliverSample(sample, token);
  }
  if (token != nullptr) token->Release();
}

HRESULT MediaStream::DrawLocked(DeliveryKind kind) {
  const uint64_t tick = clock_.tick_ms();
  HRESULT hr = S_OK;
  // A test picture is redrawn on every delivery with the local time, and redraw_ is reset, so the
  // next card is drawn afresh.
  if (kind == DeliveryKind::test_picture) {
    SYSTEMTIME local;
    GetLocalTime(&local);
    hr = pattern_.DrawTestPattern(tick, local.wHour, local.wMinute, local.wSecond);
    redraw_.forget();
  } else {
    const uint64_t since_start = pacer_.ms_since_start();
    const int card_kind = camera::CardRedraw::card_kind(kind, since_start);
    // A card of the same kind is not redrawn while redraw_ says it is current; pattern_ keeps the
    // last drawing and CopyToSample sends it again.
    if (!redraw_.needs_drawing(card_kind, tick)) return S_OK;
    const camera::CardTexts texts = camera::card_texts(kind, since_start);
    hr = pattern_.DrawCard(texts.title, texts.body, tick);
    if (SUCCEEDED(hr)) redraw_.drawn(card_kind, tick);
  }
  if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "DrawCard(result)");
  return hr;
}

HRESULT MediaStream::DeliverSample(IMFSample* sample, IUnknown* token) {
  // Sample times come from the stream's clock, and each sample lasts kFrameDuration.
  HRESULT hr = sample->SetSampleTime(clock_.mf_time());
  if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(kFrameDuration);
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "sample->SetSampleTime/Duration");
    // Each failure path releases the sample, which returns it to the pool; the caller never
    // releases it.
    sample->Release();
    return hr;
  }
  const camera::Decision decision = pacer_.decide();
  const camera::Subtype subtype = subtype_of(subtype_);
  {
    MediaSampleTarget target(sample);  // lets go of the buffer before the sample leaves
    // fresh and held both write the pacer's stored picture; any other kind draws a test picture or
    // a card.
    if (decision.kind == DeliveryKind::fresh || decision.kind == DeliveryKind::held) {
      hr = camera::WriteNv12Frame(pacer_.frame(), &target, subtype, width_, height_);
    } else {
      hr = DrawLocked(decision.kind);
      if (SUCCEEDED(hr)) hr = pattern_.CopyToSample(&target, subtype);
    }
  }
  if (FAILED(hr)) {
    sample->Release();
    return hr;
  }
  // Reported only after the pixels were written, so a failed write is not counted as a delivery.
  pacer_.report(decision, width_, height_, subtype == camera::Subtype::nv12);
  if (token != nullptr) {
    // The request's token goes with the sample so that the receiver can match the sample to its
    // RequestSample.
    hr = sample->SetUnknown(MFSampleExtension_Token, token);
    if (FAILED(hr)) {
      trace_failed(__FILE__, __LINE__, hr, "sample->SetUnknown(MFSampleExtension_Token)");
      sample->Release();
      return hr;
    }
  }
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = sample;
  // The event's variant is copied with its own reference, so the local sample reference is
  // released in every case.
  hr = queue_->QueueEventParamVar(MEMediaSample, GUID_NULL, S_OK, &value);
  if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "queue_->QueueEventParamVar(MEMediaSample)");
  sample->Release();
  return hr;
}

}  // namespace qvcam::mf
