#pragma once
// The small set of DirectShow plumbing our source filter needs: reference counting with
// aggregation, media type ownership, a push source filter and its output pin with the picture
// thread and the allocator handshake. Written for this filter only; anything a capture source
// never does (input pins, seeking, property pages) is left out.
#include <dshow.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvcam {

// Objects and server locks alive in this module; DllCanUnloadNow answers from it.
std::atomic<long>& module_object_count();

// The unknown that does the real work when the object is aggregated.
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Reference count, controlling unknown and module count for one COM object.
class CUnknown : public INonDelegatingUnknown {
 public:
  explicit CUnknown(IUnknown* outer);
  virtual ~CUnknown();
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

  // The object every delegating IUnknown call goes to: the outer object, or ourselves.
  IUnknown* GetOwner() const { return owner_; }

 private:
  std::atomic<ULONG> refs_{0};
  IUnknown* owner_;
};

// Hands out an interface pointer with a reference, as QueryInterface must.
template <class I>
HRESULT GetInterface(I* itf, void** out) {
  itf->AddRef();
  *out = itf;
  return S_OK;
}

// The three IUnknown methods of an interface table, passed to the controlling unknown.
#define QVCAM_DELEGATING_UNKNOWN                                               \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { \
    return GetOwner()->QueryInterface(riid, out);                              \
  }                                                                            \
  ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }   \
  ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }

// Frees what a media type owns (format block, format object), leaving it empty.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a media type allocated with CoTaskMemAlloc, and the type itself.
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// Deep copy; E_OUTOFMEMORY when the format block cannot be allocated (dst is then empty).
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);

// An AM_MEDIA_TYPE that owns its format block.
class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  CMediaType(const CMediaType& other);
  CMediaType& operator=(const CMediaType& other);
  ~CMediaType();

  // Replaces this type by a deep copy of `src`.
  HRESULT Set(const AM_MEDIA_TYPE& src);
  // Allocates a zeroed format block of `bytes`; null on failure.
  BYTE* AllocFormat(ULONG bytes);
  void Clear();
  bool IsEmpty() const { return majortype == GUID_NULL; }
};

class CSourceStream;

// A push source: IBaseFilter with its state, clock and graph, owning its output pins.
class CSource : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  CSource(IUnknown* outer, const CLSID& clsid);
  ~CSource() override;

  QVCAM_DELEGATING_UNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** out) override;

  // IPersist
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
  // IMediaFilter
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT STDMETHODCALLTYPE GetState(DWORD timeout_ms, FILTER_STATE* state) override;
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;
  // IBaseFilter
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* info) override;
  // IAMovieSetup: this filter is registered by the module's own entry points, not through here.
  HRESULT STDMETHODCALLTYPE Register() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Unregister() override { return S_FALSE; }

  int GetPinCount() const { return static_cast<int>(pins_.size()); }
  CSourceStream* GetPin(int n) const;
  // Takes ownership; pins are deleted with the filter.
  void AddPin(CSourceStream* pin) { pins_.push_back(pin); }

  bool IsActive() const;
  bool IsStopped() const { return !IsActive(); }
  // Guards the filter state and connection changes; the pins take it too.
  std::recursive_mutex& StateLock() { return state_lock_; }
  // Asks the graph to reconnect `pin` with `mt` (or any type when null).
  HRESULT ReconnectPin(IPin* pin, const AM_MEDIA_TYPE* mt);

 private:
  std::recursive_mutex state_lock_;
  CLSID clsid_;
  FILTER_STATE state_ = State_Stopped;
  IReferenceClock* clock_ = nullptr;
  IFilterGraph* graph_ = nullptr;  // not referenced: the graph owns us
  std::wstring name_;
  std::vector<CSourceStream*> pins_;
};

// The output pin of a push source and its picture thread: connection, allocator handshake and a
// loop that fills and delivers samples while the filter is paused or running.
class CSourceStream : public IPin, public IQualityControl {
 public:
  CSourceStream(CSource* filter, const wchar_t* name);
  virtual ~CSourceStream();
  CSourceStream(const CSourceStream&) = delete;
  CSourceStream& operator=(const CSourceStream&) = delete;

  // Pins live and die with their filter: every reference is the filter's.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** out);

  // IPin
  HRESULT STDMETHODCALLTYPE Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // IQualityControl
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;
  HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

  // What a concrete pin supplies.
  virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
  virtual HRESULT GetMediaType(int position, CMediaType* mt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* mt);
  virtual HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) = 0;
  // Picture thread: fills one sample; S_OK delivers it, S_FALSE ends the stream.
  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  // Picture thread, at its start and at its end.
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }

  // Under the filter's state lock: the filter leaves (Active) or enters (Inactive) the stopped
  // state. Inactive waits for the picture thread to end; called on the picture thread itself
  // (the pin stopped or destroyed from inside Receive) it ends the stream there and lets the
  // thread run out. Also safe to call when nothing runs.
  HRESULT Active();
  HRESULT Inactive();

  bool IsConnected() const { return peer_ != nullptr; }
  // Host threads read it under the filter's state lock; it changes only under that lock.
  const CMediaType& ConnectedType() const { return mt_; }
  const std::wstring& Name() const { return name_; }

 protected:
  // Picture thread: takes the filter's state lock into `lock`, unless the stream is being
  // stopped (whoever stops it holds that lock while it waits for this thread); false then.
  bool LockStateOnPictureThread(std::unique_lock<std::recursive_mutex>& lock) const;

  CSource* filter_;

 private:
  struct ThreadLink;
  struct ThreadStart;

  HRESULT AttemptConnection(IPin* receiver, const CMediaType& mt);
  HRESULT TryTypes(IPin* receiver, const AM_MEDIA_TYPE* partial, IEnumMediaTypes* types);
  HRESULT DecideAllocator(IMemInputPin* input, IMemAllocator** out);
  HRESULT InitAllocator(IMemAllocator* alloc, IMemInputPin* input);
  void ReleaseConnection();
  static DWORD WINAPI ThreadMain(void* param);
  static void RunThread(ThreadStart* start);
  void ThreadLoop(std::shared_ptr<ThreadLink> link, IMemAllocator* allocator, IMemInputPin* input);

  std::wstring name_;
  CMediaType mt_;
  IPin* peer_ = nullptr;
  IMemInputPin* input_ = nullptr;
  IMemAllocator* allocator_ = nullptr;
  HANDLE thread_ = nullptr;  // the picture thread while it runs
  DWORD thread_id_ = 0;
  std::shared_ptr<ThreadLink> link_;  // shared with the running picture thread
  std::atomic<bool> stop_{false};
};

}  // namespace qvcam
