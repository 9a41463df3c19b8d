// Starting, pausing and stopping the stream the way the frame server may, including the starts
// that must fail without leaving anything behind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "camera/common/frame_channel_layout.h"
#include "camera/mf/media_source.h"
#include "camera/mf/media_stream.h"
#include "camera/mf/mf_declarations.h"
#include "camera/mf/tests/frame_server.h"

namespace qvcam::mf::test {
namespace {

PROPVARIANT empty_position() {
  PROPVARIANT position;
  PropVariantInit(&position);
  return position;
}

TEST(StreamStart, RefusesATypeThatIsNotOneOfTheFourOffered) {
  Com<IMFActivate> activator;
  Com<IMFMediaSourceEx> source;
  ASSERT_HRESULT_SUCCEEDED(activate_source(activator.put(), source.put()));
  Com<IMFMediaStream> stream;
  ASSERT_NO_FATAL_FAILURE(stream_of(source.get(), stream.put()));

  // A caller may start the source with a descriptor of its own whose current type the stream
  // cannot deliver; a table of near misses.
  struct Case {
    const char* what;
    GUID subtype;
    UINT32 width, height;
  };
  const Case cases[] = {
      {"YUY2 at an offered size", MFVideoFormat_YUY2, 1280, 720},
      {"NV12 at a size not offered", MFVideoFormat_NV12, 320, 240},
      {"RGB32 at 1920x1080", MFVideoFormat_RGB32, 1920, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Com<IMFMediaType> type;
    ASSERT_HRESULT_SUCCEEDED(make_video_type(c.subtype, c.width, c.height, type.put()));
    IMFMediaType* types[] = {type.get()};
    Com<IMFStreamDescriptor> sd;
    ASSERT_HRESULT_SUCCEEDED(MFCreateStreamDescriptor(0, 1, types, sd.put()));
    Com<IMFMediaTypeHandler> handler;
    ASSERT_HRESULT_SUCCEEDED(sd->GetMediaTypeHandler(handler.put()));
    ASSERT_HRESULT_SUCCEEDED(handler->SetCurrentMediaType(type.get()));
    IMFStreamDescriptor* sds[] = {sd.get()};
    Com<IMFPresentationDescriptor> pd;
    ASSERT_HRESULT_SUCCEEDED(MFCreatePresentationDescriptor(1, sds, pd.put()));
    ASSERT_HRESULT_SUCCEEDED(pd->SelectStream(0));
    PROPVARIANT position = empty_position();
    EXPECT_EQ(source->Start(pd.get(), nullptr, &position), MF_E_INVALIDMEDIATYPE);

    Com<IMediaStream2> stream2;
    ASSERT_HRESULT_SUCCEEDED(stream->QueryInterface(kIidMediaStream2, stream2.put_void()));
    MF_STREAM_STATE state = MF_STREAM_STATE_RUNNING;
    ASSERT_HRESULT_SUCCEEDED(stream2->GetStreamState(&state));
    EXPECT_EQ(state, MF_STREAM_STATE_STOPPED);
    EXPECT_FALSE(channel_exists()) << "a refused start opened the frame channel";
    // Only the stream's announcement came; the stream never started.
    Com<IMFMediaEvent> event;
    ASSERT_HRESULT_SUCCEEDED(next_event(source.get(), kEventWaitMs, event.put()));
    EXPECT_EQ(event_type(event.get()), MENewStream);
    expect_no_event(stream.get(), 50);
  }

  // The offered types still start afterwards, and the current type is still the first.
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(2, source.get()));
  Com<IMFSample> sample;
  ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
  DWORD length = 0;
  ASSERT_HRESULT_SUCCEEDED(sample->GetTotalLength(&length));
  EXPECT_EQ(length, 460'800u);
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
  activator->DetachObject();
}

TEST(StreamStart, ThatFailsAfterOpeningTheChannelClosesItAndCountsNoStart) {
  Com<IMFActivate> activator;
  Com<IMFMediaSourceEx> source;
  ASSERT_HRESULT_SUCCEEDED(activate_source(activator.put(), source.put()));
  Com<ISampleAllocatorControl> allocation;
  ASSERT_HRESULT_SUCCEEDED(source->QueryInterface(kIidSampleAllocatorControl, allocation.put_void()));
  auto* refusing = new StubAllocator(E_OUTOFMEMORY, E_UNEXPECTED);
  ASSERT_HRESULT_SUCCEEDED(allocation->SetDefaultAllocator(0, refusing));
  refusing->Release();

  Com<IMFPresentationDescriptor> pd;
  ASSERT_HRESULT_SUCCEEDED(source->CreatePresentationDescriptor(pd.put()));
  PROPVARIANT position = empty_position();
  EXPECT_EQ(source->Start(pd.get(), nullptr, &position), E_OUTOFMEMORY);
  EXPECT_FALSE(channel_exists()) << "the failed start left the frame channel open";

  // With the program holding the channel, the failed start leaves its counters alone.
  HANDLE program = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(channel::kMappingBytes), channel::kGlobalNameW);
  ASSERT_NE(program, nullptr);
  auto* view =
      static_cast<uint8_t*>(MapViewOfFile(program, FILE_MAP_ALL_ACCESS, 0, 0, channel::kMappingBytes));
  ASSERT_NE(view, nullptr);
  auto starts = [&] {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(view + channel::offset::starts)).load();
  };
  EXPECT_EQ(source->Start(pd.get(), nullptr, &position), E_OUTOFMEMORY);
  EXPECT_EQ(starts(), 0);

  // A working allocator from the frame server: a request made before the start is kept and
  // answered once the stream runs, and that start is counted.
  Com<IMFVideoSampleAllocatorEx> allocator;
  ASSERT_HRESULT_SUCCEEDED(
      MFCreateVideoSampleAllocatorEx(IID_IMFVideoSampleAllocatorEx, allocator.put_void()));
  ASSERT_HRESULT_SUCCEEDED(allocation->SetDefaultAllocator(0, allocator.get()));
  Com<IMFMediaStream> stream;
  ASSERT_NO_FATAL_FAILURE(stream_of(source.get(), stream.put()));
  Com<IMFAttributes> token;
  ASSERT_HRESULT_SUCCEEDED(MFCreateAttributes(token.put(), 0));
  ASSERT_HRESULT_SUCCEEDED(stream->RequestSample(token.get()));
  expect_no_event(stream.get(), 100);
  ASSERT_HRESULT_SUCCEEDED(source->Start(pd.get(), nullptr, &position));
  EXPECT_EQ(starts(), 1);
  ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEStreamStarted));
  Com<IMFMediaEvent> delivered;
  ASSERT_NO_FATAL_FAILURE(expect_event(stream.get(), MEMediaSample, delivered.put()));
  PROPVARIANT value;
  PropVariantInit(&value);
  ASSERT_HRESULT_SUCCEEDED(delivered->GetValue(&value));
  Com<IMFSample> sample;
  ASSERT_HRESULT_SUCCEEDED(value.punkVal->QueryInterface(IID_IMFSample, sample.put_void()));
  PropVariantClear(&value);
  Com<IUnknown> carried;
  EXPECT_HRESULT_SUCCEEDED(sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.put_void()));

  UnmapViewOfFile(view);
  CloseHandle(program);
  source->Shutdown();
  activator->DetachObject();
}

TEST(StreamState, PausesOnlyWhileRunningAndCountsTheRestart) {
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(0));
  TestWriter writer;
  ASSERT_TRUE(writer.open());
  EXPECT_EQ(writer.field(channel::offset::starts), 1);
  Com<IMediaStream2> stream2;
  ASSERT_HRESULT_SUCCEEDED(run.stream->QueryInterface(kIidMediaStream2, stream2.put_void()));

  ASSERT_HRESULT_SUCCEEDED(stream2->SetStreamState(MF_STREAM_STATE_PAUSED));
  MF_STREAM_STATE state = MF_STREAM_STATE_STOPPED;
  ASSERT_HRESULT_SUCCEEDED(stream2->GetStreamState(&state));
  EXPECT_EQ(state, MF_STREAM_STATE_PAUSED);
  // A request while paused waits.
  ASSERT_HRESULT_SUCCEEDED(run.stream->RequestSample(nullptr));
  expect_no_event(run.stream.get(), 200);

  ASSERT_HRESULT_SUCCEEDED(stream2->SetStreamState(MF_STREAM_STATE_RUNNING));
  EXPECT_EQ(writer.field(channel::offset::starts), 2);
  ASSERT_NO_FATAL_FAILURE(expect_event(run.stream.get(), MEStreamStarted));
  Com<IMFMediaEvent> delivered;
  ASSERT_NO_FATAL_FAILURE(expect_event(run.stream.get(), MEMediaSample, delivered.put()));
  PROPVARIANT value;
  PropVariantInit(&value);
  ASSERT_HRESULT_SUCCEEDED(delivered->GetValue(&value));
  Com<IMFSample> sample;
  ASSERT_HRESULT_SUCCEEDED(value.punkVal->QueryInterface(IID_IMFSample, sample.put_void()));
  PropVariantClear(&value);
  Com<IUnknown> carried;
  EXPECT_EQ(sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.put_void()),
            MF_E_ATTRIBUTENOTFOUND)
      << "a null token must leave the sample without one";

  // A second start while running only confirms the source's start.
  PROPVARIANT position = empty_position();
  ASSERT_HRESULT_SUCCEEDED(run.source->Start(run.descriptor.get(), nullptr, &position));
  ASSERT_NO_FATAL_FAILURE(expect_event(run.source.get(), MESourceStarted));
  expect_no_event(run.source.get(), 50);
  expect_no_event(run.stream.get(), 50);
  EXPECT_EQ(writer.field(channel::offset::starts), 2);

  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
  EXPECT_EQ(writer.field(channel::offset::stops), 1);
  EXPECT_EQ(writer.field(channel::offset::reader_heartbeat), 0);
}

TEST(StreamState, RefusesToPauseAStoppedStream) {
  Com<IMFActivate> activator;
  Com<IMFMediaSourceEx> source;
  ASSERT_HRESULT_SUCCEEDED(activate_source(activator.put(), source.put()));
  Com<IMFMediaStream> stream;
  ASSERT_NO_FATAL_FAILURE(stream_of(source.get(), stream.put()));
  Com<IMediaStream2> stream2;
  ASSERT_HRESULT_SUCCEEDED(stream->QueryInterface(kIidMediaStream2, stream2.put_void()));
  EXPECT_EQ(stream2->SetStreamState(MF_STREAM_STATE_PAUSED), MF_E_INVALID_STATE_TRANSITION);
  volatile int unknown_state = 7;
  EXPECT_EQ(stream2->SetStreamState(static_cast<MF_STREAM_STATE>(unknown_state)),
            MF_E_INVALID_STATE_TRANSITION);
  EXPECT_HRESULT_SUCCEEDED(stream2->SetStreamState(MF_STREAM_STATE_STOPPED));
  // No allocator yet (none supplied, never started): requests are refused.
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_SHUTDOWN);
  source->Shutdown();
  activator->DetachObject();
}

TEST(Trace, NamesTheStartedTypeAndTheSourceStart) {
  // Only the lines of this run: earlier tests of the program wrote the same ones.
  const size_t before = read_log_file().size();
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(3));
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
  const std::string log = read_log_file().substr(before);
  EXPECT_NE(log.find("MediaStream started 640x480 RGB32\n"), std::string::npos) << log;
  EXPECT_NE(log.find("MediaSource::Start selected:1 running:0\n"), std::string::npos) << log;
}

// The worker's wait when no waitable timer can be made. Runs the source in this process so
// that the timer can be taken away.
HANDLE no_timer() {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST(StreamWorker, WithoutATimerPacesItselfInsteadOfSpinning) {
  set_timer_factory(&no_timer);
  MediaSource* created = nullptr;
  ASSERT_HRESULT_SUCCEEDED(MediaSource::Create(nullptr, &created));
  Com<IMFMediaSourceEx> source;
  ASSERT_HRESULT_SUCCEEDED(created->QueryInterface(IID_IMFMediaSourceEx, source.put_void()));
  created->Release();
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(1, source.get()));
  Com<IMediaStream2> stream2;
  ASSERT_HRESULT_SUCCEEDED(run.stream->QueryInterface(kIidMediaStream2, stream2.put_void()));
  auto* stream = static_cast<MediaStream*>(stream2.get());
  const long wakeups_before = stream->worker_wakeups();
  for (int i = 0; i < 5; ++i) {
    Com<IMFSample> sample;
    ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
  }
  // Five cards at 30 a second take about 170 ms: a worker that waits 2 ms between looks wakes
  // fewer than a hundred times; one that spins on the lock wakes tens of thousands of times.
  EXPECT_LT(stream->worker_wakeups() - wakeups_before, 1000);
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
  set_timer_factory(nullptr);
}

}  // namespace
}  // namespace qvcam::mf::test

namespace qvcam::mf::test {
namespace {

// The frame server calls from several threads at once: requests, state changes and event
// reads racing the worker's deliveries, then a shutdown in the middle of it all. Everything
// must end (no lock taken in the wrong order) and every call must answer.
TEST(StreamConcurrency, RequestsStateChangesAndShutdownFromSeveralThreads) {
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(2));
  TestWriter writer;
  ASSERT_TRUE(writer.open());
  writer.start(15);
  Com<IMediaStream2> stream2;
  ASSERT_HRESULT_SUCCEEDED(run.stream->QueryInterface(kIidMediaStream2, stream2.put_void()));

  std::atomic<bool> done{false};
  std::atomic<int> samples{0};
  std::atomic<int> bad_answers{0};
  auto ok_or_shut_down = [&](HRESULT hr) {
    if (FAILED(hr) && hr != MF_E_SHUTDOWN && hr != MF_E_INVALID_STATE_TRANSITION) ++bad_answers;
  };
  std::thread requester([&] {
    while (!done) {
      ok_or_shut_down(run.stream->RequestSample(nullptr));
      Sleep(1);
    }
  });
  std::thread switcher([&] {
    while (!done) {
      ok_or_shut_down(stream2->SetStreamState(MF_STREAM_STATE_PAUSED));
      ok_or_shut_down(stream2->SetStreamState(MF_STREAM_STATE_RUNNING));
      Sleep(5);
    }
  });
  std::thread reader([&] {
    while (!done) {
      Com<IMFMediaEvent> event;
      const HRESULT hr = run.stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
      if (SUCCEEDED(hr) && event_type(event.get()) == MEMediaSample) ++samples;
      if (hr == MF_E_NO_EVENTS_AVAILABLE) Sleep(1);
    }
  });
  const ULONGLONG deadline = GetTickCount64() + kEventWaitMs;
  while (samples < 5 && GetTickCount64() < deadline) Sleep(5);
  EXPECT_GE(samples.load(), 5);
  ASSERT_HRESULT_SUCCEEDED(run.source->Shutdown());
  done = true;
  requester.join();
  switcher.join();
  reader.join();
  EXPECT_EQ(bad_answers.load(), 0);
  EXPECT_EQ(writer.field(channel::offset::reader_heartbeat), 0) << "shutdown left the channel in use";
  run.activator->DetachObject();
}

}  // namespace
}  // namespace qvcam::mf::test

namespace qvcam::mf::test {
namespace {

// A class app that opens and closes the camera many times in one frame-server session: each
// start and stop is counted once, and nothing (mapping, view, thread) piles up.
TEST(StreamCycles, CountEachStartAndStopAndLeakNothing) {
  RunningSource run;
  ASSERT_NO_FATAL_FAILURE(run.start(0));
  HANDLE program = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, channel::kGlobalNameW);
  ASSERT_NE(program, nullptr);
  auto* view =
      static_cast<uint8_t*>(MapViewOfFile(program, FILE_MAP_ALL_ACCESS, 0, 0, channel::kMappingBytes));
  ASSERT_NE(view, nullptr);
  auto field = [&](size_t offset) {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(view + offset)).load();
  };
  PROPVARIANT position = empty_position();
  constexpr int kCycles = 12;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_HRESULT_SUCCEEDED(run.source->Stop());
    ASSERT_NO_FATAL_FAILURE(expect_event(run.stream.get(), MEStreamStopped));
    ASSERT_NO_FATAL_FAILURE(expect_event(run.source.get(), MESourceStopped));
    ASSERT_HRESULT_SUCCEEDED(run.descriptor->SelectStream(0));
    ASSERT_HRESULT_SUCCEEDED(run.source->Start(run.descriptor.get(), nullptr, &position));
    ASSERT_NO_FATAL_FAILURE(expect_event(run.source.get(), MENewStream));
    ASSERT_NO_FATAL_FAILURE(expect_event(run.source.get(), MESourceStarted));
    ASSERT_NO_FATAL_FAILURE(expect_event(run.stream.get(), MEStreamStarted));
    Com<IMFSample> sample;
    ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
    sample.reset();
  }
  EXPECT_EQ(field(channel::offset::starts), kCycles + 1);
  EXPECT_EQ(field(channel::offset::stops), kCycles);
  EXPECT_GE(field(channel::offset::delivered), kCycles);
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
  UnmapViewOfFile(view);
  CloseHandle(program);
  EXPECT_FALSE(channel_exists()) << "a mapping handle was left open along the way";

  // Once the frame server lets go of everything, no object or worker of the component is left.
  run.stream.reset();
  run.descriptor.reset();
  run.source.reset();
  run.activator.reset();
  HMODULE module = GetModuleHandleW(L"QVCamSource.dll");
  ASSERT_NE(module, nullptr);
  using CanUnloadNow = HRESULT(WINAPI*)();
  auto can_unload_now =
      reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  ASSERT_NE(can_unload_now, nullptr);
  EXPECT_EQ(can_unload_now(), S_OK);
}

}  // namespace
}  // namespace qvcam::mf::test
