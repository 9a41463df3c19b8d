// The camera frame server's use of the registered QVCamSource under real Media Foundation:
// class factory, activation, presentation descriptor, start, sample requests, stop, shutdown.
#include <gtest/gtest.h>

#include <mftransform.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/common/frame_channel_layout.h"
#include "camera/mf/mf_declarations.h"
#include "camera/mf/tests/harness.h"

namespace qvcam::mf::test {
namespace {

constexpr CLSID kClsid = {0x737ac46a, 0x47c1, 0x42f8, {0xb6, 0xba, 0xfa, 0x59, 0x3c, 0x8a, 0xdb, 0x59}};
constexpr DWORD kEventWaitMs = 5'000;

struct TypeCase {
  const char* name;
  DWORD index;  // in the stream descriptor
  GUID subtype;
  UINT32 width, height;
  UINT32 stride, sample_size;
};
const TypeCase kTypes[] = {
    {"Nv12_1280x720", 0, MFVideoFormat_NV12, 1280, 720, 1280, 1'382'400},
    {"Rgb32_1280x720", 1, MFVideoFormat_RGB32, 1280, 720, 5120, 3'686'400},
    {"Nv12_640x480", 2, MFVideoFormat_NV12, 640, 480, 640, 460'800},
    {"Rgb32_640x480", 3, MFVideoFormat_RGB32, 640, 480, 2560, 1'228'800},
};
void PrintTo(const TypeCase& t, std::ostream* out) { *out << t.name; }

HRESULT activate_source(IMFActivate** activator, IMFMediaSourceEx** source) {
  HRESULT hr = CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFActivate,
                                reinterpret_cast<void**>(activator));
  if (FAILED(hr)) return hr;
  return (*activator)->ActivateObject(IID_IMFMediaSourceEx, reinterpret_cast<void**>(source));
}

// Expects the next event of `generator` to be `type`; returns it.
void expect_event(IMFMediaEventGenerator* generator, MediaEventType type, IMFMediaEvent** out = nullptr) {
  Com<IMFMediaEvent> event;
  ASSERT_HRESULT_SUCCEEDED(next_event(generator, kEventWaitMs, event.put())) << "waiting for event " << type;
  ASSERT_EQ(event_type(event.get()), type);
  HRESULT status = E_FAIL;
  event->GetStatus(&status);
  EXPECT_HRESULT_SUCCEEDED(status);
  if (out != nullptr) {
    *out = event.get();
    (*out)->AddRef();
  }
}

// The frame server's sequence up to a running stream with `type_index` selected.
class RunningSource {
 public:
  void start(DWORD type_index) {
    ASSERT_HRESULT_SUCCEEDED(activate_source(activator.put(), source.put()));
    ASSERT_HRESULT_SUCCEEDED(source->CreatePresentationDescriptor(descriptor.put()));
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> sd;
    ASSERT_HRESULT_SUCCEEDED(descriptor->GetStreamDescriptorByIndex(0, &selected, sd.put()));
    Com<IMFMediaTypeHandler> handler;
    ASSERT_HRESULT_SUCCEEDED(sd->GetMediaTypeHandler(handler.put()));
    Com<IMFMediaType> type;
    ASSERT_HRESULT_SUCCEEDED(handler->GetMediaTypeByIndex(type_index, type.put()));
    ASSERT_HRESULT_SUCCEEDED(handler->SetCurrentMediaType(type.get()));
    start_time = MFGetSystemTime();
    PROPVARIANT position;
    PropVariantInit(&position);
    ASSERT_HRESULT_SUCCEEDED(source->Start(descriptor.get(), nullptr, &position));

    Com<IMFMediaEvent> new_stream;
    ASSERT_NO_FATAL_FAILURE(expect_event(source.get(), MENewStream, new_stream.put()));
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_HRESULT_SUCCEEDED(new_stream->GetValue(&value));
    ASSERT_EQ(value.vt, VT_UNKNOWN);
    ASSERT_HRESULT_SUCCEEDED(value.punkVal->QueryInterface(IID_IMFMediaStream, stream.put_void()));
    PropVariantClear(&value);
    Com<IMFMediaEvent> started;
    ASSERT_NO_FATAL_FAILURE(expect_event(source.get(), MESourceStarted, started.put()));
    PropVariantInit(&value);
    ASSERT_HRESULT_SUCCEEDED(started->GetValue(&value));
    EXPECT_EQ(value.vt, VT_I8);
    EXPECT_GE(value.hVal.QuadPart, start_time);
    ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEStreamStarted));
  }

  // Requests one sample with a token and returns it with its token checked.
  void request(IMFSample** sample) {
    Com<IMFAttributes> token;
    ASSERT_HRESULT_SUCCEEDED(MFCreateAttributes(token.put(), 0));
    ASSERT_HRESULT_SUCCEEDED(stream->RequestSample(token.get()));
    Com<IMFMediaEvent> event;
    ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEMediaSample, event.put()));
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_HRESULT_SUCCEEDED(event->GetValue(&value));
    ASSERT_EQ(value.vt, VT_UNKNOWN);
    ASSERT_HRESULT_SUCCEEDED(value.punkVal->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample)));
    PropVariantClear(&value);
    Com<IUnknown> carried;
    ASSERT_HRESULT_SUCCEEDED((*sample)->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.put_void()));
    Com<IUnknown> sent;
    token->QueryInterface(IID_IUnknown, sent.put_void());
    EXPECT_EQ(carried.get(), sent.get());
  }

  void stop_and_shut_down() {
    ASSERT_HRESULT_SUCCEEDED(source->Stop());
    ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEStreamStopped));
    ASSERT_NO_FATAL_FAILURE(expect_event(source.get(), MESourceStopped));
    ASSERT_HRESULT_SUCCEEDED(source->Shutdown());
    Com<IMFMediaEvent> event;
    EXPECT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
    EXPECT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
    EXPECT_EQ(source->Shutdown(), MF_E_SHUTDOWN);
    activator->ShutdownObject();
    activator->DetachObject();
  }

  Com<IMFActivate> activator;
  Com<IMFMediaSourceEx> source;
  Com<IMFPresentationDescriptor> descriptor;
  Com<IMFMediaStream> stream;
  LONGLONG start_time = 0;
};

class SourceFlowTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SourceFlowTest, DeliversTheWritersPictureCroppedAndConverted) {
  const TypeCase& t = GetParam();
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(t.index));
  TestWriter writer;
  ASSERT_TRUE(writer.open()) << "the source did not create the frame channel";
  writer.start(20);

  LONGLONG previous_time = 0;
  int fresh_seen = 0;
  for (int i = 0; i < 6; ++i) {
    Com<IMFSample> sample;
    const LONGLONG requested = MFGetSystemTime();
    ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
    LONGLONG time = 0, duration = 0;
    ASSERT_HRESULT_SUCCEEDED(sample->GetSampleTime(&time));
    ASSERT_HRESULT_SUCCEEDED(sample->GetSampleDuration(&duration));
    EXPECT_EQ(duration, 333'333);
    EXPECT_GE(time, run.start_time);
    EXPECT_LE(time, MFGetSystemTime());
    if (previous_time != 0) {
      EXPECT_GE(time - previous_time, 270'000) << "deliveries closer than the pace allows";
    }
    (void)requested;
    previous_time = time;
    DWORD length = 0;
    ASSERT_HRESULT_SUCCEEDED(sample->GetTotalLength(&length));
    EXPECT_EQ(length, t.sample_size);

    // The first delivery may be a card if it went out before the first picture was read.
    const Pixel corner = sample_pixel(sample.get(), t.subtype, t.width, t.height, 0, 0);
    const bool is_card = t.subtype == MFVideoFormat_RGB32 ? (corner.a == 68 && corner.b == 42 && corner.c == 31)
                                                          : (corner.a == 52);
    if (is_card && fresh_seen == 0) continue;
    ++fresh_seen;

    // Band centres of the source (columns 280, 520, 760, 1000) and the bottom rows.
    struct Probe {
      uint32_t source_x;
      Yuv yuv;
      uint8_t b, g, r;
    };
    const Probe probes[] = {
        {280, kGrey, 128, 128, 128},
        {520, kBlack, 0, 0, 0},
        {760, kWhite, 255, 255, 255},
        {1000, kRed, 0, 1, 255},
    };
    const UINT32 mid_row = t.height / 2;
    for (const Probe& p : probes) {
      const UINT32 x = t.width == 1280 ? p.source_x : (p.source_x - 160) * 2 / 3;
      const Pixel px = sample_pixel(sample.get(), t.subtype, t.width, t.height, x, mid_row);
      if (t.subtype == MFVideoFormat_RGB32) {
        EXPECT_EQ(px.a, p.b) << "B at column " << x;
        EXPECT_EQ(px.b, p.g) << "G at column " << x;
        EXPECT_EQ(px.c, p.r) << "R at column " << x;
      } else {
        EXPECT_EQ(px.a, p.yuv.y) << "Y at column " << x;
        EXPECT_EQ(px.b, p.yuv.u) << "U at column " << x;
        EXPECT_EQ(px.c, p.yuv.v) << "V at column " << x;
      }
    }
    // 16:9 keeps the side strips; 4:3 crops them away. The bottom row comes from the white rows.
    const Pixel left = sample_pixel(sample.get(), t.subtype, t.width, t.height, 0, mid_row);
    const Pixel bottom = sample_pixel(sample.get(), t.subtype, t.width, t.height, t.width / 2, t.height - 1);
    if (t.subtype == MFVideoFormat_NV12) {
      EXPECT_EQ(left.a, t.width == 1280 ? kBlueMarker.y : kGrey.y);
      EXPECT_EQ(bottom.a, kWhite.y);
    } else {
      EXPECT_EQ(left.a, t.width == 1280 ? 255 : 128) << "B of the left edge";
      EXPECT_EQ(bottom.c, 255);
    }
  }
  EXPECT_GE(fresh_seen, 4);

  EXPECT_EQ(writer.field(channel::offset::out_width) & 0xFFFFFFFF, t.width);
  // Pictures the writer had not replaced yet go out again as held repeats.
  EXPECT_GE(writer.field(channel::offset::fresh), 1);
  EXPECT_GE(writer.field(channel::offset::fresh) + writer.field(channel::offset::held), fresh_seen);
  EXPECT_GE(writer.field(channel::offset::starts), 1);
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
  EXPECT_GE(writer.field(channel::offset::stops), 1);
  writer.stop();
  EXPECT_FALSE(channel_exists()) << "the source kept the channel open after shutdown";
}

TEST_P(SourceFlowTest, ShowsTheStartingCardWithoutAWriter) {
  const TypeCase& t = GetParam();
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(t.index));
  for (int i = 0; i < 2; ++i) {
    Com<IMFSample> sample;
    ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
    DWORD length = 0;
    ASSERT_HRESULT_SUCCEEDED(sample->GetTotalLength(&length));
    EXPECT_EQ(length, t.sample_size);
    // The card's background, RGB(31, 42, 68), in the corners.
    for (const auto& [x, y] : {std::pair<UINT32, UINT32>{0, 0}, {t.width - 1, t.height - 1}}) {
      const Pixel px = sample_pixel(sample.get(), t.subtype, t.width, t.height, x, y);
      if (t.subtype == MFVideoFormat_RGB32) {
        EXPECT_EQ(px.a, 68);
        EXPECT_EQ(px.b, 42);
        EXPECT_EQ(px.c, 31);
      } else {
        EXPECT_EQ(px.a, 52);
        EXPECT_EQ(px.b, 141);
        EXPECT_EQ(px.c, 121);
      }
    }
  }
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
}

INSTANTIATE_TEST_SUITE_P(OfferedTypes, SourceFlowTest, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace qvcam::mf::test
