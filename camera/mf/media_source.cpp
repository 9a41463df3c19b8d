/*
 * Implements the virtual camera's media source. Create builds it with its attribute store, an
 * optional sensor profile, the single stream, a presentation descriptor selecting that stream and
 * an event queue. Start and Stop turn the caller's stream selection into starting or stopping the
 * stream and queue MENewStream, MESourceStarted and MESourceStopped on the source's queue; the
 * stream queues its own events. Shutdown drops the queue and descriptor and shuts the stream down,
 * and a null queue_ then makes calls answer MF_E_SHUTDOWN. The KS and service interfaces answer
 * not-found or unsupported, and the allocator control only hands a provided allocator to the
 * stream.
 */
#include "camera/mf/media_source.h"

#include <new>

#include "camera/common/trace.h"

namespace qvcam::mf {

using camera::trace;
using camera::trace_failed;

HRESULT MediaSource::Create(IMFAttributes* attributes, MediaSource** source) {
  if (source == nullptr) return E_POINTER;
  *source = nullptr;
  // Nothrow new, so an allocation failure comes back as E_OUTOFMEMORY rather than as an exception.
  auto* created = new (std::nothrow) MediaSource();
  if (created == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = created->Initialize(attributes);
  if (FAILED(hr)) {
    // The stream holds the source: break that cycle before letting go.
    if (created->stream_ != nullptr) created->stream_->Shutdown();
    created->Release();
    return hr;
  }
  *source = created;
  return S_OK;
}

HRESULT MediaSource::Initialize(IMFAttributes* attributes) {
  // The order matters: the sensor profile is added after the caller's items are copied, and the
  // stream must exist before the presentation descriptor can be built from its descriptor.
  QVCAM_CHECK(init_attributes());
  if (attributes != nullptr) QVCAM_CHECK(attributes->CopyAllItems(attributes_));
  QVCAM_CHECK(AddSensorProfile());
  QVCAM_CHECK(MediaStream::Create(static_cast<IMFMediaSourceEx*>(this), &stream_));
  IMFStreamDescriptor* stream_descriptor = stream_->descriptor();
  QVCAM_CHECK(MFCreatePresentationDescriptor(1, &stream_descriptor, &descriptor_));
  // Stream 0 starts out selected, so a Start given an unchanged clone of this descriptor runs the
  // stream.
  QVCAM_CHECK(descriptor_->SelectStream(0));
  QVCAM_CHECK(MFCreateEventQueue(&queue_));
  return S_OK;
}

// The frame server wants a legacy profile limited to 30 pictures a second. The factories live
// in mfsensorgroup.dll, which systems before Windows 10 1803 (and Wine) lack; there the source
// works without a profile. Only the system folder is searched: a file of that name elsewhere
// on the search path must not be loaded into the frame server.
HRESULT MediaSource::AddSensorProfile() {
  HMODULE module = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    trace("MediaSource: no sensor profiles on this system (%u)", static_cast<unsigned>(GetLastError()));
    return S_OK;
  }
  auto create_collection = reinterpret_cast<CreateSensorProfileCollectionFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "MFCreateSensorProfileCollection")));
  auto create_profile = reinterpret_cast<CreateSensorProfileFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "MFCreateSensorProfile")));
  if (create_collection == nullptr || create_profile == nullptr) {
    trace("MediaSource: no sensor profiles on this system");
    return S_OK;  // the module stays loaded; it is a system library
  }
  // Each step runs only if every earlier one succeeded, so hr ends as the first failure; that
  // failure is traced and returned, and it fails Create.
  ISensorProfileCollection* collection = nullptr;
  ISensorProfile* profile = nullptr;
  HRESULT hr = create_collection(&collection);
  if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "MFCreateSensorProfileCollection(&collection)");
  if (SUCCEEDED(hr)) {
    hr = create_profile(kCameraProfileLegacy, 0, nullptr, &profile);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "MFCreateSensorProfile(KSCAMERAPROFILE_Legacy, 0)");
  }
  if (SUCCEEDED(hr)) {
    hr = profile->AddProfileFilter(kStreamId, L"((RES==;FRT<=30,1;SUT==))");
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "profile->AddProfileFilter");
  }
  if (SUCCEEDED(hr)) {
    hr = collection->AddProfile(profile);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "collection->AddProfile");
  }
  if (SUCCEEDED(hr)) {
    // The collection reaches the frame server through the source's attributes. SetUnknown keeps
    // its own reference, so the local references are released below either way.
    hr = attributes_->SetUnknown(kDeviceMftSensorProfileCollection, collection);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "SetUnknown(MF_DEVICEMFT_SENSORPROFILE_COLLECTION)");
  }
  release_and_clear(profile);
  release_and_clear(collection);
  return hr;
}

// The stream holds a reference to the source until its own Shutdown, so this destructor runs only
// once that reference is gone. The queue is shut down before it is released.
MediaSource::~MediaSource() {
  release_and_clear(descriptor_);
  if (queue_ != nullptr) queue_->Shutdown();
  release_and_clear(queue_);
  release_and_clear(stream_);
}

STDMETHODIMP MediaSource::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Every interface in this group resolves to the IMFMediaSourceEx base, so IUnknown always gives
  // the same pointer.
  if (riid == IID_IUnknown || riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaSource ||
      riid == IID_IMFMediaSourceEx) {
    *object = static_cast<IMFMediaSourceEx*>(this);
  } else if (riid == IID_IMFAttributes) {
    *object = static_cast<IMFAttributes*>(this);
  } else if (riid == IID_IMFGetService) {
    *object = static_cast<IMFGetService*>(this);
  } else if (riid == kIidKsControl) {
    *object = static_cast<IKsControlInterface*>(this);
  } else if (riid == kIidSampleAllocatorControl) {
    *object = static_cast<ISampleAllocatorControl*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) MediaSource::Release() {
  ULONG count = refs_.release();
  if (count == 0) delete this;
  return count;
}

STDMETHODIMP MediaSource::GetEvent(DWORD flags, IMFMediaEvent** event) {
  return event_queue::get(lock_, queue_, flags, event);
}

STDMETHODIMP MediaSource::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  return event_queue::begin_get(lock_, queue_, callback, state);
}

STDMETHODIMP MediaSource::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  return event_queue::end_get(lock_, queue_, result, event);
}

STDMETHODIMP MediaSource::QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                     const PROPVARIANT* value) {
  return event_queue::put(lock_, queue_, type, extended, status, value);
}

STDMETHODIMP MediaSource::GetCharacteristics(DWORD* characteristics) {
  if (characteristics == nullptr) return E_POINTER;
  *characteristics = MFMEDIASOURCE_IS_LIVE;
  return S_OK;
}

STDMETHODIMP MediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  Locked hold(lock_);
  *descriptor = nullptr;
  if (descriptor_ == nullptr) return MF_E_SHUTDOWN;
  // Callers get a clone, so changing their selection does not touch descriptor_; Start reads the
  // selection from the descriptor they pass back.
  return descriptor_->Clone(descriptor);
}

HRESULT MediaSource::QueueTimeEvent(MediaEventType type) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_I8;
  // The event value is the current Media Foundation system time as a VT_I8.
  value.hVal.QuadPart = MFGetSystemTime();
  return queue_->QueueEventParamVar(type, GUID_NULL, S_OK, &value);
}

STDMETHODIMP MediaSource::Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                const PROPVARIANT* start_position) {
  if (descriptor == nullptr || start_position == nullptr) return E_POINTER;
  // Only the default time format (null or GUID_NULL) is accepted; start_position must not be null
  // but is never read.
  if (time_format != nullptr && *time_format != GUID_NULL) return E_INVALIDARG;
  Locked hold(lock_);
  if (queue_ == nullptr) return MF_E_SHUTDOWN;
  DWORD count = 0;
  QVCAM_CHECK(descriptor->GetStreamDescriptorCount(&count));
  if (count != 1) return E_INVALIDARG;
  BOOL selected = FALSE;
  IMFStreamDescriptor* stream_descriptor = nullptr;
  QVCAM_CHECK(descriptor->GetStreamDescriptorByIndex(0, &selected, &stream_descriptor));
  // The stream's lock is taken inside the source's, and it is held across the state check and the
  // start or stop, so no other thread changes the state in between.
  Locked hold_stream(stream_->lock());
  const bool running = stream_->state_locked() != MF_STREAM_STATE_STOPPED;
  trace("MediaSource::Start selected:%d running:%d", selected ? 1 : 0, running ? 1 : 0);
  HRESULT hr = S_OK;
  // Selected and stopped starts the stream, and deselected and running stops it. Selected and
  // already running, or deselected and stopped, changes nothing but still queues MESourceStarted.
  if (selected && !running) {
    IMFMediaTypeHandler* handler = nullptr;
    IMFMediaType* type = nullptr;
    hr = descriptor_->SelectStream(0);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "descriptor_->SelectStream(0)");
    if (SUCCEEDED(hr)) {
      PROPVARIANT value;
      PropVariantInit(&value);
      value.vt = VT_UNKNOWN;
      // The stream is sent as IMediaStream2; QueueEventParamVar copies the variant with its own
      // reference, so nothing is released from value here.
      value.punkVal = static_cast<IMediaStream2*>(stream_);
      hr = queue_->QueueEventParamVar(MENewStream, GUID_NULL, S_OK, &value);
      if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "queue_->QueueEventParamVar(MENewStream)");
    }
    if (SUCCEEDED(hr)) {
      hr = stream_descriptor->GetMediaTypeHandler(&handler);
      if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "stream_descriptor->GetMediaTypeHandler");
    }
    if (SUCCEEDED(hr)) {
      // The type is the current one on the caller's stream descriptor, and StartLocked checks it
      // against the offered types.
      hr = handler->GetCurrentMediaType(&type);
      if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "handler->GetCurrentMediaType");
    }
    if (SUCCEEDED(hr)) {
      hr = stream_->StartLocked(type);
      if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "stream_->Start(type)");
    }
    release_and_clear(type);
    release_and_clear(handler);
  } else if (!selected && running) {
    hr = descriptor_->DeselectStream(0);
    if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "descriptor_->DeselectStream(0)");
    if (SUCCEEDED(hr)) {
      // Deselecting a running stream stops it, and the source still reports MESourceStarted
      // afterwards.
      hr = stream_->StopLocked();
      if (FAILED(hr)) trace_failed(__FILE__, __LINE__, hr, "stream_->Stop()");
    }
  }
  stream_descriptor->Release();
  // On failure no source event is queued and the error goes back to the caller.
  if (FAILED(hr)) return hr;
  QVCAM_CHECK(QueueTimeEvent(MESourceStarted));
  return S_OK;
}

STDMETHODIMP MediaSource::Stop() {
  Locked hold(lock_);
  if (queue_ == nullptr) return MF_E_SHUTDOWN;
  {
    Locked hold_stream(stream_->lock());
    // A stream that is already stopped is left alone, because StopLocked would queue a second
    // MEStreamStopped.
    if (stream_->state_locked() != MF_STREAM_STATE_STOPPED) QVCAM_CHECK(stream_->StopLocked());
  }
  QVCAM_CHECK(descriptor_->DeselectStream(0));
  QVCAM_CHECK(QueueTimeEvent(MESourceStopped));
  return S_OK;
}

STDMETHODIMP MediaSource::Pause() { return MF_E_INVALID_STATE_TRANSITION; }

STDMETHODIMP MediaSource::Shutdown() {
  Locked hold(lock_);
  if (queue_ == nullptr) return MF_E_SHUTDOWN;
  // Shutting the queue down makes later calls on it fail, and queue_ being null marks the whole
  // source as shut down.
  queue_->Shutdown();
  release_and_clear(queue_);
  // The stream's Shutdown releases its reference to this source, which breaks the cycle between
  // them.
  if (stream_ != nullptr) stream_->Shutdown();
  release_and_clear(descriptor_);
  return S_OK;
}

STDMETHODIMP MediaSource::GetSourceAttributes(IMFAttributes** attributes) {
  if (attributes == nullptr) return E_POINTER;
  // This is the source's own attribute store, holding the caller's copied items and the sensor
  // profile collection.
  return QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(attributes));
}

STDMETHODIMP MediaSource::GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) {
  if (attributes == nullptr) return E_POINTER;
  *attributes = nullptr;
  if (stream_id != kStreamId) return E_INVALIDARG;
  Locked hold(lock_);
  // The stream stays with the source after Shutdown (it breaks its own reference to the
  // source then), so the shutdown shows in the event queue.
  if (queue_ == nullptr || stream_ == nullptr) return MF_E_SHUTDOWN;
  return stream_->QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(attributes));
}

// The manager is neither kept nor passed on.
STDMETHODIMP MediaSource::SetD3DManager(IUnknown*) { return S_OK; }

STDMETHODIMP MediaSource::GetService(REFGUID, REFIID, LPVOID* object) {
  if (object != nullptr) *object = nullptr;
  return MF_E_UNSUPPORTED_SERVICE;
}

STDMETHODIMP MediaSource::KsProperty(void*, ULONG, void*, ULONG, ULONG*) {
  // Every KS request answers ERROR_SET_NOT_FOUND, on the source and on the stream alike.
  return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
}
STDMETHODIMP MediaSource::KsMethod(void*, ULONG, void*, ULONG, ULONG*) {
  return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
}
STDMETHODIMP MediaSource::KsEvent(void*, ULONG, void*, ULONG, ULONG*) {
  return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
}

STDMETHODIMP MediaSource::SetDefaultAllocator(DWORD output_stream_id, IUnknown* allocator) {
  if (output_stream_id != kStreamId) return E_INVALIDARG;
  Locked hold(lock_);
  if (queue_ == nullptr || stream_ == nullptr) return MF_E_SHUTDOWN;
  // This is checked after the shutdown test, so a shut-down source reports MF_E_SHUTDOWN even when
  // the allocator is null.
  if (allocator == nullptr) return E_POINTER;
  Locked hold_stream(stream_->lock());
  return stream_->SetAllocatorLocked(allocator);
}

STDMETHODIMP MediaSource::GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id,
                                            SampleAllocatorUsage* usage) {
  if (input_stream_id == nullptr || usage == nullptr) return E_POINTER;
  if (output_stream_id != kStreamId) return E_INVALIDARG;
  *input_stream_id = 0;
  *usage = kUsesProvidedAllocator;
  return S_OK;
}

}  // namespace qvcam::mf
