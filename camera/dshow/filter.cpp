/*
 * Implements a DirectShow capture source: the Filter adds one Pin in its constructor and forwards
 * IAMStreamConfig calls to it. The pin offers the three RGB24 sizes in kFormats, listing the
 * preferred one first, and accepts only those. It sizes each buffer to the padded row stride times
 * the row count. On the picture thread, OnThreadCreate starts pacing and opens the channel. Each
 * FillBuffer waits for the pacer, applies any format change the sample carries under the filter's
 * state lock, then converts the newest NV12 picture or draws a card into the sample under lock_;
 * OnThreadDestroy logs the counts and closes the channel.
 */
#include "camera/dshow/filter.h"

#include <ks.h>
#include <ksmedia.h>
#include <mmsystem.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "camera/common/trace.h"
#include "camera/dshow/identifiers.h"

namespace qvcam {

namespace {

// Every accepted type must carry at least a whole VIDEOINFOHEADER; FormatIndexOf, DecideBufferSize
// and FillBuffer read the header only when cbFormat reaches this size.
constexpr ULONG kFormatBlockBytes = sizeof(VIDEOINFOHEADER);  // 88
static_assert(kFormatBlockBytes == 88);

// Padded stride times rows, for example 1280x720 gives 3840 x 720 = 2,764,800 bytes and 640x480
// gives 1920 x 480 = 921,600.
int SampleBytes(int index) { return RowStride(kFormats[index].width) * kFormats[index].height; }

// The pacing and channel lines go to the component's log.
void LogLine(std::string_view line) { camera::log("%.*s", static_cast<int>(line.size()), line.data()); }

// Only a cast: callers check pbFormat for null and cbFormat against kFormatBlockBytes before
// reading through it.
const VIDEOINFOHEADER* VideoInfoOf(const AM_MEDIA_TYPE& mt) {
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

// |biHeight| in 64 bits: LONG is 32 bits here, and a type may carry INT_MIN, whose negation
// does not fit.
int64_t RowCount(LONG bi_height) { return bi_height < 0 ? -int64_t{bi_height} : int64_t{bi_height}; }

}  // namespace

// Either sign of biHeight is accepted, positive for bottom-up and negative for top-down, so 640 x
// -480 maps to index 1; the width must match exactly.
int FormatIndexOf(const AM_MEDIA_TYPE* mt) {
  if (mt == nullptr || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_RGB24 ||
      mt->formattype != FORMAT_VideoInfo || mt->pbFormat == nullptr || mt->cbFormat < kFormatBlockBytes) {
    return -1;
  }
  const BITMAPINFOHEADER& bmi = VideoInfoOf(*mt)->bmiHeader;
  if (bmi.biBitCount != 24 || bmi.biCompression != BI_RGB) return -1;
  const int64_t height = RowCount(bmi.biHeight);
  for (int i = 0; i < kFormatCount; ++i) {
    if (bmi.biWidth == kFormats[i].width && height == kFormats[i].height) return i;
  }
  return -1;
}

// Always builds a bottom-up type (positive height). The index is not range-checked, so callers
// pass 0..kFormatCount-1.
HRESULT MakeMediaType(int index, CMediaType* mt) {
  mt->Clear();
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormat(kFormatBlockBytes));
  if (vih == nullptr) return E_OUTOFMEMORY;
  const int w = kFormats[index].width, h = kFormats[index].height;
  // 1920 x 1080 x 24 x 30 = 1,492,992,000 bits per second, the largest value here, still fits a
  // signed int before the cast.
  vih->dwBitRate = static_cast<DWORD>(w * h * 24 * 30);
  vih->dwBitErrorRate = 0;
  vih->AvgTimePerFrame = kFrameInterval;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = w;
  vih->bmiHeader.biHeight = h;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  vih->bmiHeader.biCompression = BI_RGB;
  // The image size uses the padded stride, matching what DecideBufferSize asks for and what
  // FillBuffer writes.
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(SampleBytes(index));
  mt->majortype = MEDIATYPE_Video;
  mt->subtype = MEDIASUBTYPE_RGB24;
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = static_cast<ULONG>(SampleBytes(index));
  mt->formattype = FORMAT_VideoInfo;
  mt->pUnk = nullptr;
  return S_OK;
}

// ---- Filter ----

CUnknown* Filter::CreateInstance(IUnknown* outer, HRESULT* result) {
  // A pin count of zero means the pin's allocation failed in the constructor, so that case is
  // reported as out of memory.
  auto* filter = new (std::nothrow) Filter(outer);
  if (filter == nullptr || filter->GetPinCount() == 0) {
    delete filter;
    *result = E_OUTOFMEMORY;
    return nullptr;
  }
  *result = S_OK;
  return filter;
}

Filter::Filter(IUnknown* outer) : CSource(outer, dshow::kFilterClsid) {
  camera::log("camera opened by this app");
  auto* pin = new (std::nothrow) Pin(this);
  if (pin != nullptr) AddPin(pin);
}

// The filter exposes IAMStreamConfig itself, so apps that query the filter rather than the pin
// still reach the pin's answers.
HRESULT STDMETHODCALLTYPE Filter::NonDelegatingQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), out);
  return CSource::NonDelegatingQueryInterface(riid, out);
}

// Returns pin 0 as its IAMStreamConfig, or null when the pin was never added; the four forwarders
// below then answer E_FAIL.
IAMStreamConfig* Filter::PinConfig() {
  return GetPinCount() >= 1 && GetPin(0) != nullptr ? static_cast<Pin*>(GetPin(0)) : nullptr;
}

HRESULT STDMETHODCALLTYPE Filter::SetFormat(AM_MEDIA_TYPE* mt) {
  IAMStreamConfig* pin = PinConfig();
  return pin != nullptr ? pin->SetFormat(mt) : E_FAIL;
}
HRESULT STDMETHODCALLTYPE Filter::GetFormat(AM_MEDIA_TYPE** mt) {
  IAMStreamConfig* pin = PinConfig();
  return pin != nullptr ? pin->GetFormat(mt) : E_FAIL;
}
HRESULT STDMETHODCALLTYPE Filter::GetNumberOfCapabilities(int* count, int* size) {
  IAMStreamConfig* pin = PinConfig();
  return pin != nullptr ? pin->GetNumberOfCapabilities(count, size) : E_FAIL;
}
HRESULT STDMETHODCALLTYPE Filter::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  IAMStreamConfig* pin = PinConfig();
  return pin != nullptr ? pin->GetStreamCaps(index, mt, caps) : E_FAIL;
}

// ---- Pin ----

Pin::Pin(Filter* filter)
    : CSourceStream(filter, dshow::kPinName),
      clock_(camera::system_camera_clock()),
      channel_(camera::ChannelOwner::dshow, clock_),
      pacer_(channel_, clock_, LogLine) {
  // The maps are built for the default 1280x720 size, so FillBuffer can convert before any format
  // is ever set.
  camera::BuildScaleMaps(maps_, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
}

Pin::~Pin() {
  // A host may drop the filter without stopping the graph: end the picture thread before the
  // surface, maps and channel it uses go away.
  Inactive();
  card_.Release();
  channel_.Close();
}

// IKsPropertySet answers the pin category query; IAMStreamConfig lets apps list and choose sizes
// on the pin.
HRESULT Pin::NonDelegatingQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), out);
  if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), out);
  return CSourceStream::NonDelegatingQueryInterface(riid, out);
}

HRESULT Pin::CheckMediaType(const CMediaType* mt) { return FormatIndexOf(mt) >= 0 ? S_OK : E_INVALIDARG; }

// Positions 0 to 2 each yield a type; 3 and above end the enumeration.
HRESULT Pin::GetMediaType(int position, CMediaType* mt) {
  if (mt == nullptr) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (position > 2) return VFW_S_NO_MORE_ITEMS;
  // The preferred format first, then the other two in table order.
  int index = preferred_;
  // With preferred_ = 1 the order is 1, 0, 2; with preferred_ = 2 it is 2, 0, 1; with preferred_ =
  // 0 it is plain table order.
  if (position > 0) index = preferred_ >= position ? position - 1 : position;
  return MakeMediaType(index, mt);
}

// Unknown types are rejected before the base class sees them, and the output size changes only
// when the base class accepted the type.
HRESULT Pin::SetMediaType(const CMediaType* mt) {
  const int index = FormatIndexOf(mt);
  if (index < 0) {
    camera::log("the app asked for a format we don't offer");
    return E_INVALIDARG;
  }
  const HRESULT hr = CSourceStream::SetMediaType(mt);
  if (SUCCEEDED(hr)) SetFormatIndex(index);
  return hr;
}

// Holds lock_, the lock FillBuffer keeps while writing a sample, so the size and maps never change
// in the middle of a picture. An unchanged size skips the map rebuild. The index must be valid.
bool Pin::SetFormatIndex(int index) {
  std::lock_guard lock(lock_);
  if (kFormats[index].width == width_ && kFormats[index].height == height_) return false;
  width_ = kFormats[index].width;
  height_ = kFormats[index].height;
  camera::BuildScaleMaps(maps_, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
  camera::log("format: %dx%d", width_, height_);
  return true;
}

// Asks for at least two buffers, each at least the connected type's padded stride times its rows.
// For 640x480 that is 1920 x 480 = 921,600 bytes. Without a format block the needed size is 0 and
// the request's size stands.
HRESULT Pin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  if (alloc == nullptr || request == nullptr) return E_POINTER;
  std::lock_guard lock(filter_->StateLock());
  const CMediaType& mt = ConnectedType();
  int64_t width = 0, height = 0;
  if (mt.pbFormat != nullptr && mt.cbFormat >= kFormatBlockBytes) {
    width = VideoInfoOf(mt)->bmiHeader.biWidth;
    height = RowCount(VideoInfoOf(mt)->bmiHeader.biHeight);
  }
  ALLOCATOR_PROPERTIES wanted = *request;
  if (wanted.cBuffers < 2) wanted.cBuffers = 2;
  // The connected type is one of ours, so the size fits a LONG.
  const int64_t needed = height * ((3 * width + 3) & ~int64_t{3});
  if (wanted.cbBuffer < needed) wanted.cbBuffer = static_cast<LONG>(needed);
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = alloc->SetProperties(&wanted, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may settle on smaller buffers than asked; those could not hold a whole picture,
  // so the connection fails.
  if (actual.cbBuffer < wanted.cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT Pin::FillBuffer(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  // Thread-local, so the short-buffer line is logged once per picture thread, not once per sample.
  static thread_local bool warned_small_buffer = false;

  while (!pacer_.try_begin_delivery()) Sleep(1);
  // Taken after the wait, so the timestamp reflects when the picture actually goes out.
  const int64_t delivery_time = clock_.mf_time();
  opener_.ensure(channel_, clock_, LogLine);

  // The downstream filter may ask for another of our formats on any sample. Host threads read
  // the connected type under the filter's lock, so it is replaced and read under that lock.
  AM_MEDIA_TYPE* carried = nullptr;
  // Any answer but S_OK means the sample carries no new type.
  if (sample->GetMediaType(&carried) != S_OK) carried = nullptr;
  CMediaType wanted;
  const int carried_index = FormatIndexOf(carried);
  // A change counts only for one of our formats whose copy succeeded.
  const bool change = carried_index >= 0 && SUCCEEDED(wanted.Set(*carried));
  DeleteMediaType(carried);
  bool top_down = false;
  {
    std::unique_lock state(filter_->StateLock(), std::defer_lock);
    if (!LockStateOnPictureThread(state)) return S_OK;  // stopping: this sample is not delivered
    if (change && SUCCEEDED(CSourceStream::SetMediaType(&wanted))) SetFormatIndex(carried_index);
    const CMediaType& mt = ConnectedType();
    // A negative biHeight in the connected type asks for top-down rows.
    top_down =
        mt.pbFormat != nullptr && mt.cbFormat >= kFormatBlockBytes && VideoInfoOf(mt)->bmiHeader.biHeight < 0;
  }

  BYTE* data = nullptr;
  // Without a buffer pointer the sample is returned untouched and streaming goes on.
  if (FAILED(sample->GetPointer(&data)) || data == nullptr) return S_OK;
  // Held to the end, so the size, maps, frame and card stay consistent for this picture.
  std::lock_guard lock(lock_);
  const uint32_t width = static_cast<uint32_t>(width_), height = static_cast<uint32_t>(height_);
  const long needed = static_cast<long>(RowStride(width_)) * height_;
  const long size = sample->GetSize();
  // A buffer too small for the current size is filled with a constant byte and sent at full size.
  // The pacer is not consulted, so no picture is read for it.
  if (size < needed) {
    if (size > 0) std::memset(data, 0x44, static_cast<size_t>(size));
    sample->SetActualDataLength(size);
    if (!warned_small_buffer) {
      warned_small_buffer = true;
      camera::log("buffer %ld bytes for %dx%d (%ld needed): filling what fits", size, width_, height_,
                  needed);
    }
    return S_OK;
  }

  // Fresh and held results convert the picture the pacer stored. Every other kind draws a card of
  // that kind instead.
  const camera::Decision d = pacer_.decide();
  if (d.kind == camera::DeliveryKind::fresh || d.kind == camera::DeliveryKind::held) {
    camera::ConvertNv12ToBgr24(pacer_.frame(), maps_, width, height, data, top_down);
  } else {
    card_.Draw(d.kind, pacer_.ms_since_start(), clock_.tick_ms(), width_, height_, data, top_down);
    ++cards_;
  }
  if (d.kind == camera::DeliveryKind::fresh) ++fresh_;
  ++total_;
  stats_.delivered(d.kind, width, height, clock_.tick_ms(), LogLine);
  pacer_.report(d, width, height, false);

  // Times run from the stream's start, and each sample lasts one frame interval. A picture sent 1
  // s in gets start 10,000,000 and stop 10,333,333.
  REFERENCE_TIME start = delivery_time - start_time_;
  REFERENCE_TIME stop = start + kFrameInterval;
  sample->SetTime(&start, &stop);
  // The length is the picture's bytes, not the buffer size, so a larger buffer carries only the
  // picture.
  sample->SetActualDataLength(needed);
  sample->SetSyncPoint(TRUE);
  return S_OK;
}

// Raises the system timer resolution to 1 ms for the pacing sleeps; OnThreadDestroy undoes it with
// timeEndPeriod. Each new picture thread gets fresh pacing, opener, stats and counters, and a new
// time origin.
HRESULT Pin::OnThreadCreate() {
  timeBeginPeriod(1);
  {
    std::lock_guard lock(lock_);
    camera::log("picture stream started %dx%d", width_, height_);
  }
  pacer_.start_stream(false);
  opener_.reset();
  stats_.start(clock_.tick_ms());
  total_ = fresh_ = cards_ = 0;
  start_time_ = clock_.mf_time();
  opener_.ensure(channel_, clock_, LogLine);
  return S_OK;
}

// Closes the channel the thread used; the next OnThreadCreate resets the opener and opens it
// again.
HRESULT Pin::OnThreadDestroy() {
  camera::log("picture stream stopped after %lld pictures (%lld from the app, %lld cards)",
              static_cast<long long>(total_), static_cast<long long>(fresh_), static_cast<long long>(cards_));
  channel_.Close();
  timeEndPeriod(1);
  return S_OK;
}

// ---- IKsPropertySet ----

HRESULT STDMETHODCALLTYPE Pin::Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) { return E_NOTIMPL; }

// Answers only the pin category, always capture. A call with data null but returned set reports
// the needed size and succeeds; too small a buffer fails without writing.
HRESULT STDMETHODCALLTYPE Pin::Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD data_bytes,
                                   DWORD* returned) {
  if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  if (data == nullptr && returned == nullptr) return E_POINTER;
  if (returned != nullptr) *returned = sizeof(GUID);
  if (data == nullptr) return S_OK;
  if (data_bytes < sizeof(GUID)) return E_UNEXPECTED;
  *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
  return S_OK;
}

// The category can be read but never set, matching Set's E_NOTIMPL.
HRESULT STDMETHODCALLTYPE Pin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  if (support != nullptr) *support = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

// ---- IAMStreamConfig ----

HRESULT STDMETHODCALLTYPE Pin::SetFormat(AM_MEDIA_TYPE* mt) {
  // The type is checked first, then the state lock refuses changes while the graph runs. A
  // connected pin whose type differs from the new choice is reconnected with it.
  if (mt == nullptr) return E_POINTER;
  const int index = FormatIndexOf(mt);
  if (index < 0) return VFW_E_INVALIDMEDIATYPE;
  std::lock_guard lock(filter_->StateLock());
  if (filter_->IsActive()) return VFW_E_WRONG_STATE;
  preferred_ = index;
  if (IsConnected() && FormatIndexOf(&ConnectedType()) != index) return filter_->ReconnectPin(this, mt);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Pin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (mt == nullptr) return E_POINTER;
  std::lock_guard lock(filter_->StateLock());
  int index = preferred_;
  // A connected type that is not in the table falls back to index 0.
  if (IsConnected()) index = std::max(FormatIndexOf(&ConnectedType()), 0);
  CMediaType type;
  if (FAILED(MakeMediaType(index, &type))) return E_OUTOFMEMORY;
  *mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (*mt == nullptr) return E_OUTOFMEMORY;
  if (FAILED(CopyMediaType(*mt, &type))) {
    CoTaskMemFree(*mt);
    *mt = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Pin::GetNumberOfCapabilities(int* count, int* size) {
  if (count == nullptr || size == nullptr) return E_POINTER;
  *count = kFormatCount;
  *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
  return S_OK;
}

// The unsigned cast makes negative indices fail like those past the end, with S_FALSE. Each entry
// allows exactly one size and one frame interval.
HRESULT STDMETHODCALLTYPE Pin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (mt == nullptr || caps == nullptr) return E_POINTER;
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kFormatCount)) return S_FALSE;
  CMediaType type;
  if (FAILED(MakeMediaType(index, &type))) return E_OUTOFMEMORY;
  auto* out = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (out == nullptr) return E_OUTOFMEMORY;
  if (FAILED(CopyMediaType(out, &type))) {
    CoTaskMemFree(out);
    return E_OUTOFMEMORY;
  }
  *mt = out;

  const SIZE size{kFormats[index].width, kFormats[index].height};
  VIDEO_STREAM_CONFIG_CAPS c{};
  c.guid = FORMAT_VideoInfo;
  c.VideoStandard = AnalogVideo_None;
  c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = size;
  c.CropGranularityX = c.CropGranularityY = c.CropAlignX = c.CropAlignY = 1;
  c.OutputGranularityX = c.OutputGranularityY = 1;
  c.MinFrameInterval = c.MaxFrameInterval = kFrameInterval;
  // Width x height x 720 equals w x h x 24 bits x 30 per second, the same value as MakeMediaType's
  // dwBitRate, for example 663,552,000 at 1280x720.
  c.MinBitsPerSecond = c.MaxBitsPerSecond = size.cx * size.cy * 720;
  // caps must hold the VIDEO_STREAM_CONFIG_CAPS size reported by GetNumberOfCapabilities.
  std::memcpy(caps, &c, sizeof c);
  return S_OK;
}

}  // namespace qvcam
