#pragma once
// The camera as class apps see it on Windows 10: a video capture source filter with one output
// pin "Capture" that offers three RGB24 sizes and pushes about 30 pictures a second.
#include <dshow.h>
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "camera/common/camera_clock.h"
#include "camera/common/card_surface.h"
#include "camera/common/frame_channel.h"
#include "camera/common/pacing.h"
#include "camera/common/pixels.h"
#include "camera/dshow/base.h"

namespace qvcam {

struct VideoFormat {
  int width;
  int height;
};

// The only formats offered, in the order they are offered.
inline constexpr VideoFormat kFormats[] = {{1280, 720}, {640, 480}, {1920, 1080}};
inline constexpr int kFormatCount = 3;
inline constexpr REFERENCE_TIME kFrameInterval = 333'333;

// Bytes per RGB24 row: 3 x width rounded up to a multiple of 4.
constexpr int RowStride(int width) { return (3 * width + 3) & ~3; }

// Index in kFormats of an acceptable RGB24 type, else -1.
int FormatIndexOf(const AM_MEDIA_TYPE* mt);
// Fills `mt` with the media type of table entry `index`; E_OUTOFMEMORY when the format block
// cannot be allocated.
HRESULT MakeMediaType(int index, CMediaType* mt);

class Pin;

class Filter final : public CSource, public IAMStreamConfig {
 public:
  // Class factory entry: null with *result = E_OUTOFMEMORY when allocation fails.
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);

  QVCAM_DELEGATING_UNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** out) override;

  // IAMStreamConfig, answered by pin 0.
  HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

 private:
  explicit Filter(IUnknown* outer);
  IAMStreamConfig* PinConfig();
};

class Pin final : public CSourceStream, public IKsPropertySet, public IAMStreamConfig {
 public:
  explicit Pin(Filter* filter);
  ~Pin() override;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return CSourceStream::QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return CSourceStream::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return CSourceStream::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** out) override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;

  // IKsPropertySet: the pin category, read-only.
  HRESULT STDMETHODCALLTYPE Set(REFGUID set, DWORD id, void* instance, DWORD instance_bytes, void* data,
                                DWORD data_bytes) override;
  HRESULT STDMETHODCALLTYPE Get(REFGUID set, DWORD id, void* instance, DWORD instance_bytes, void* data,
                                DWORD data_bytes, DWORD* returned) override;
  HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  // IAMStreamConfig
  HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  // Switches the output size to table entry `index`; true when the size changed. Any thread.
  bool SetFormatIndex(int index);

 private:
  std::mutex lock_;  // the output size and the whole picture path
  int preferred_ = 0;
  int width_ = 1280;
  int height_ = 720;
  camera::CameraClock& clock_;
  camera::FrameChannel channel_;
  camera::Pacer pacer_;
  camera::ChannelOpener opener_;
  camera::StreamStats stats_;
  int64_t total_ = 0, fresh_ = 0, cards_ = 0;  // of this picture thread, for its closing line
  int64_t start_time_ = 0;                     // Media Foundation time the picture thread started
  camera::ScaleMaps maps_;
  camera::CardSurface card_;
};

}  // namespace qvcam
