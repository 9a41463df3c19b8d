/*
 * Provides a small DirectShow base. CUnknown supplies reference counting and aggregation, CSource
 * is a filter that owns CSourceStream output pins, and each pin negotiates a media type and an
 * allocator with a downstream input pin. On Active, a pin runs a picture thread that fills and
 * delivers samples until Inactive. Pins forward their reference counts to the filter, so the
 * filter's lifetime covers its pins. A module-wide count, raised by each CUnknown, enumerator and
 * running picture thread, reports live objects. State changes, Connect and Disconnect all take the
 * filter's state lock, which Run re-enters through Pause.
 */
#include "camera/dshow/base.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qvcam {

std::atomic<long>& module_object_count() {
  // A function-local static is initialized on first use, whatever the order in which other statics
  // are constructed.
  static std::atomic<long> count{0};
  return count;
}

// ---- CUnknown ----

CUnknown::CUnknown(IUnknown* outer)
    : owner_(outer != nullptr ? outer
                              : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))) {
  ++module_object_count();
}

CUnknown::~CUnknown() { --module_object_count(); }

// Only IUnknown is answered here. Derived classes check their own IIDs first and then fall back to
// this method.
HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown) {
    // The non-delegating table has IUnknown's layout; aggregators hold us through it.
    *out = static_cast<INonDelegatingUnknown*>(this);
    NonDelegatingAddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() { return ++refs_; }

// It returns the local copy, because the member is gone after the delete.
ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
  const ULONG left = --refs_;
  if (left == 0) {
    // Guard against a re-entrant release during destruction.
    refs_ = 1;
    delete this;
  }
  return left;
}

// ---- media types ----

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat != nullptr) CoTaskMemFree(mt.pbFormat);
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

// The struct copy first duplicates every field. The format block is then replaced with a fresh
// CoTaskMem copy and pUnk gains a reference, so `dst` owns its own resources. Anything `dst` held
// before is overwritten without being freed, which is why Set clears it first.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
  *dst = *src;
  if (src->cbFormat != 0 && src->pbFormat != nullptr) {
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
    if (dst->pbFormat == nullptr) {
      // Clearing pUnk here means the failed copy holds neither a format block nor a reference.
      dst->cbFormat = 0;
      dst->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    dst->cbFormat = 0;
    dst->pbFormat = nullptr;
  }
  if (dst->pUnk != nullptr) dst->pUnk->AddRef();
  return S_OK;
}

CMediaType::CMediaType() : AM_MEDIA_TYPE{} {}

// The object starts zeroed, so the Clear inside Set has nothing to free.
CMediaType::CMediaType(const CMediaType& other) : AM_MEDIA_TYPE{} { Set(other); }

CMediaType& CMediaType::operator=(const CMediaType& other) {
  if (this != &other) Set(other);
  return *this;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& src) {
  if (&src == this) return S_OK;
  Clear();
  const HRESULT hr = CopyMediaType(this, &src);
  if (FAILED(hr)) Clear();
  return hr;
}

// This frees the previous format and pUnk. On allocation failure pbFormat is null and cbFormat
// stays 0, and on success the block is zero-filled.
BYTE* CMediaType::AllocFormat(ULONG bytes) {
  FreeMediaType(*this);
  pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
  if (pbFormat == nullptr) return nullptr;
  std::memset(pbFormat, 0, bytes);
  cbFormat = bytes;
  return pbFormat;
}

// Unlike FreeMediaType, Clear also resets the GUIDs and the remaining fields to zero.
void CMediaType::Clear() {
  FreeMediaType(*this);
  static_cast<AM_MEDIA_TYPE&>(*this) = AM_MEDIA_TYPE{};
}

namespace {

// ---- enumerators ----

// What an enumerator of the owner's pins or media types shares: it keeps the owner alive, counts
// towards the module's objects, and a clone starts where the original stands.
template <class Self, class Interface, const IID& Iid, class Owner>
class Enumerator : public Interface {
 public:
  // The enumerator holds the owner so the owner outlives it. The reference count starts at 0, and
  // each creator calls AddRef right after new.
  Enumerator(Owner* owner, ULONG pos) : owner_(owner), pos_(pos) {
    owner_->AddRef();
    ++module_object_count();
  }
  virtual ~Enumerator() {
    owner_->Release();
    --module_object_count();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == Iid) return GetInterface(static_cast<Interface*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Interface** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new (std::nothrow) Self(owner_, pos_);
    if (*out == nullptr) return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
  }

 protected:
  Owner* owner_;
  ULONG pos_;

 private:
  std::atomic<ULONG> refs_{0};
};

class PinEnum final : public Enumerator<PinEnum, IEnumPins, IID_IEnumPins, CSource> {
 public:
  using Enumerator::Enumerator;
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override {
    // COM allows a null `fetched` only when a single item is asked for.
    if (pins == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    // The pin count is read at every step. For example, asking for 3 from position 0 with 2 pins
    // fetches 2 and returns S_FALSE.
    while (n < count && pos_ < static_cast<ULONG>(owner_->GetPinCount())) {
      pins[n] = owner_->GetPin(static_cast<int>(pos_++));
      // This AddRef reaches the filter, because pins forward their counts to it.
      pins[n]->AddRef();
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    const ULONG total = static_cast<ULONG>(owner_->GetPinCount());
    // Skipping past the end clamps the position. For example, with 2 pins at position 1, Skip(2)
    // sets pos_ to 2 and returns S_FALSE.
    if (pos_ + count > total) {
      pos_ = total;
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
};

class MediaTypeEnum final
    : public Enumerator<MediaTypeEnum, IEnumMediaTypes, IID_IEnumMediaTypes, CSourceStream> {
 public:
  using Enumerator::Enumerator;
  // The owner's GetMediaType is asked by index until it stops returning S_OK. Each type handed out
  // is a CoTaskMem struct with its own format copy, which the caller frees with DeleteMediaType.
  // An allocation or copy failure ends the batch early.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
    if (types == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    while (n < count) {
      CMediaType mt;
      if (owner_->GetMediaType(static_cast<int>(pos_), &mt) != S_OK) break;
      auto* out = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
      if (out == nullptr || FAILED(CopyMediaType(out, &mt))) {
        CoTaskMemFree(out);
        break;
      }
      types[n++] = out;
      ++pos_;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // The position may move past the end, and then Next returns nothing. For example, with 2
    // types, Skip(3) from 0 sets pos_ to 3, finds no index 2, and returns S_FALSE. Skip(0) returns
    // S_OK.
    pos_ += count;
    CMediaType mt;
    return owner_->GetMediaType(static_cast<int>(pos_) - 1, &mt) == S_OK || count == 0 ? S_OK : S_FALSE;
  }
};

// A GUID_NULL field in `partial` acts as a wildcard.
bool Matches(const AM_MEDIA_TYPE& partial, const AM_MEDIA_TYPE& mt) {
  return (partial.majortype == GUID_NULL || partial.majortype == mt.majortype) &&
         (partial.subtype == GUID_NULL || partial.subtype == mt.subtype) &&
         (partial.formattype == GUID_NULL || partial.formattype == mt.formattype);
}

bool IsComplete(const AM_MEDIA_TYPE& mt) {
  return mt.majortype != GUID_NULL && mt.subtype != GUID_NULL && mt.formattype != GUID_NULL;
}

// The size includes the terminator, and the caller frees the copy with CoTaskMemFree.
HRESULT CopyString(const std::wstring& text, LPWSTR* out) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

}  // namespace

// ---- CSource ----

CSource::CSource(IUnknown* outer, const CLSID& clsid) : CUnknown(outer), clsid_(clsid) {}

CSource::~CSource() {
  // Pins are deleted here directly, because their reference counts belong to the filter.
  for (CSourceStream* pin : pins_) delete pin;
  if (clock_ != nullptr) clock_->Release();
}

HRESULT STDMETHODCALLTYPE CSource::NonDelegatingQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), out);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), out);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), out);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), out);
  return CUnknown::NonDelegatingQueryInterface(riid, out);
}

CSourceStream* CSource::GetPin(int n) const {
  return n >= 0 && n < GetPinCount() ? pins_[static_cast<size_t>(n)] : nullptr;
}

bool CSource::IsActive() const { return state_ != State_Stopped; }

HRESULT STDMETHODCALLTYPE CSource::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = clsid_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::Stop() {
  // Every pin is deactivated even after one fails, the first failure is reported, and the state
  // ends Stopped in either case.
  std::lock_guard lock(state_lock_);
  HRESULT result = S_OK;
  if (state_ != State_Stopped) {
    for (CSourceStream* pin : pins_) {
      const HRESULT hr = pin->Inactive();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
  }
  state_ = State_Stopped;
  return result;
}

HRESULT STDMETHODCALLTYPE CSource::Pause() {
  std::lock_guard lock(state_lock_);
  // Pins are activated only when leaving Stopped. If one fails, every pin is deactivated and the
  // state stays Stopped. From Running, Pause only changes the state.
  if (state_ == State_Stopped) {
    for (CSourceStream* pin : pins_) {
      const HRESULT hr = pin->Active();
      if (FAILED(hr)) {
        for (CSourceStream* p : pins_) p->Inactive();
        return hr;
      }
    }
  }
  state_ = State_Paused;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::Run(REFERENCE_TIME) {
  std::lock_guard lock(state_lock_);
  if (state_ == State_Stopped) {
    // Pause takes the same lock again while it is held here, so the lock must be recursive.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  state_ = State_Running;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::GetState(DWORD, FILTER_STATE* state) {
  if (state == nullptr) return E_POINTER;
  std::lock_guard lock(state_lock_);
  *state = state_;
  // A live source produces no data while paused.
  return state_ == State_Paused ? VFW_S_CANT_CUE : S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::SetSyncSource(IReferenceClock* clock) {
  std::lock_guard lock(state_lock_);
  // The new clock is referenced before the old one is released, so passing the current clock again
  // never drops its last reference.
  if (clock != nullptr) clock->AddRef();
  if (clock_ != nullptr) clock_->Release();
  clock_ = clock;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::GetSyncSource(IReferenceClock** clock) {
  if (clock == nullptr) return E_POINTER;
  std::lock_guard lock(state_lock_);
  *clock = clock_;
  if (clock_ != nullptr) clock_->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::EnumPins(IEnumPins** pins) {
  if (pins == nullptr) return E_POINTER;
  *pins = new (std::nothrow) PinEnum(this, 0);
  if (*pins == nullptr) return E_OUTOFMEMORY;
  (*pins)->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::FindPin(LPCWSTR id, IPin** pin) {
  if (id == nullptr || pin == nullptr) return E_POINTER;
  for (CSourceStream* p : pins_) {
    if (p->Name() == id) return GetInterface(static_cast<IPin*>(p), reinterpret_cast<void**>(pin));
  }
  *pin = nullptr;
  return VFW_E_NOT_FOUND;
}

// The name is truncated to MAX_FILTER_NAME-1 characters. The caller receives its own reference to
// the graph.
HRESULT STDMETHODCALLTYPE CSource::QueryFilterInfo(FILTER_INFO* info) {
  if (info == nullptr) return E_POINTER;
  std::lock_guard lock(state_lock_);
  const size_t n = std::min(name_.size(), static_cast<size_t>(MAX_FILTER_NAME - 1));
  std::memcpy(info->achName, name_.c_str(), n * sizeof(wchar_t));
  info->achName[n] = L'\0';
  info->pGraph = graph_;
  if (graph_ != nullptr) graph_->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  std::lock_guard lock(state_lock_);
  // The graph is stored without a reference of its own.
  graph_ = graph;
  name_ = name != nullptr ? name : L"";
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSource::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

HRESULT CSource::ReconnectPin(IPin* pin, const AM_MEDIA_TYPE* mt) {
  std::lock_guard lock(state_lock_);
  if (graph_ == nullptr) return VFW_E_NOT_IN_GRAPH;
  IFilterGraph2* graph2 = nullptr;
  // ReconnectEx is preferred because it carries the media type; plain Reconnect is the fallback.
  if (SUCCEEDED(graph_->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&graph2)))) {
    const HRESULT hr = graph2->ReconnectEx(pin, mt);
    graph2->Release();
    return hr;
  }
  return graph_->Reconnect(pin);
}

// ---- CSourceStream ----

CSourceStream::CSourceStream(CSource* filter, const wchar_t* name) : filter_(filter), name_(name) {}

CSourceStream::~CSourceStream() {
  // The thread is stopped before the connection is dropped, since the thread uses allocator_ and
  // peer_.
  Inactive();
  ReleaseConnection();
}

HRESULT STDMETHODCALLTYPE CSourceStream::QueryInterface(REFIID riid, void** out) {
  return NonDelegatingQueryInterface(riid, out);
}
// The pin's reference count is the filter's.
ULONG STDMETHODCALLTYPE CSourceStream::AddRef() { return filter_->AddRef(); }
ULONG STDMETHODCALLTYPE CSourceStream::Release() { return filter_->Release(); }

HRESULT CSourceStream::NonDelegatingQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), out);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), out);
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CSourceStream::SetMediaType(const CMediaType* mt) { return mt_.Set(*mt); }

// Each interface is released and its field nulled, so the method can run twice. The media type is
// cleared as well.
void CSourceStream::ReleaseConnection() {
  if (allocator_ != nullptr) allocator_->Release();
  if (input_ != nullptr) input_->Release();
  if (peer_ != nullptr) peer_->Release();
  allocator_ = nullptr;
  input_ = nullptr;
  peer_ = nullptr;
  mt_.Clear();
}

// A complete type is the only one tried. Otherwise the pin's own types are tried, then the
// receiver's, each filtered against the partial type when one is given.
HRESULT STDMETHODCALLTYPE CSourceStream::Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) {
  if (receiver == nullptr) return E_POINTER;
  std::lock_guard lock(filter_->StateLock());
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (!filter_->IsStopped()) return VFW_E_NOT_STOPPED;
  PIN_DIRECTION dir{};
  if (FAILED(receiver->QueryDirection(&dir)) || dir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;

  if (mt != nullptr && IsComplete(*mt)) {
    CMediaType wanted;
    if (FAILED(wanted.Set(*mt))) return E_OUTOFMEMORY;
    return AttemptConnection(receiver, wanted);
  }
  // Our own types first, in our order of preference, then the receiver's.
  IEnumMediaTypes* types = nullptr;
  if (SUCCEEDED(EnumMediaTypes(&types))) {
    const HRESULT hr = TryTypes(receiver, mt, types);
    types->Release();
    if (SUCCEEDED(hr)) return hr;
  }
  if (SUCCEEDED(receiver->EnumMediaTypes(&types))) {
    const HRESULT hr = TryTypes(receiver, mt, types);
    types->Release();
    if (SUCCEEDED(hr)) return hr;
  }
  return VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT CSourceStream::TryTypes(IPin* receiver, const AM_MEDIA_TYPE* partial, IEnumMediaTypes* types) {
  AM_MEDIA_TYPE* next = nullptr;
  ULONG fetched = 0;
  // Each fetched type is copied, then freed at once; a failed copy or a mismatch moves on to the
  // next type.
  while (types->Next(1, &next, &fetched) == S_OK && fetched == 1) {
    CMediaType candidate;
    const HRESULT copied = candidate.Set(*next);
    DeleteMediaType(next);
    if (FAILED(copied)) continue;
    if (partial != nullptr && !Matches(*partial, candidate)) continue;
    if (SUCCEEDED(AttemptConnection(receiver, candidate))) return S_OK;
  }
  return VFW_E_NO_ACCEPTABLE_TYPES;
}

// peer_ is set and referenced before ReceiveConnection, so ReleaseConnection can undo a refusal.
// Once the receiver has accepted, a failure to get its IMemInputPin or an allocator also calls
// Disconnect on the receiver.
HRESULT CSourceStream::AttemptConnection(IPin* receiver, const CMediaType& mt) {
  if (CheckMediaType(&mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = SetMediaType(&mt);
  if (FAILED(hr)) return hr;
  peer_ = receiver;
  peer_->AddRef();
  hr = receiver->ReceiveConnection(this, &mt);
  if (FAILED(hr)) {
    ReleaseConnection();
    return hr;
  }
  hr = receiver->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input_));
  if (SUCCEEDED(hr)) hr = DecideAllocator(input_, &allocator_);
  if (FAILED(hr)) {
    receiver->Disconnect();
    ReleaseConnection();
    return hr;
  }
  return S_OK;
}

HRESULT CSourceStream::InitAllocator(IMemAllocator* alloc, IMemInputPin* input) {
  ALLOCATOR_PROPERTIES request{};
  input->GetAllocatorRequirements(&request);  // optional for the receiver
  // DecideBufferSize always sees an alignment of at least 1. NotifyAllocator is told the buffers
  // are not read-only.
  if (request.cbAlign == 0) request.cbAlign = 1;
  HRESULT hr = DecideBufferSize(alloc, &request);
  if (SUCCEEDED(hr)) hr = input->NotifyAllocator(alloc, FALSE);
  return hr;
}

// The receiver's allocator is tried first, and the standard in-process memory allocator is the
// fallback. `out` receives one reference.
HRESULT CSourceStream::DecideAllocator(IMemInputPin* input, IMemAllocator** out) {
  IMemAllocator* alloc = nullptr;
  if (SUCCEEDED(input->GetAllocator(&alloc))) {
    if (SUCCEEDED(InitAllocator(alloc, input))) {
      *out = alloc;
      return S_OK;
    }
    alloc->Release();
    alloc = nullptr;
  }
  HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                reinterpret_cast<void**>(&alloc));
  if (FAILED(hr)) return hr;
  hr = InitAllocator(alloc, input);
  if (FAILED(hr)) {
    alloc->Release();
    return hr;
  }
  *out = alloc;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSourceStream::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
  // An output pin never accepts incoming connections.
  return E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE CSourceStream::Disconnect() {
  std::lock_guard lock(filter_->StateLock());
  if (!filter_->IsStopped()) return VFW_E_NOT_STOPPED;
  // S_FALSE tells the caller there was nothing to disconnect.
  if (!IsConnected()) return S_FALSE;
  ReleaseConnection();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSourceStream::ConnectedTo(IPin** pin) {
  if (pin == nullptr) return E_POINTER;
  std::lock_guard lock(filter_->StateLock());
  *pin = peer_;
  if (peer_ == nullptr) return VFW_E_NOT_CONNECTED;
  peer_->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSourceStream::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return E_POINTER;
  std::lock_guard lock(filter_->StateLock());
  if (!IsConnected()) {
    *mt = AM_MEDIA_TYPE{};
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &mt_);
}

HRESULT STDMETHODCALLTYPE CSourceStream::QueryPinInfo(PIN_INFO* info) {
  if (info == nullptr) return E_POINTER;
  info->pFilter = filter_;
  filter_->AddRef();
  info->dir = PINDIR_OUTPUT;
  const size_t n = std::min(name_.size(), static_cast<size_t>(MAX_PIN_NAME - 1));
  std::memcpy(info->achName, name_.c_str(), n * sizeof(wchar_t));
  info->achName[n] = L'\0';
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSourceStream::QueryDirection(PIN_DIRECTION* dir) {
  if (dir == nullptr) return E_POINTER;
  *dir = PINDIR_OUTPUT;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSourceStream::QueryId(LPWSTR* id) {
  if (id == nullptr) return E_POINTER;
  return CopyString(name_, id);
}

HRESULT STDMETHODCALLTYPE CSourceStream::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return E_POINTER;
  CMediaType copy;
  if (FAILED(copy.Set(*mt))) return E_OUTOFMEMORY;
  // CheckMediaType receives a private copy. Anything other than S_OK counts as refusal.
  return CheckMediaType(&copy) == S_OK ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CSourceStream::EnumMediaTypes(IEnumMediaTypes** types) {
  if (types == nullptr) return E_POINTER;
  *types = new (std::nothrow) MediaTypeEnum(this, 0);
  if (*types == nullptr) return E_OUTOFMEMORY;
  (*types)->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CSourceStream::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CSourceStream::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

HRESULT STDMETHODCALLTYPE CSourceStream::Notify(IBaseFilter*, Quality) { return S_OK; }

HRESULT STDMETHODCALLTYPE CSourceStream::SetSink(IQualityControl*) { return S_OK; }

// What the picture thread keeps apart from its pin. The pin may be destroyed on the picture
// thread itself (a downstream filter drops the last reference from inside Receive), or stopped
// there; the thread then finds `orphaned` set and runs out without touching the pin again.
struct CSourceStream::ThreadLink {
  bool orphaned = false;  // picture thread only
};

// What the picture thread is started with; it deletes this once it has taken its parts.
struct CSourceStream::ThreadStart {
  CSourceStream* pin;
  // This is shared with the pin's link_, so the orphaned flag outlives a pin destroyed during
  // Receive.
  std::shared_ptr<ThreadLink> link;
  IMemAllocator* allocator;
  IMemInputPin* input;
  HMODULE module;
};

// Active does nothing when unconnected or when a thread already runs. It takes a module reference,
// commits buffers, builds the start block, takes thread references and raises the count, then
// creates the thread. Each failure undoes the earlier steps in reverse.
HRESULT CSourceStream::Active() {
  if (!IsConnected() || allocator_ == nullptr) return S_OK;
  if (thread_ != nullptr) return S_OK;
  // The thread holds the module loaded for itself: a last release on another thread may let
  // COM unload the module while this thread still runs its last instructions. It lets go as it
  // exits, through FreeLibraryAndExitThread.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&CSourceStream::ThreadMain)), &module)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  const HRESULT hr = allocator_->Commit();
  if (FAILED(hr)) {
    FreeLibrary(module);
    return hr;
  }
  // This is reset before the thread exists, because the loop reads it at once.
  stop_ = false;
  ThreadStart* start = nullptr;
  try {
    link_ = std::make_shared<ThreadLink>();
    start = new ThreadStart{this, link_, allocator_, input_, module};
  } catch (...) {
    link_.reset();
    allocator_->Decommit();
    FreeLibrary(module);
    return E_OUTOFMEMORY;
  }
  // The thread holds its own references: it may outlive the pin's connection by a sample.
  allocator_->AddRef();
  input_->AddRef();
  ++module_object_count();  // DllCanUnloadNow waits for the thread too
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, &CSourceStream::ThreadMain, start, 0, &id);
  if (thread_ == nullptr) {
    const DWORD error = GetLastError();
    --module_object_count();
    input_->Release();
    allocator_->Release();
    delete start;
    link_.reset();
    allocator_->Decommit();
    FreeLibrary(module);
    return HRESULT_FROM_WIN32(error);
  }
  thread_id_ = id;
  return S_OK;
}

HRESULT CSourceStream::Inactive() {
  // This is set before the decommit, so a woken thread sees it before it can fetch another buffer.
  stop_ = true;
  // Decommitting wakes a thread that waits for a free buffer.
  if (allocator_ != nullptr) allocator_->Decommit();
  if (thread_ != nullptr) {
    // A thread waiting on its own handle would never return.
    if (GetCurrentThreadId() != thread_id_) {
      WaitForSingleObject(thread_, INFINITE);
    } else {
      // A thread cannot wait for itself: its stream ends here, and once Receive returns it
      // leaves without another look at this pin.
      link_->orphaned = true;
      OnThreadDestroy();
    }
    CloseHandle(thread_);
    thread_ = nullptr;
    thread_id_ = 0;
  }
  link_.reset();
  return S_OK;
}

// The lock is taken by polling with a 1 ms sleep and given up once stop_ is set. Stop holds the
// state lock while Inactive waits for this thread, and a blocking lock here would leave both
// waiting.
bool CSourceStream::LockStateOnPictureThread(std::unique_lock<std::recursive_mutex>& lock) const {
  while (!lock.try_lock()) {
    if (stop_) return false;
    Sleep(1);
  }
  return true;
}

DWORD WINAPI CSourceStream::ThreadMain(void* param) {
  auto* start = static_cast<ThreadStart*>(param);
  const HMODULE module = start->module;
  RunThread(start);
  // Once the count is down the module may be unloaded at any moment; the reference taken for
  // this thread keeps its code until the thread is gone.
  FreeLibraryAndExitThread(module, 0);
}

void CSourceStream::RunThread(ThreadStart* start) {
  // The unique_ptr frees the start block once its parts are taken.
  std::unique_ptr<ThreadStart> owned(start);
  owned->pin->ThreadLoop(std::move(owned->link), owned->allocator, owned->input);
}

// Runs on the picture thread; `this` may be destroyed during Receive or EndOfStream, so after
// those calls only `link`, `allocator` and `input` (referenced by this thread) are safe.
void CSourceStream::ThreadLoop(std::shared_ptr<ThreadLink> link, IMemAllocator* allocator,
                               IMemInputPin* input) {
  OnThreadCreate();
  while (!stop_) {
    IMediaSample* sample = nullptr;
    // After Decommit, GetBuffer fails, and that failure ends the loop.
    if (FAILED(allocator->GetBuffer(&sample, nullptr, nullptr, 0)) || sample == nullptr) break;
    const HRESULT filled = FillBuffer(sample);
    HRESULT delivered = S_FALSE;
    // delivered stays S_FALSE when the fill did not return S_OK or a stop arrived.
    if (filled == S_OK && !stop_) delivered = input->Receive(sample);
    sample->Release();
    if (link->orphaned) break;
    // Any fill result other than S_OK ends the stream, with EndOfStream sent to the peer.
    if (filled != S_OK) {
      if (peer_ != nullptr) peer_->EndOfStream();
      break;
    }
    // The receiver refused (S_FALSE) or failed: stop pushing until the graph stops us.
    if (delivered != S_OK) break;
  }
  if (!link->orphaned) OnThreadDestroy();
  // These are the thread's own references from Active, so the pin's connection state does not
  // affect them.
  input->Release();
  allocator->Release();
  --module_object_count();
}

}  // namespace qvcam
