#pragma once
// The media source the camera frame server activates for the virtual camera: one live video
// stream, its presentation descriptor and events, and the sensor profile the frame server
// asks for. Any of the frame server's threads may call it; each method takes the source's lock,
// and the stream's lock only while holding its own.
#include "camera/mf/com_base.h"
#include "camera/mf/media_stream.h"
#include "camera/mf/mf_declarations.h"

namespace qvcam::mf {

// {737AC46A-47C1-42F8-B6BA-FA593C8ADB59}
inline constexpr CLSID kClsidBrindlemossCam = {
    0x737ac46a, 0x47c1, 0x42f8, {0xb6, 0xba, 0xfa, 0x59, 0x3c, 0x8a, 0xdb, 0x59}};

class MediaSource final : public AttributesBase<IMFAttributes>,
                          public IMFMediaSourceEx,
                          public IMFGetService,
                          public IKsControlInterface,
                          public ISampleAllocatorControl {
 public:
  // `attributes` (may be null) are copied into the source's own store.
  static HRESULT Create(IMFAttributes* attributes, MediaSource** source);

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.add(); }
  STDMETHODIMP_(ULONG) Release() override;

  // IMFMediaEventGenerator
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                          const PROPVARIANT* value) override;

  // IMFMediaSource, IMFMediaSourceEx
  STDMETHODIMP GetCharacteristics(DWORD* characteristics) override;
  STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
  STDMETHODIMP Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                     const PROPVARIANT* start_position) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Shutdown() override;
  STDMETHODIMP GetSourceAttributes(IMFAttributes** attributes) override;
  STDMETHODIMP GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) override;
  STDMETHODIMP SetD3DManager(IUnknown* manager) override;

  // IMFGetService
  STDMETHODIMP GetService(REFGUID service, REFIID riid, LPVOID* object) override;

  // IKsControl
  STDMETHODIMP KsProperty(void* property, ULONG property_length, void* data, ULONG data_length,
                          ULONG* returned) override;
  STDMETHODIMP KsMethod(void* method, ULONG method_length, void* data, ULONG data_length,
                        ULONG* returned) override;
  STDMETHODIMP KsEvent(void* event, ULONG event_length, void* data, ULONG data_length,
                       ULONG* returned) override;

  // IMFSampleAllocatorControl
  STDMETHODIMP SetDefaultAllocator(DWORD output_stream_id, IUnknown* allocator) override;
  STDMETHODIMP GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id,
                                 SampleAllocatorUsage* usage) override;

 private:
  MediaSource() = default;
  ~MediaSource() override;
  HRESULT Initialize(IMFAttributes* attributes);
  HRESULT AddSensorProfile();
  HRESULT QueueTimeEvent(MediaEventType type);

  LiveObject live_;
  RefCount refs_;
  ExclusiveLock lock_;
  MediaStream* stream_ = nullptr;
  IMFMediaEventQueue* queue_ = nullptr;
  IMFPresentationDescriptor* descriptor_ = nullptr;
};

}  // namespace qvcam::mf
