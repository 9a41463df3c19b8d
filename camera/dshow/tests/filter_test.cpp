// The filter and its pin in process, as the graph and class apps call them, without registration.
#include <dshow.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "camera/common/cards.h"
#include "camera/common/trace.h"
#include "camera/dshow/filter.h"

namespace qvcam {
namespace {

// Width and height as a format block holds them; the height keeps its sign, so a top-down 640x480
// reads as {640, -480}.
struct Size {
  int width, height;
};

// A filter made by the class factory's creation function, with its pin.
class FilterTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh filter in a multithreaded apartment. The creation function
  // reports its result through hr, then the test takes a reference of its own with
  // NonDelegatingAddRef. TearDown gives that reference back unless a test has already released it
  // and set filter_ to null. The pin is reached through GetPin(0) and gets no reference of its own
  // here.
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    HRESULT hr = E_FAIL;
    CUnknown* object = Filter::CreateInstance(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    object->NonDelegatingAddRef();
    filter_ = static_cast<Filter*>(object);
    pin_ = static_cast<Pin*>(filter_->GetPin(0));
  }
  // The null check keeps a test that dropped the filter itself from releasing it a second time;
  // CoUninitialize pairs with the CoInitializeEx in SetUp.
  void TearDown() override {
    if (filter_ != nullptr) filter_->NonDelegatingRelease();
    CoUninitialize();
  }

  // Precondition: the type carries a VIDEOINFOHEADER format block, because the pointer is read
  // without checking formattype or cbFormat.
  static Size SizeOf(const AM_MEDIA_TYPE& mt) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    return {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
  }
  // Reads positions 0 to 2, which the pin is expected to fill with the three offered sizes in its
  // current order.
  std::vector<Size> OfferedSizes() {
    std::vector<Size> sizes;
    for (int position = 0; position < 3; ++position) {
      CMediaType mt;
      EXPECT_EQ(pin_->GetMediaType(position, &mt), S_OK);
      sizes.push_back(SizeOf(mt));
    }
    return sizes;
  }
  // Starts from table entry 0 and overwrites only width and height, so every other field,
  // lSampleSize and biSizeImage included, stays that of 1280x720; a negative height asks for
  // top-down.
  static CMediaType TypeOf(int width, int height) {
    CMediaType mt;
    MakeMediaType(0, &mt);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    return mt;
  }

  Filter* filter_ = nullptr;
  Pin* pin_ = nullptr;
};

// EXPECT_EQ needs these to compare Size values and vectors of them, and a failure then prints as
// 1280x720.
bool operator==(const Size& a, const Size& b) { return a.width == b.width && a.height == b.height; }
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// ---- media types ----

TEST_F(FilterTest, OffersThePreferredFormatFirstThenTheOthersInTableOrder) {
  // With no SetFormat yet the pin offers table order, 1280x720 first.
  const std::vector<Size> fresh = {{1280, 720}, {640, 480}, {1920, 1080}};
  EXPECT_EQ(OfferedSizes(), fresh);

  // The chosen size moves to position 0 and the rest keep table order without it: choosing
  // 1920x1080 gives 1920x1080, 1280x720, 640x480.
  struct Case {
    Size chosen;
    std::vector<Size> offered;
  };
  const Case cases[] = {
      {{640, 480}, {{640, 480}, {1280, 720}, {1920, 1080}}},
      {{1920, 1080}, {{1920, 1080}, {1280, 720}, {640, 480}}},
      {{1280, 720}, {{1280, 720}, {640, 480}, {1920, 1080}}},
  };
  // The cases run in turn on one pin, so each SetFormat replaces the previous choice instead of
  // stacking on it; the last case brings back the fresh order.
  for (const Case& c : cases) {
    CMediaType mt = TypeOf(c.chosen.width, c.chosen.height);
    ASSERT_EQ(pin_->SetFormat(&mt), S_OK) << c.chosen;
    EXPECT_EQ(OfferedSizes(), c.offered) << "after SetFormat " << c.chosen;
  }

  // A negative position is an argument error, position 3 is one past the end and reports no more
  // items, and a null output is refused outright.
  CMediaType mt;
  EXPECT_EQ(pin_->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(pin_->GetMediaType(3, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin_->GetMediaType(0, nullptr), E_POINTER);
}

// Each byte count is width times height times 3 for 24-bit pixels: 1280x720 gives 2,764,800,
// 640x480 gives 921,600 and 1920x1080 gives 6,220,800.
TEST_F(FilterTest, OfferedTypesDescribeBottomUpRgb24At30PerSecond) {
  const struct {
    int width, height;
    ULONG bytes;
  } formats[] = {{1280, 720, 2'764'800}, {640, 480, 921'600}, {1920, 1080, 6'220'800}};
  for (int i = 0; i < 3; ++i) {
    CMediaType mt;
    ASSERT_EQ(MakeMediaType(i, &mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    EXPECT_EQ(mt.lSampleSize, formats[i].bytes);
    // 88 bytes is sizeof(VIDEOINFOHEADER): two 16-byte RECTs, two DWORDs, an 8-byte frame time and
    // a 40-byte BITMAPINFOHEADER.
    ASSERT_EQ(mt.cbFormat, 88u);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    // Frame time is in 100-nanosecond units: 10,000,000 / 30 rounds down to 333,333.
    EXPECT_EQ(vih->AvgTimePerFrame, 333'333);
    // Bit rate is width times height times 24 bits times 30 frames; for 1280x720 that is
    // 663,552,000.
    EXPECT_EQ(vih->dwBitRate, static_cast<DWORD>(formats[i].width * formats[i].height * 24 * 30));
    EXPECT_EQ(vih->bmiHeader.biSize, 40u);
    EXPECT_EQ(vih->bmiHeader.biWidth, formats[i].width);
    // Heights come out positive, so every offered type is bottom-up.
    EXPECT_EQ(vih->bmiHeader.biHeight, formats[i].height);
    EXPECT_EQ(vih->bmiHeader.biBitCount, 24);
    EXPECT_EQ(vih->bmiHeader.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(vih->bmiHeader.biSizeImage, formats[i].bytes);
    // Empty source and target rectangles stand for the whole picture.
    EXPECT_TRUE(IsRectEmpty(&vih->rcSource) && IsRectEmpty(&vih->rcTarget));
  }
}

// Each case starts from a fresh 1280x720 type and changes one thing. index is the table entry
// FormatIndexOf must find, or -1 for refusal, and CheckMediaType and QueryAccept must agree with
// it.
TEST_F(FilterTest, AcceptsOnlyTheOfferedRgb24Sizes) {
  struct Case {
    const char* what;
    void (*change)(CMediaType&);
    int index;
  };
  // A negative height matches the positive entry. INT_MIN has no positive counterpart in int, and
  // it is expected to match nothing, as are -INT_MAX and a width of INT_MIN. The remaining cases
  // test size, depth, compression, subtype, major type, format type and block length each on its
  // own.
  const Case cases[] = {
      {"1280x720", [](CMediaType&) {}, 0},
      {"top-down 1280x720",
       [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biHeight = -720; }, 0},
      {"640x480",
       [](CMediaType& mt) {
         auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
         vih->bmiHeader.biWidth = 640;
         vih->bmiHeader.biHeight = 480;
       },
       1},
      {"height INT_MIN",
       [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biHeight = INT_MIN; },
       -1},
      {"height -INT_MAX",
       [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biHeight = -INT_MAX; },
       -1},
      {"width INT_MIN",
       [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth = INT_MIN; }, -1},
      {"1280x800",
       [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biHeight = 800; }, -1},
      {"32 bits",
       [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biBitCount = 32; },
       -1},
      {"bit fields",
       [](CMediaType& mt) {
         reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biCompression = BI_BITFIELDS;
       },
       -1},
      {"RGB32 subtype", [](CMediaType& mt) { mt.subtype = MEDIASUBTYPE_RGB32; }, -1},
      {"audio", [](CMediaType& mt) { mt.majortype = MEDIATYPE_Audio; }, -1},
      {"VideoInfo2 format", [](CMediaType& mt) { mt.formattype = FORMAT_VideoInfo2; }, -1},
      {"87-byte format block", [](CMediaType& mt) { mt.cbFormat = 87; }, -1},
      {"no format block",
       [](CMediaType& mt) {
         // Frees the block the type owns before clearing the pointer, so the CMediaType destructor
         // finds nothing left to free.
         CoTaskMemFree(mt.pbFormat);
         mt.pbFormat = nullptr;
         mt.cbFormat = 0;
       },
       -1},
  };
  for (const Case& c : cases) {
    CMediaType mt;
    ASSERT_EQ(MakeMediaType(0, &mt), S_OK);
    c.change(mt);
    EXPECT_EQ(FormatIndexOf(&mt), c.index) << c.what;
    // The same refusal shows up differently through the two calls: E_INVALIDARG from
    // CheckMediaType but S_FALSE from QueryAccept.
    EXPECT_EQ(pin_->CheckMediaType(&mt), c.index >= 0 ? S_OK : E_INVALIDARG) << c.what;
    EXPECT_EQ(pin_->QueryAccept(&mt), c.index >= 0 ? S_OK : S_FALSE) << c.what;
  }
  // A null type simply has no index; the call does not fail.
  EXPECT_EQ(FormatIndexOf(nullptr), -1);
}

// ---- IAMStreamConfig ----

TEST_F(FilterTest, StreamCapsDescribeEachFormatAndRefuseOtherIndexes) {
  // IAMStreamConfig is reached through the filter here, and through the pin in the identity test.
  IAMStreamConfig* config = nullptr;
  ASSERT_EQ(filter_->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
  int count = 0, size = 0;
  ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 3);
  // 128 is sizeof(VIDEO_STREAM_CONFIG_CAPS), the block each GetStreamCaps call fills.
  EXPECT_EQ(size, 128);
  EXPECT_EQ(config->GetNumberOfCapabilities(nullptr, &size), E_POINTER);

  // Each index describes one fixed size. Its input, crop and output limits all equal the table
  // size, so no range of scaling or cropping is offered, and the minimum and maximum frame
  // intervals are both 333,333, a fixed 30 per second.
  for (int i = 0; i < 3; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
    const Size s{kFormats[i].width, kFormats[i].height};
    EXPECT_EQ(SizeOf(*mt), s);
    EXPECT_EQ(caps.guid, FORMAT_VideoInfo);
    for (const SIZE& field : {caps.InputSize, caps.MinCroppingSize, caps.MaxCroppingSize, caps.MinOutputSize,
                              caps.MaxOutputSize}) {
      EXPECT_EQ((Size{field.cx, field.cy}), s);
    }
    EXPECT_EQ(caps.CropGranularityX, 1);
    EXPECT_EQ(caps.OutputGranularityY, 1);
    EXPECT_EQ(caps.MinFrameInterval, 333'333);
    EXPECT_EQ(caps.MaxFrameInterval, 333'333);
    // 720 is 24 bits times 30 frames, so this agrees with dwBitRate in the media type.
    EXPECT_EQ(caps.MaxBitsPerSecond, s.width * s.height * 720);
    // The returned type belongs to the caller, who frees it.
    DeleteMediaType(mt);
  }

  // Out-of-range indexes, below, just past and far past the table, report S_FALSE and must leave
  // both outputs untouched. The 0x1 pointer and the interval of 42 are markers that would change
  // if the call wrote anything.
  for (int index : {3, -1, 1000}) {
    AM_MEDIA_TYPE* mt = reinterpret_cast<AM_MEDIA_TYPE*>(0x1);
    VIDEO_STREAM_CONFIG_CAPS caps{};
    caps.MinFrameInterval = 42;
    EXPECT_EQ(config->GetStreamCaps(index, &mt, reinterpret_cast<BYTE*>(&caps)), S_FALSE) << index;
    EXPECT_EQ(mt, reinterpret_cast<AM_MEDIA_TYPE*>(0x1));
    EXPECT_EQ(caps.MinFrameInterval, 42);
  }
  AM_MEDIA_TYPE* mt = nullptr;
  // A null caps buffer is refused even for a valid index.
  EXPECT_EQ(config->GetStreamCaps(0, &mt, nullptr), E_POINTER);
  config->Release();
}

// Checks a null type, then an unoffered size, then that a good type set through the filter's
// IAMStreamConfig reads back through GetFormat.
TEST_F(FilterTest, SetFormatChecksTheTypeAndTheFilterState) {
  EXPECT_EQ(pin_->SetFormat(nullptr), E_POINTER);
  CMediaType odd = TypeOf(1280, 800);
  EXPECT_EQ(pin_->SetFormat(&odd), VFW_E_INVALIDMEDIATYPE);

  CMediaType small = TypeOf(640, 480);
  ASSERT_EQ(filter_->SetFormat(&small), S_OK);
  AM_MEDIA_TYPE* current = nullptr;
  ASSERT_EQ(filter_->GetFormat(&current), S_OK);
  EXPECT_EQ(SizeOf(*current), (Size{640, 480}));
  DeleteMediaType(current);

  // While paused or running the format is locked: the same type that succeeds after Stop gets
  // VFW_E_WRONG_STATE in both states.
  ASSERT_EQ(filter_->Pause(), S_OK);
  CMediaType large = TypeOf(1920, 1080);
  EXPECT_EQ(pin_->SetFormat(&large), VFW_E_WRONG_STATE);
  ASSERT_EQ(filter_->Run(0), S_OK);
  EXPECT_EQ(pin_->SetFormat(&large), VFW_E_WRONG_STATE);
  ASSERT_EQ(filter_->Stop(), S_OK);
  EXPECT_EQ(pin_->SetFormat(&large), S_OK);
  EXPECT_EQ(pin_->GetFormat(nullptr), E_POINTER);
}

// ---- IKsPropertySet ----

TEST_F(FilterTest, PinCategoryIsCaptureAndReadOnly) {
  IKsPropertySet* props = nullptr;
  ASSERT_EQ(pin_->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)), S_OK);

  // Each case says whether the data buffer and the returned-size pointer are passed, how big the
  // buffer is, and what result and returned value to expect.
  struct Case {
    const char* what;
    const GUID* set;
    DWORD id;
    DWORD data_bytes;
    bool with_data, with_returned;
    HRESULT result;
    DWORD returned;
  };
  // A GUID is 16 bytes. With only the returned pointer the size is reported, and with only a
  // buffer the category is written. A 15-byte buffer fails but still reports 16, and passing
  // neither is E_POINTER. An unknown set or id leaves returned at 0.
  const Case cases[] = {
      {"category", &AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 16, true, true, S_OK, 16},
      {"size only", &AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 0, false, true, S_OK, 16},
      {"data only", &AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 16, true, false, S_OK, 0},
      {"15 bytes", &AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 15, true, true, E_UNEXPECTED, 16},
      {"neither", &AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 16, false, false, E_POINTER, 0},
      {"other set", &PIN_CATEGORY_CAPTURE, AMPROPERTY_PIN_CATEGORY, 16, true, true, E_PROP_SET_UNSUPPORTED,
       0},
      {"other id", &AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, 16, true, true, E_PROP_ID_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    GUID data = GUID_NULL;
    DWORD returned = 0;
    EXPECT_EQ(props->Get(*c.set, c.id, nullptr, 0, c.with_data ? &data : nullptr, c.data_bytes,
                         c.with_returned ? &returned : nullptr),
              c.result)
        << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    // The category lands in data only when the call succeeded and a buffer was passed; in every
    // other case data stays GUID_NULL.
    EXPECT_EQ(data == PIN_CATEGORY_CAPTURE, c.result == S_OK && c.with_data) << c.what;
  }

  DWORD support = 0;
  // Support is get only, and a null support pointer is accepted.
  EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
  EXPECT_EQ(support, static_cast<DWORD>(KSPROPERTY_SUPPORT_GET));
  EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr), S_OK);
  EXPECT_EQ(props->QuerySupported(PIN_CATEGORY_CAPTURE, AMPROPERTY_PIN_CATEGORY, &support),
            E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, 1, &support), E_PROP_ID_UNSUPPORTED);
  GUID data = PIN_CATEGORY_CAPTURE;
  // Set is refused even for the category's own set and id, so the category cannot be changed from
  // outside.
  EXPECT_EQ(props->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &data, sizeof data), E_NOTIMPL);
  props->Release();
}

// ---- identity and lifetime ----

TEST_F(FilterTest, InterfacesShareOneIdentityAndPinsKeepTheFilterAlive) {
  // Interfaces reached from the filter, IAMStreamConfig included, must return the same IUnknown,
  // as COM identity requires.
  IBaseFilter* base = nullptr;
  ASSERT_EQ(filter_->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&base)), S_OK);
  IUnknown* from_filter = nullptr;
  ASSERT_EQ(base->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&from_filter)), S_OK);
  IAMStreamConfig* config = nullptr;
  ASSERT_EQ(base->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
  IUnknown* from_config = nullptr;
  ASSERT_EQ(config->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&from_config)), S_OK);
  EXPECT_EQ(from_filter, from_config);

  // The filter has exactly one pin: the second Next finds nothing.
  IEnumPins* pins = nullptr;
  ASSERT_EQ(base->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ULONG fetched = 0;
  ASSERT_EQ(pins->Next(1, &pin, &fetched), S_OK);
  EXPECT_EQ(pins->Next(1, &pin, &fetched), S_FALSE);
  pins->Release();
  PIN_DIRECTION dir{};
  EXPECT_EQ(pin->QueryDirection(&dir), S_OK);
  EXPECT_EQ(dir, PINDIR_OUTPUT);
  IQualityControl* quality = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&quality)), S_OK);
  // The pin accepts a famine quality message and answers S_OK.
  EXPECT_EQ(quality->Notify(base, Quality{Famine, 500, -10'000'000, 0}), S_OK);
  quality->Release();
  IAMStreamConfig* pin_config = nullptr;
  // The pin answers for IAMStreamConfig as well as the filter.
  EXPECT_EQ(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&pin_config)), S_OK);
  pin_config->Release();

  // Every reference taken above is given back before the test's own, so afterwards the pin's
  // reference is the only one left.
  from_filter->Release();
  from_config->Release();
  config->Release();
  base->Release();
  // Our own reference goes too; the pin alone holds the filter now.
  filter_->NonDelegatingRelease();
  filter_ = nullptr;
  // QueryId still works after the filter's last outside reference is gone, so the pin keeps its
  // filter alive. The caller frees the id with CoTaskMemFree.
  LPWSTR id = nullptr;
  ASSERT_EQ(pin->QueryId(&id), S_OK);
  EXPECT_STREQ(id, L"Capture");
  CoTaskMemFree(id);
  pin->Release();
}

// ---- buffers and samples ----

// An allocator that grants less than it is asked for, or what it is asked.
class FakeAllocator final : public IMemAllocator {
 public:
  // shortfall_ is how many bytes fewer than the requested cbBuffer this allocator grants.
  explicit FakeAllocator(long shortfall) : shortfall_(shortfall) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The allocator lives on the test's stack, so reference counts are not tracked and AddRef and
  // Release return fixed values.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Records the request exactly as the pin sent it, so the test sees the pin's own numbers,
  // whatever is granted.
  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request,
                                          ALLOCATOR_PROPERTIES* actual) override {
    asked = *request;
    *actual = *request;
    actual->cbBuffer -= shortfall_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Decommit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample*) override { return S_OK; }

  // The last request SetProperties received.
  ALLOCATOR_PROPERTIES asked{};

 private:
  long shortfall_;
};

// The connection is 640x-480, top-down, and the buffer size still uses the absolute height.
TEST_F(FilterTest, BuffersHoldAWholePictureOfTheConnectedSize) {
  CMediaType mt = TypeOf(640, -480);
  ASSERT_EQ(pin_->SetMediaType(&mt), S_OK);

  FakeAllocator exact(0);
  // The fields are buffer count, bytes, alignment and prefix. The pin raises 1 buffer to 2 and
  // 1000 bytes to one 640x480 picture of 921,600, and passes alignment 16 and prefix 8 through
  // unchanged.
  ALLOCATOR_PROPERTIES request{1, 1000, 16, 8};
  EXPECT_EQ(pin_->DecideBufferSize(&exact, &request), S_OK);
  EXPECT_EQ(exact.asked.cBuffers, 2);
  EXPECT_EQ(exact.asked.cbBuffer, 921'600);
  EXPECT_EQ(exact.asked.cbAlign, 16);
  EXPECT_EQ(exact.asked.cbPrefix, 8);

  // A request already above both minimums passes as given: 4 buffers of 1,000,000 bytes.
  ALLOCATOR_PROPERTIES larger{4, 1'000'000, 1, 0};
  EXPECT_EQ(pin_->DecideBufferSize(&exact, &larger), S_OK);
  EXPECT_EQ(exact.asked.cBuffers, 4);
  EXPECT_EQ(exact.asked.cbBuffer, 1'000'000);

  // A grant even one byte short of the request fails the negotiation with E_FAIL.
  FakeAllocator stingy(1);
  EXPECT_EQ(pin_->DecideBufferSize(&stingy, &request), E_FAIL);
  EXPECT_EQ(pin_->DecideBufferSize(nullptr, &request), E_POINTER);
  EXPECT_EQ(pin_->DecideBufferSize(&exact, nullptr), E_POINTER);
}

// A sample of a given size that records what the pin did with it.
class FakeSample final : public IMediaSample {
 public:
  // data is the sample's zero-filled buffer; it is never resized, so the pointer GetPointer hands
  // out stays valid for the sample's life.
  explicit FakeSample(size_t bytes) : data(bytes, 0) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Also lives on the test's stack, with fixed reference counts.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetPointer(BYTE** out) override {
    *out = data.data();
    return S_OK;
  }
  long STDMETHODCALLTYPE GetSize() override { return static_cast<long>(data.size()); }
  // Writes both times even when none is set, and reports VFW_E_SAMPLE_TIME_NOT_SET until SetTime
  // has been given a start.
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    *s = start;
    *e = stop;
    return timed ? S_OK : VFW_E_SAMPLE_TIME_NOT_SET;
  }
  // A null start marks the sample untimed; each pointer is stored only when given.
  HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    timed = s != nullptr;
    if (s != nullptr) start = *s;
    if (e != nullptr) stop = *e;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return sync ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL v) override {
    sync = v != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsPreroll() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return S_OK; }
  long STDMETHODCALLTYPE GetActualDataLength() override { return length; }
  HRESULT STDMETHODCALLTYPE SetActualDataLength(long v) override {
    length = v;
    return S_OK;
  }
  // An empty carried means the sample asks for no new format, and the call returns S_FALSE.
  // Otherwise it hands out a CoTaskMemAlloc copy for the pin to free, the way a real sample
  // announces a format change.
  HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = nullptr;
    if (carried.IsEmpty()) return S_FALSE;
    *mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    return CopyMediaType(*mt, &carried);
  }
  HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }

  std::vector<uint8_t> data;
  CMediaType carried;  // a new format the downstream filter asks for with this sample
  // The -1 values show whether the pin ever set a time.
  REFERENCE_TIME start = -1, stop = -1;
  bool timed = false, sync = false;
  // -1 shows whether the pin ever set a data length.
  long length = -1;
};

// Points the trace at a file of our own for one test.
class LogCapture {
 public:
  // Deletes any old log first so a stale file cannot satisfy a search. It then sets QVCAM_LOG_FILE
  // and reloads the trace so the trace opens the new path.
  LogCapture() {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    path_ = std::wstring(dir) + L"dshow-filter-test.log";
    DeleteFileW(path_.c_str());
    SetEnvironmentVariableW(L"QVCAM_LOG_FILE", path_.c_str());
    camera::trace_unload();
    camera::trace_load();
  }
  // Clears the variable and reloads before deleting, so later tests log as before and the trace
  // has let go of the file.
  ~LogCapture() {
    SetEnvironmentVariableW(L"QVCAM_LOG_FILE", nullptr);
    camera::trace_unload();
    camera::trace_load();
    DeleteFileW(path_.c_str());
  }
  // Opens with write sharing because the trace may still hold the file open; a missing file gives
  // empty text.
  std::string Text() const {
    std::string text;
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    return text;
  }
  // Counts every occurrence, moving one character past each hit, so overlapping hits count too.
  static size_t Count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::wstring path_;
};

// The 1,000,000-byte sample is smaller than the 2,764,800 bytes a 1280x720 picture needs. The test
// expects every byte filled with one value, the length set to the sample size and no time set. The
// warning must be logged once across both calls, so a repeated short sample adds no line.
TEST_F(FilterTest, ASampleTooSmallForThePictureIsFilledWhereItFitsAndWarnedOnce) {
  LogCapture log;
  ASSERT_EQ(pin_->OnThreadCreate(), S_OK);
  FakeSample small(1'000'000);
  ASSERT_EQ(pin_->FillBuffer(&small), S_OK);
  ASSERT_EQ(pin_->FillBuffer(&small), S_OK);
  EXPECT_EQ(small.length, 1'000'000);
  EXPECT_FALSE(small.timed);
  EXPECT_TRUE(std::all_of(small.data.begin(), small.data.end(), [](uint8_t b) { return b == 0x44; }));
  ASSERT_EQ(pin_->OnThreadDestroy(), S_OK);
  EXPECT_EQ(
      LogCapture::Count(log.Text(), "buffer 1000000 bytes for 1280x720 (2764800 needed): filling what fits"),
      1u)
      << log.Text();
}

// Both samples must be whole 1280x720 pictures, timed, marked as sync points and one frame long,
// with stop minus start equal to 333,333.
TEST_F(FilterTest, SamplesCarryTheTimeSinceTheStreamStartedAndOneFrameOfDuration) {
  LogCapture log;
  ASSERT_EQ(pin_->OnThreadCreate(), S_OK);
  FakeSample first(2'764'800), second(2'764'800);
  ASSERT_EQ(pin_->FillBuffer(&first), S_OK);
  ASSERT_EQ(pin_->FillBuffer(&second), S_OK);
  ASSERT_EQ(pin_->OnThreadDestroy(), S_OK);

  for (const FakeSample* s : {&first, &second}) {
    EXPECT_TRUE(s->timed);
    EXPECT_TRUE(s->sync);
    EXPECT_EQ(s->length, 2'764'800);
    EXPECT_EQ(s->stop - s->start, 333'333);
  }
  EXPECT_GE(first.start, 0);
  // Cards go out at 30 a second: the second waits for the interval.
  EXPECT_GE(second.start - first.start, 333'333);
  // Without pictures from the program both are starting cards.
  EXPECT_EQ(first.data[0], camera::kCardBackground.b);
  EXPECT_EQ(first.data[1], camera::kCardBackground.g);
  EXPECT_EQ(first.data[2], camera::kCardBackground.r);
  // The log names the size when the stream starts and tallies the pictures when it stops: 2
  // pictures, none from the app, both cards.
  const std::string text = log.Text();
  EXPECT_NE(text.find("picture stream started 1280x720"), std::string::npos) << text;
  EXPECT_NE(text.find("(a card, 1280x720)"), std::string::npos) << text;
  EXPECT_NE(text.find("picture stream stopped after 2 pictures (0 from the app, 2 cards)"), std::string::npos)
      << text;
}

// 800x600 is not offered, so that sample keeps the 1280x720 layout and a length of 2,764,800. The
// next one carries 640x-480: its length becomes 921,600 and the pin's connected type becomes that
// top-down size.
TEST_F(FilterTest, ASampleCarryingAnOfferedTypeSwitchesTheOutputSize) {
  LogCapture log;
  ASSERT_EQ(pin_->OnThreadCreate(), S_OK);
  FakeSample unoffered(2'764'800);
  unoffered.carried = TypeOf(800, 600);
  ASSERT_EQ(pin_->FillBuffer(&unoffered), S_OK);
  EXPECT_EQ(unoffered.length, 2'764'800);

  FakeSample smaller(2'764'800);
  smaller.carried = TypeOf(640, -480);
  ASSERT_EQ(pin_->FillBuffer(&smaller), S_OK);
  EXPECT_EQ(smaller.length, 921'600);
  EXPECT_EQ(SizeOf(pin_->ConnectedType()), (Size{640, -480}));
  // Top-down now: the first row of the sample is the card's top row, plain background.
  EXPECT_EQ(smaller.data[0], camera::kCardBackground.b);
  ASSERT_EQ(pin_->OnThreadDestroy(), S_OK);
  const std::string text = log.Text();
  // The switch is logged with the new size.
  EXPECT_NE(text.find("format: 640x480"), std::string::npos) << text;
  // The carried type is taken quietly: no refusal line for the unoffered one.
  EXPECT_EQ(text.find("don't offer"), std::string::npos) << text;
}

// SetMediaType refuses 800x600 with E_INVALIDARG and logs why; an offered size is taken and logged
// as the new format.
TEST_F(FilterTest, AnUnofferedConnectionTypeIsRefusedWithALine) {
  LogCapture log;
  CMediaType odd = TypeOf(800, 600);
  EXPECT_EQ(pin_->SetMediaType(&odd), E_INVALIDARG);
  EXPECT_NE(log.Text().find("the app asked for a format we don't offer"), std::string::npos);
  CMediaType large = TypeOf(1920, 1080);
  EXPECT_EQ(pin_->SetMediaType(&large), S_OK);
  EXPECT_NE(log.Text().find("format: 1920x1080"), std::string::npos);
}

// ---- streaming ----

// The input pin of a downstream filter: takes any of our types and counts the samples.
class FakeInput final : public IPin, public IMemInputPin {
 public:
  // IUnknown and IPin give back the same pointer, so the pin's queries meet one identity.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *out = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin) {
      *out = static_cast<IMemInputPin*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  // Lives on the test's stack, so reference counts are fixed values.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  // Stores whatever type the output pin proposes. Connect with a null type lets our pin choose,
  // and the test reads the choice from connected.
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE* mt) override {
    return connected.Set(*mt);
  }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) override {
    *dir = PINDIR_INPUT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // With no allocator to offer it returns VFW_E_NO_ALLOCATOR and *out stays null; with one it adds
  // the reference the caller will release.
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override {
    *out = offered;
    if (offered == nullptr) return VFW_E_NO_ALLOCATOR;
    offered->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  // Runs on the pin's picture thread, which is why bytes and received are atomics the test thread
  // reads meanwhile. With keep set the sample is held, so its buffer does not go back to the
  // allocator until the destructor releases it.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
    bytes = sample->GetActualDataLength();
    if (keep) {
      sample->AddRef();
      kept.push_back(sample);
    }
    const int count = ++received;
    if (on_receive) on_receive(count);
    return S_OK;
  }
  // Delivers the samples one at a time through Receive and counts them in done as it goes.
  HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, long count, long* done) override {
    for (*done = 0; *done < count; ++*done) Receive(samples[*done]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_FALSE; }

  // Gives back every held sample so its buffer returns to the allocator.
  ~FakeInput() {
    for (IMediaSample* sample : kept) sample->Release();
  }

  CMediaType connected;
  bool keep = false;  // hold every sample, as a stalled renderer does, until the allocator runs dry
  std::vector<IMediaSample*> kept;
  std::atomic<long> bytes{0};
  std::atomic<int> received{0};
  IMemAllocator* offered = nullptr;     // the allocator this filter proposes, if any
  std::function<void(int)> on_receive;  // runs on the picture thread with the sample count
};

// Polls each millisecond up to 5000 times, about five seconds or more since Sleep may oversleep,
// then reports whether the count was reached.
bool WaitForSamples(const FakeInput& input, int count) {
  for (int i = 0; i < 5000 && input.received < count; ++i) Sleep(1);
  return input.received >= count;
}

// Connecting with no type picks the preferred 1280x720, and a second Connect is refused.
TEST_F(FilterTest, PushesSamplesWhilePausedOrRunningAndStopsWithTheFilter) {
  FakeInput input;
  ASSERT_EQ(pin_->Connect(&input, nullptr), S_OK);
  EXPECT_EQ(SizeOf(input.connected), (Size{1280, 720}));
  EXPECT_EQ(pin_->Connect(&input, nullptr), VFW_E_ALREADY_CONNECTED);

  // Samples already flow while paused, not only while running; disconnecting then is refused
  // because the filter is not stopped.
  ASSERT_EQ(filter_->Pause(), S_OK);
  EXPECT_EQ(pin_->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_TRUE(WaitForSamples(input, 2));
  // bytes is the data length of the latest sample: one whole 1280x720 picture.
  EXPECT_EQ(input.bytes, 2'764'800);
  ASSERT_EQ(filter_->Run(0), S_OK);
  const int before = input.received;
  ASSERT_TRUE(WaitForSamples(input, before + 2));
  // No sample may arrive once Stop returns; the count is checked again 100 ms later. The second
  // Disconnect reports S_FALSE, as there is no connection left.
  ASSERT_EQ(filter_->Stop(), S_OK);
  const int stopped = input.received;
  Sleep(100);
  EXPECT_EQ(input.received, stopped);
  EXPECT_EQ(pin_->Disconnect(), S_OK);
  EXPECT_EQ(pin_->Disconnect(), S_FALSE);
}

TEST_F(FilterTest, AFilterDroppedWhileStreamingEndsItsPictureThread) {
  FakeInput input;
  input.keep = true;
  ASSERT_EQ(pin_->Connect(&input, nullptr), S_OK);
  ASSERT_EQ(filter_->Run(0), S_OK);
  // Both buffers are held downstream: the picture thread now waits for a free one.
  ASSERT_TRUE(WaitForSamples(input, 2));
  // The last reference goes without a stop; this must neither hang nor touch freed memory.
  filter_->NonDelegatingRelease();
  filter_ = nullptr;
  // No sample may arrive after the release; the held samples are given back only when input leaves
  // scope, after the filter is gone.
  const int after = input.received;
  Sleep(100);
  EXPECT_EQ(input.received, after);
}

// The system's memory allocator, with every sample it hands out carrying the next of two
// offered types: a downstream filter that asks for another format on each sample.
class TypeSwitchingAllocator final : public IMemAllocator {
 public:
  // Creates the system allocator in process; on failure inner_ stays null, which ok() reports
  // before the test uses it. Type 0 is 1280x720 bottom-up and type 1 is 640x480 made top-down.
  TypeSwitchingAllocator() {
    CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                     reinterpret_cast<void**>(&inner_));
    MakeMediaType(0, &types_[0]);
    MakeMediaType(1, &types_[1]);
    reinterpret_cast<VIDEOINFOHEADER*>(types_[1].pbFormat)->bmiHeader.biHeight = -480;  // and top-down
  }
  ~TypeSwitchingAllocator() {
    if (inner_ != nullptr) inner_->Release();
  }
  bool ok() const { return inner_ != nullptr; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
      *out = static_cast<IMemAllocator*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Forwarded, so the pin's buffer negotiation runs against the real allocator.
  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request,
                                          ALLOCATOR_PROPERTIES* actual) override {
    return inner_->SetProperties(request, actual);
  }
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* props) override {
    return inner_->GetProperties(props);
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return inner_->Commit(); }
  HRESULT STDMETHODCALLTYPE Decommit() override { return inner_->Decommit(); }
  // Each sample from a successful GetBuffer is stamped with the next type in turn, 0, 1, 0, 1, so
  // every sample asks for a size change.
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags) override {
    const HRESULT hr = inner_->GetBuffer(sample, start, stop, flags);
    if (SUCCEEDED(hr)) (*sample)->SetMediaType(&types_[handed_out_++ % 2]);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override {
    return inner_->ReleaseBuffer(sample);
  }

 private:
  IMemAllocator* inner_ = nullptr;
  CMediaType types_[2];
  // Samples stamped so far; its parity picks the next type.
  unsigned handed_out_ = 0;
};

// One picture of the table entry, RowStride of its width times its height. A copy whose
// lSampleSize disagrees with this for its own dimensions counts as torn.
int SampleBytesOf(int index) { return RowStride(kFormats[index].width) * kFormats[index].height; }

// The picture thread replaces the connection type while host threads copy it: every copy is
// one whole offered type, never an emptied or half-replaced one.
TEST_F(FilterTest, HostThreadsReadWholeTypesWhileSamplesChangeTheFormat) {
  TypeSwitchingAllocator allocator;
  ASSERT_TRUE(allocator.ok());
  FakeInput input;
  input.offered = &allocator;
  // The input offers the switching allocator, so every sample the pin sends comes from it.
  ASSERT_EQ(pin_->Connect(&input, nullptr), S_OK);
  ASSERT_EQ(filter_->Run(0), S_OK);
  // Every sample replaces the type: each one a chance for a host copy to meet it half done.
  constexpr int kSamples = 150;
  // seen counts clean reads per table entry. torn counts failed copies, types matching no entry
  // and types whose sample size belongs to other dimensions.
  int seen[kFormatCount] = {}, torn = 0;
  // The limit only catches a hang: on a busy machine the picture thread may be slow to come round.
  const ULONGLONG deadline = GetTickCount64() + 150'000;
  while (input.received < kSamples && GetTickCount64() < deadline) {
    AM_MEDIA_TYPE mt{};
    // ConnectionMediaType copies into mt, and FreeMediaType below releases the copy whatever the
    // result.
    const HRESULT hr = pin_->ConnectionMediaType(&mt);
    const int index = hr == S_OK ? FormatIndexOf(&mt) : -1;
    if (index < 0 || mt.lSampleSize != static_cast<ULONG>(SampleBytesOf(index))) {
      ++torn;
    } else {
      ++seen[index];
    }
    FreeMediaType(mt);
    // Reading in a tight loop must not starve the picture thread of a processor it shares.
    SwitchToThread();
  }
  ASSERT_EQ(filter_->Stop(), S_OK);
  EXPECT_GE(input.received, kSamples);
  EXPECT_EQ(torn, 0);
  // Both sizes were current while the host read.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_EQ(pin_->Disconnect(), S_OK);
}

// Polls until module_object_count returns to count; the failure message shows the test takes a
// live picture thread to keep the count up.
bool WaitForObjectCount(long count) {
  for (int i = 0; i < 5000 && module_object_count() != count; ++i) Sleep(1);
  return module_object_count() == count;
}

// A class app may stop the graph, or drop its last reference, from inside its sample callback,
// which runs on the picture thread. That thread cannot wait for itself: the stream ends there
// (its closing line written once) and the thread runs out without touching the pin again.
TEST_F(FilterTest, ThePictureThreadMayStopOrDestroyItsOwnFilter) {
  // idle is the count before streaming begins, and the fixture's filter is already part of it.
  LogCapture log;
  const long idle = module_object_count();

  {
    FakeInput input;
    HRESULT stopped = E_FAIL;
    // The callback runs on the picture thread, so Stop is called from that thread at the third
    // sample and its result is kept for checking afterwards.
    input.on_receive = [&](int count) {
      if (count == 3) stopped = filter_->Stop();
    };
    ASSERT_EQ(pin_->Connect(&input, nullptr), S_OK);
    ASSERT_EQ(filter_->Run(0), S_OK);
    ASSERT_TRUE(WaitForSamples(input, 3));
    // Returning to idle shows the picture thread has ended even though Stop ran on it.
    ASSERT_TRUE(WaitForObjectCount(idle)) << "the picture thread is still running";
    EXPECT_EQ(stopped, S_OK);
    // 50 ms later the count is still exactly three, so no sample follows the stop.
    Sleep(50);
    EXPECT_EQ(input.received, 3);
    // The filter streams again when the graph runs it again.
    input.on_receive = nullptr;
    // A second Run must bring samples 4 and 5.
    ASSERT_EQ(filter_->Run(0), S_OK);
    ASSERT_TRUE(WaitForSamples(input, 5));
    ASSERT_EQ(filter_->Stop(), S_OK);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
  }

  // Each round makes another filter and drops its only reference from the picture thread at sample
  // 1, 2 or 3 in turn, since last is 1 + round % 3.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    HRESULT hr = E_FAIL;
    CUnknown* object = Filter::CreateInstance(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    object->NonDelegatingAddRef();
    auto* filter = static_cast<Filter*>(object);
    FakeInput input;
    const int last = 1 + round % 3;
    input.on_receive = [&](int count) {
      if (count == last) filter->NonDelegatingRelease();
    };
    ASSERT_EQ(filter->GetPin(0)->Connect(&input, nullptr), S_OK);
    ASSERT_EQ(filter->Run(0), S_OK);
    // The filter and its picture thread are gone.
    ASSERT_TRUE(WaitForObjectCount(idle)) << "round " << round;
    EXPECT_EQ(input.received, last) << "round " << round;
  }
  // Two closing lines come from the first block (the Stop inside the callback and the later Stop),
  // plus one per round: 14 lines, each written once.
  EXPECT_EQ(LogCapture::Count(log.Text(), "picture stream stopped after"), 2u + kRounds) << log.Text();
}

}  // namespace
}  // namespace qvcam
