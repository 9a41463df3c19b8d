// The camera frame server's use of the registered QVCamSource under real Media Foundation:
// class factory, activation, presentation descriptor, start, sample requests, stop, shutdown.
#include <gtest/gtest.h>

#include <mftransform.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "camera/common/cards.h"
#include "camera/common/frame_channel_layout.h"
#include "camera/common/pacing.h"
#include "camera/mf/media_stream.h"
#include "camera/mf/mf_declarations.h"
#include "camera/mf/tests/flat_sample.h"
#include "camera/mf/tests/frame_server.h"

namespace qvcam::mf::test {
namespace {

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
    const bool is_card = t.subtype == MFVideoFormat_RGB32
                             ? (corner.a == 68 && corner.b == 42 && corner.c == 31)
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
  // The card as it must look: title and body, drawn by the shared renderer and converted to the
  // negotiated type. Only the dot pulses, so the text rows must match. The body changes once
  // the stream has waited its patience out, which a loaded machine may reach between two samples.
  const camera::Subtype subtype =
      t.subtype == MFVideoFormat_NV12 ? camera::Subtype::nv12 : camera::Subtype::rgb32;
  const camera::CardTexts early = camera::card_texts(camera::DeliveryKind::starting_card, 0);
  const camera::CardTexts late =
      camera::card_texts(camera::DeliveryKind::starting_card, camera::kStartingPatienceMs + 1);
  ASSERT_STREQ(early.body, "One moment.");
  ASSERT_STRNE(late.body, early.body);
  std::vector<uint8_t> expected_early(t.sample_size), expected_late(t.sample_size);
  TestPattern card;
  ASSERT_HRESULT_SUCCEEDED(card.Resize(t.width, t.height));
  for (auto [texts, expected] : {std::pair{early, &expected_early}, std::pair{late, &expected_late}}) {
    ASSERT_HRESULT_SUCCEEDED(card.DrawCard(texts.title, texts.body, 0));
    ASSERT_NO_FATAL_FAILURE(copy_drawn_picture(card, subtype, *expected));
  }
  const ptrdiff_t row_bytes = t.subtype == MFVideoFormat_NV12 ? ptrdiff_t{t.width} : ptrdiff_t{t.width} * 4;
  const camera::CardLayout layout =
      camera::card_layout(t.width, t.height, camera::CardStyle::media_foundation, 0);
  const size_t text_begin = static_cast<size_t>(layout.title.box.top) * static_cast<size_t>(row_bytes);
  const size_t text_end = static_cast<size_t>(layout.body.box.bottom) * static_cast<size_t>(row_bytes);
  const auto text_rows = [&](const std::vector<uint8_t>& v) {
    return std::vector<uint8_t>(v.begin() + static_cast<ptrdiff_t>(text_begin),
                                v.begin() + static_cast<ptrdiff_t>(text_end));
  };

  RunningSource run;
  // The stream counts its patience from a moment between these two readings.
  const ULONGLONG before_start = GetTickCount64();
  ASSERT_NO_FATAL_FAILURE(run.start(t.index));
  const ULONGLONG started = GetTickCount64();
  for (int i = 0; i < 2; ++i) {
    Com<IMFSample> sample;
    const ULONGLONG requested = GetTickCount64();
    ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
    const ULONGLONG delivered = GetTickCount64();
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
    const std::vector<uint8_t> bytes = sample_bytes(sample.get());
    ASSERT_EQ(bytes.size(), t.sample_size);
    const bool shows_early = text_rows(bytes) == text_rows(expected_early);
    const bool shows_late = text_rows(bytes) == text_rows(expected_late);
    // How long the stream had waited when it drew this sample, at most and at least.
    const ULONGLONG most = delivered - before_start;
    const ULONGLONG least = requested - started;
    SCOPED_TRACE("sample " + std::to_string(i) + ", " + std::to_string(least) + " to " +
                 std::to_string(most) + " ms after the start");
    if (most <= camera::kStartingPatienceMs) {
      EXPECT_TRUE(shows_early) << "the card's title or body differs from the first seconds' card";
    } else if (least > camera::kStartingPatienceMs) {
      EXPECT_TRUE(shows_late) << "the card's title or body differs from the card after the patience";
    } else {
      EXPECT_TRUE(shows_early || shows_late) << "the card's title or body differs from both starting cards";
    }
  }
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
}

INSTANTIATE_TEST_SUITE_P(OfferedTypes, SourceFlowTest, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace qvcam::mf::test

namespace qvcam::mf::test {
namespace {

TEST(TestPicture, ReplacesThePicturesWhileTheChannelAsksForIt) {
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(1));  // RGB32 1280x720
  TestWriter writer;
  ASSERT_TRUE(writer.open());
  writer.start(20);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(writer.view() + channel::offset::test_picture))
      .store(1);
  const int64_t cards_before = writer.field(channel::offset::cards);
  for (int i = 0; i < 3; ++i) {
    Com<IMFSample> sample;
    ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
    // The first and sixth of the seven colour bars, near the top.
    const Pixel grey = sample_pixel(sample.get(), MFVideoFormat_RGB32, 1280, 720, 10, 10);
    const Pixel red = sample_pixel(sample.get(), MFVideoFormat_RGB32, 1280, 720, 5 * 1280 / 7 + 10, 10);
    EXPECT_EQ(grey.a, 191);
    EXPECT_EQ(grey.b, 191);
    EXPECT_EQ(grey.c, 191);
    EXPECT_EQ(red.a, 0);
    EXPECT_EQ(red.b, 0);
    EXPECT_EQ(red.c, 191);
  }
  EXPECT_EQ(writer.field(channel::offset::cards) - cards_before, 3);
  EXPECT_EQ(writer.field(channel::offset::fresh), 0);
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
}

}  // namespace
}  // namespace qvcam::mf::test

namespace qvcam::mf::test {
namespace {

// The frame server may hold every sample of the pool for a while (its clients are slow). A
// request made then waits for a sample to come back instead of being lost, which would leave
// the class app's picture frozen.
TEST(SamplePool, ARequestWaitsWhileTheFrameServerHoldsEverySample) {
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(2));  // NV12 640x480
  std::vector<Com<IMFSample>> held(kAllocatorSamples);
  for (Com<IMFSample>& sample : held) ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));

  Com<IMFAttributes> token;
  ASSERT_HRESULT_SUCCEEDED(MFCreateAttributes(token.put(), 0));
  ASSERT_HRESULT_SUCCEEDED(run.stream->RequestSample(token.get()));
  expect_no_event(run.stream.get(), 300);

  held[3].reset();  // one sample goes back to the pool
  Com<IMFMediaEvent> event;
  ASSERT_NO_FATAL_FAILURE(expect_event(run.stream.get(), MEMediaSample, event.put()));
  PROPVARIANT value;
  PropVariantInit(&value);
  ASSERT_HRESULT_SUCCEEDED(event->GetValue(&value));
  Com<IMFSample> sample;
  ASSERT_HRESULT_SUCCEEDED(value.punkVal->QueryInterface(IID_IMFSample, sample.put_void()));
  PropVariantClear(&value);
  Com<IUnknown> carried, sent;
  ASSERT_HRESULT_SUCCEEDED(sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.put_void()));
  token->QueryInterface(IID_IUnknown, sent.put_void());
  EXPECT_EQ(carried.get(), sent.get()) << "the waiting request was not the one answered";

  // The pool works on as before.
  event.reset();
  sample.reset();
  Com<IMFSample> next;
  ASSERT_NO_FATAL_FAILURE(run.request(next.put()));
  next.reset();
  held.clear();
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
}

}  // namespace
}  // namespace qvcam::mf::test
