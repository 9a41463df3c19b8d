// A second, independent client: Media Foundation's own Source Reader pulling from the source
// while the writer publishes.
#include <gtest/gtest.h>

#include <mfidl.h>
#include <mfreadwrite.h>

#include "camera/mf/tests/frame_server.h"

namespace qvcam::mf::test {
namespace {

// One media type to read: index is its position among the source's native types, and subtype and
// size describe the picture expected at that position.
struct ReaderCase {
  const char* name;
  DWORD index;
  GUID subtype;
  UINT32 width, height;
};
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class SourceReaderClient : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SourceReaderClient, ReadsTheWritersPicture) {
  const ReaderCase& c = GetParam();
  Com<IMFActivate> activator;
  Com<IMFMediaSourceEx> source;
  ASSERT_HRESULT_SUCCEEDED(activate_source(activator.put(), source.put()));
  Com<IMFSourceReader> reader;
  // The Source Reader pulls from the activated source itself, alongside the frame server's route
  // tested elsewhere.
  ASSERT_HRESULT_SUCCEEDED(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()));
  const DWORD first_video = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
  Com<IMFMediaType> native;
  // Setting the native type at c.index as current keeps the reader from converting, so sizes and
  // pixels follow the source's own layout.
  ASSERT_HRESULT_SUCCEEDED(reader->GetNativeMediaType(first_video, c.index, native.put()));
  ASSERT_HRESULT_SUCCEEDED(reader->SetCurrentMediaType(first_video, nullptr, native.get()));

  TestWriter writer;
  bool fresh = false;
  LONGLONG previous = 0;
  // Up to 30 reads, stopping at the first that shows the writer's picture; earlier samples may be
  // cards drawn before the writer published.
  for (int i = 0; i < 30 && !fresh; ++i) {
    DWORD stream_index = 0, flags = 0;
    LONGLONG time = 0;
    Com<IMFSample> sample;
    ASSERT_HRESULT_SUCCEEDED(reader->ReadSample(first_video, 0, &stream_index, &flags, &time, sample.put()));
    ASSERT_EQ(flags & MF_SOURCE_READERF_ERROR, 0u);
    // A successful read may carry no sample; skip it.
    if (!sample) continue;
    // The reader started the source, so the channel exists after the first sample.
    if (!writer.view()) {
      ASSERT_TRUE(writer.open());
      writer.start(20);
    }
    EXPECT_GT(time, previous);
    previous = time;
    DWORD length = 0;
    ASSERT_HRESULT_SUCCEEDED(sample->GetTotalLength(&length));
    // NV12 takes 1.5 bytes a pixel (640x480 gives 460,800); RGB32 takes 4 (1280x720 gives
    // 3,686,400).
    EXPECT_EQ(length, c.subtype == MFVideoFormat_NV12 ? c.width * c.height * 3 / 2 : c.width * c.height * 4);
    // The white band of the source, at column 760 of the source picture.
    const UINT32 x = c.width == 1280 ? 760 : (760 - 160) * 2 / 3;
    const Pixel px = sample_pixel(sample.get(), c.subtype, c.width, c.height, x, c.height / 2);
    // White in NV12 is kWhite's Y with neutral chroma of 128.
    fresh = c.subtype == MFVideoFormat_NV12 ? (px.a == kWhite.y && px.b == 128 && px.c == 128)
                                            : (px.a == 255 && px.b == 255 && px.c == 255);
  }
  EXPECT_TRUE(fresh) << "the reader never received the writer's picture";
  // The reader is released before the source shuts down; the activator then detaches its object.
  reader.reset();
  source->Shutdown();
  activator->DetachObject();
}

const ReaderCase kReaderCases[] = {
    {"Nv12_640x480", 2, MFVideoFormat_NV12, 640, 480},
    {"Rgb32_1280x720", 1, MFVideoFormat_RGB32, 1280, 720},
};
INSTANTIATE_TEST_SUITE_P(OfferedTypes, SourceReaderClient, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace qvcam::mf::test
