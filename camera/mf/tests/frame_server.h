#pragma once
// The frame server's side of a camera use, shared by the tests: activation by class, the
// start sequence with its events, sample requests with tokens, stop and shutdown.
#include <atomic>

#include "camera/mf/mf_declarations.h"
#include "camera/mf/tests/harness.h"

namespace qvcam::mf::test {

inline constexpr CLSID kSourceClsid = {
    0x737ac46a, 0x47c1, 0x42f8, {0xb6, 0xba, 0xfa, 0x59, 0x3c, 0x8a, 0xdb, 0x59}};
inline constexpr DWORD kEventWaitMs = 5'000;

HRESULT activate_source(IMFActivate** activator, IMFMediaSourceEx** source);
// The stream of a source before any start, through its attributes.
void stream_of(IMFMediaSourceEx* source, IMFMediaStream** stream);

// Expects the next event of `generator` within kEventWaitMs to be `type`, with a good status.
void expect_event(IMFMediaEventGenerator* generator, MediaEventType type, IMFMediaEvent** out = nullptr);
// Expects no event at all within `wait_ms`.
void expect_no_event(IMFMediaEventGenerator* generator, DWORD wait_ms);

// An allocator the frame server could hand over, answering every initialisation with `init`
// and every sample request with `allocate`.
class StubAllocator final : public IMFVideoSampleAllocatorEx {
 public:
  StubAllocator(HRESULT init, HRESULT allocate) : init_(init), allocate_(allocate) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IMFVideoSampleAllocator ||
        riid == IID_IMFVideoSampleAllocatorEx) {
      *object = static_cast<IMFVideoSampleAllocatorEx*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const long n = --refs_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  STDMETHODIMP SetDirectXManager(IUnknown*) override { return S_OK; }
  STDMETHODIMP UninitializeSampleAllocator() override { return S_OK; }
  STDMETHODIMP InitializeSampleAllocator(DWORD, IMFMediaType*) override { return init_; }
  STDMETHODIMP AllocateSample(IMFSample**) override { return allocate_; }
  STDMETHODIMP InitializeSampleAllocatorEx(DWORD, DWORD, IMFAttributes*, IMFMediaType*) override {
    return init_;
  }

 private:
  const HRESULT init_;
  const HRESULT allocate_;
  std::atomic<long> refs_{1};
};

// A source driven to a running stream with one of its offered types.
class RunningSource {
 public:
  // Activates the registered class, or takes `source` when given.
  void start(DWORD type_index, IMFMediaSourceEx* source = nullptr);
  // Requests one sample with a fresh token and returns it, its token checked.
  void request(IMFSample** sample);
  void stop_and_shut_down();

  Com<IMFActivate> activator;
  Com<IMFMediaSourceEx> source;
  Com<IMFPresentationDescriptor> descriptor;
  Com<IMFMediaStream> stream;
  LONGLONG start_time = 0;
};

}  // namespace qvcam::mf::test
