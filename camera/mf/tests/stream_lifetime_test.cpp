// The end of a stream's life: a shutdown racing the frame server's other threads, the answers
// after it, and the worker thread that must not outlive the component's code.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "camera/mf/media_source.h"
#include "camera/mf/media_stream.h"
#include "camera/mf/mf_declarations.h"
#include "camera/mf/tests/frame_server.h"

namespace qvcam::mf::test {
namespace {

// A source made in this process, so that its objects and worker show in live_objects().
void make_local_source(IMFMediaSourceEx** source) {
  MediaSource* created = nullptr;
  ASSERT_HRESULT_SUCCEEDED(MediaSource::Create(nullptr, &created));
  ASSERT_HRESULT_SUCCEEDED(created->QueryInterface(IID_IMFMediaSourceEx, reinterpret_cast<void**>(source)));
  created->Release();
}

// One frame-server thread shuts the source down while another keeps stopping and restarting
// its stream. Whichever way they interleave, once Shutdown has returned no worker may be left
// and the stream must not claim to run.
TEST(StreamShutdown, RacingRestartsLeavesNoWorkerBehind) {
  const long before = live_objects().load();
  constexpr int kRounds = 60;
  int leftover_workers = 0;
  for (int round = 0; round < kRounds; ++round) {
    Com<IMFMediaSourceEx> source;
    ASSERT_NO_FATAL_FAILURE(make_local_source(source.put()));
    Com<ISampleAllocatorControl> allocation;
    ASSERT_HRESULT_SUCCEEDED(source->QueryInterface(kIidSampleAllocatorControl, allocation.put_void()));
    Com<IMFVideoSampleAllocatorEx> allocator(new StubAllocator(S_OK, MF_E_SAMPLEALLOCATOR_EMPTY));
    ASSERT_HRESULT_SUCCEEDED(allocation->SetDefaultAllocator(0, allocator.get()));
    Com<IMFMediaStream> stream;
    ASSERT_NO_FATAL_FAILURE(stream_of(source.get(), stream.put()));
    Com<IMediaStream2> stream2;
    ASSERT_HRESULT_SUCCEEDED(stream->QueryInterface(kIidMediaStream2, stream2.put_void()));
    ASSERT_HRESULT_SUCCEEDED(stream2->SetStreamState(MF_STREAM_STATE_RUNNING));

    std::atomic<int> restarts{0};
    std::atomic<bool> ended{false};
    std::thread restarter([&] {
      for (;;) {
        if (FAILED(stream2->SetStreamState(MF_STREAM_STATE_STOPPED))) break;
        if (FAILED(stream2->SetStreamState(MF_STREAM_STATE_RUNNING))) break;
        ++restarts;
        Sleep(1);  // a lock handed straight back could keep the shutdown waiting for long
      }
      ended = true;
    });
    while (restarts == 0 && !ended) Sleep(0);
    Sleep(round % 4);  // lands the shutdown at different points of a restart
    EXPECT_HRESULT_SUCCEEDED(source->Shutdown());
    restarter.join();

    // The source and its stream are still held here; nothing else of the component may live.
    if (live_objects().load() - before != 2) ++leftover_workers;
  }
  EXPECT_EQ(leftover_workers, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(live_objects().load(), before);
}

// After Shutdown every call that needs the source's or the stream's state answers
// MF_E_SHUTDOWN, whatever state the stream was in; the calls that need none answer as before.
TEST(StreamShutdown, AnswersShutDownToEveryCallThatNeedsState) {
  struct Situation {
    const char* name;
    std::vector<MF_STREAM_STATE> steps;  // stream states set before the shutdown
  };
  const Situation situations[] = {
      {"never started", {}},
      {"running", {MF_STREAM_STATE_RUNNING}},
      {"paused", {MF_STREAM_STATE_RUNNING, MF_STREAM_STATE_PAUSED}},
      {"stopped after running", {MF_STREAM_STATE_RUNNING, MF_STREAM_STATE_STOPPED}},
  };
  for (const Situation& situation : situations) {
    SCOPED_TRACE(situation.name);
    Com<IMFActivate> activator;
    Com<IMFMediaSourceEx> source;
    ASSERT_HRESULT_SUCCEEDED(activate_source(activator.put(), source.put()));
    Com<IMFMediaStream> stream;
    ASSERT_NO_FATAL_FAILURE(stream_of(source.get(), stream.put()));
    Com<IMediaStream2> stream2;
    ASSERT_HRESULT_SUCCEEDED(stream->QueryInterface(kIidMediaStream2, stream2.put_void()));
    Com<ISampleAllocatorControl> allocation;
    ASSERT_HRESULT_SUCCEEDED(source->QueryInterface(kIidSampleAllocatorControl, allocation.put_void()));
    for (MF_STREAM_STATE step : situation.steps) ASSERT_HRESULT_SUCCEEDED(stream2->SetStreamState(step));
    Com<IMFPresentationDescriptor> descriptor;
    ASSERT_HRESULT_SUCCEEDED(source->CreatePresentationDescriptor(descriptor.put()));
    Com<IMFVideoSampleAllocatorEx> allocator(new StubAllocator(S_OK, MF_E_SAMPLEALLOCATOR_EMPTY));

    ASSERT_HRESULT_SUCCEEDED(source->Shutdown());

    Com<IMFMediaEvent> event;
    Com<IUnknown> object;
    PROPVARIANT position;
    PropVariantInit(&position);
    MF_STREAM_STATE state = MF_STREAM_STATE_STOPPED;
    DWORD number = 0;
    SampleAllocatorUsage usage = kDoesNotAllocate;
    struct Call {
      const char* what;
      HRESULT answer;
      HRESULT expected;
    };
    const Call calls[] = {
        {"stream GetEvent", stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN},
        {"stream BeginGetEvent", stream->BeginGetEvent(nullptr, nullptr), MF_E_SHUTDOWN},
        {"stream EndGetEvent", stream->EndGetEvent(nullptr, event.put()), MF_E_SHUTDOWN},
        {"stream QueueEvent", stream->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN},
        {"stream GetMediaSource", stream->GetMediaSource(reinterpret_cast<IMFMediaSource**>(object.put())),
         MF_E_SHUTDOWN},
        {"stream GetStreamDescriptor",
         stream->GetStreamDescriptor(reinterpret_cast<IMFStreamDescriptor**>(object.put())), MF_E_SHUTDOWN},
        {"stream RequestSample", stream->RequestSample(nullptr), MF_E_SHUTDOWN},
        {"stream SetStreamState(stopped)", stream2->SetStreamState(MF_STREAM_STATE_STOPPED), MF_E_SHUTDOWN},
        {"stream SetStreamState(paused)", stream2->SetStreamState(MF_STREAM_STATE_PAUSED), MF_E_SHUTDOWN},
        {"stream SetStreamState(running)", stream2->SetStreamState(MF_STREAM_STATE_RUNNING), MF_E_SHUTDOWN},
        {"stream GetStreamState", stream2->GetStreamState(&state), MF_E_SHUTDOWN},
        {"source GetEvent", source->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN},
        {"source BeginGetEvent", source->BeginGetEvent(nullptr, nullptr), MF_E_SHUTDOWN},
        {"source EndGetEvent", source->EndGetEvent(nullptr, event.put()), MF_E_SHUTDOWN},
        {"source QueueEvent", source->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN},
        {"source CreatePresentationDescriptor",
         source->CreatePresentationDescriptor(reinterpret_cast<IMFPresentationDescriptor**>(object.put())),
         MF_E_SHUTDOWN},
        {"source Start", source->Start(descriptor.get(), nullptr, &position), MF_E_SHUTDOWN},
        {"source Stop", source->Stop(), MF_E_SHUTDOWN},
        {"source Shutdown", source->Shutdown(), MF_E_SHUTDOWN},
        {"source GetStreamAttributes",
         source->GetStreamAttributes(0, reinterpret_cast<IMFAttributes**>(object.put())), MF_E_SHUTDOWN},
        {"source SetDefaultAllocator", allocation->SetDefaultAllocator(0, allocator.get()), MF_E_SHUTDOWN},
        // These need no state.
        {"source GetCharacteristics", source->GetCharacteristics(&number), S_OK},
        {"source GetSourceAttributes",
         source->GetSourceAttributes(reinterpret_cast<IMFAttributes**>(object.put())), S_OK},
        {"source Pause", source->Pause(), MF_E_INVALID_STATE_TRANSITION},
        {"source GetAllocatorUsage", allocation->GetAllocatorUsage(0, &number, &usage), S_OK},
    };
    for (const Call& call : calls) {
      EXPECT_EQ(call.answer, call.expected) << call.what;
    }
    activator->DetachObject();
  }
}

// The worker thread runs the component's code. Once the program has let go of the component
// (as COM does after DllCanUnloadNow), the component must stay loaded until the worker has
// ended, and must unload after that. Runs alone, in a process that loads the component only
// through LoadLibrary.
TEST(WorkerModule, KeepsTheComponentLoadedUntilTheWorkerHasEnded) {
  EXPECT_EQ(run_tests_alone(L"WorkerModuleAlone.*"), 0u);
}

TEST(WorkerModuleAlone, DISABLED_LetGoWhileTheWorkerRuns) {
  ASSERT_EQ(GetModuleHandleW(L"QVCamSource.dll"), nullptr) << "the component is already loaded";
  HMODULE module = LoadLibraryW(dll_path().c_str());
  ASSERT_NE(module, nullptr);
  using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
  auto get_class_object =
      reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  ASSERT_NE(get_class_object, nullptr);
  RunningSource run;
  {
    Com<IClassFactory> factory;
    ASSERT_HRESULT_SUCCEEDED(get_class_object(kSourceClsid, IID_IClassFactory, factory.put_void()));
    ASSERT_HRESULT_SUCCEEDED(factory->CreateInstance(nullptr, IID_IMFActivate, run.activator.put_void()));
    Com<IMFMediaSourceEx> source;
    ASSERT_HRESULT_SUCCEEDED(run.activator->ActivateObject(IID_IMFMediaSourceEx, source.put_void()));
    ASSERT_NO_FATAL_FAILURE(run.start(2, source.get()));
  }
  // No request yet: the worker has drawn nothing, so nothing of the run-time library holds the
  // component for its sake either.
  FreeLibrary(module);
  if (GetModuleHandleW(L"QVCamSource.dll") != module) {
    // The objects' code is gone: leave before anything calls it.
    fprintf(stderr, "the component was unloaded under its running worker\n");
    fflush(stderr);
    ExitProcess(2);
  }
  // Held again here for the objects' own calls; the worker still delivers.
  HMODULE again = LoadLibraryW(dll_path().c_str());
  ASSERT_EQ(again, module);
  Com<IMFSample> sample;
  ASSERT_NO_FATAL_FAILURE(run.request(sample.put()));
  sample.reset();
  ASSERT_NO_FATAL_FAILURE(run.stop_and_shut_down());
  run.stream.reset();
  run.descriptor.reset();
  run.source.reset();
  run.activator.reset();
  FreeLibrary(again);
  EXPECT_EQ(GetModuleHandleW(L"QVCamSource.dll"), nullptr) << "the worker kept the component loaded";
}

}  // namespace
}  // namespace qvcam::mf::test
