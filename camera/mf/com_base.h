/*
 * Supplies the parts that the media source's COM classes combine. Each object holds a LiveObject
 * for its lifetime and a RefCount that starts at one, and its own Release deletes it at zero. Its
 * ExclusiveLock is taken through the scoped Locked guard. The event_queue helpers let an owner
 * share one lock and one queue pointer, where a null pointer means shut down. AttributesBase
 * forwards every IMFAttributes call to a store that init_attributes must create first.
 */
#pragma once
// The small COM framework of the media source: the process-wide count of live objects that
// decides DllCanUnloadNow, a reference count, an exclusive lock, and the attribute-store base
// that forwards IMFAttributes to an inner store.
#include <mfapi.h>
#include <mferror.h>
#include <mfobjects.h>
#include <windows.h>

#include <atomic>

namespace qvcam::mf {

// Objects alive in this module (each object from construction to destruction, the stream
// worker while it runs).
std::atomic<long>& live_objects();

struct LiveObject {
  LiveObject() { live_objects().fetch_add(1); }
  ~LiveObject() { live_objects().fetch_sub(1); }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

class RefCount {
 public:
  // fetch_add returns the old value, so adding one yields the new count that AddRef reports.
  // release likewise returns the count after the decrement.
  ULONG add() { return static_cast<ULONG>(count_.fetch_add(1) + 1); }
  ULONG release() { return static_cast<ULONG>(count_.fetch_sub(1) - 1); }
  // A new reference only while the object is still alive (count above 0): weak-to-strong.
  bool try_add() {
    long current = count_.load();
    // On failure, compare_exchange_weak reloads current, so the loop retries with the latest
    // count. It stops once another thread has brought the count to zero.
    while (current > 0) {
      if (count_.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
  }

 private:
  // Starts at 1: the creator owns the first reference and gives it up with Release.
  std::atomic<long> count_{1};
};

class ExclusiveLock {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class Locked {
 public:
  explicit Locked(ExclusiveLock& lock) : lock_(lock) { lock_.lock(); }
  ~Locked() { lock_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  ExclusiveLock& lock_;
};

// IMFMediaEventGenerator forwarded to an event queue that `lock` guards; MF_E_SHUTDOWN once the
// owner has cleared `queue`. Shared by the source and its stream. Any thread.
namespace event_queue {

// queue is taken by reference to the owner's field, so the null check sees a shutdown made under
// the same lock.
inline HRESULT get(ExclusiveLock& lock, IMFMediaEventQueue* const& queue, DWORD flags, IMFMediaEvent** event) {
  if (event == nullptr) return E_POINTER;
  IMFMediaEventQueue* held = nullptr;
  {
    Locked hold(lock);
    if (queue == nullptr) return MF_E_SHUTDOWN;
    held = queue;
    // The extra reference keeps the queue alive if the owner shuts down and releases it while
    // GetEvent blocks outside the lock.
    held->AddRef();
  }
  // A blocking wait never holds the lock.
  HRESULT hr = held->GetEvent(flags, event);
  held->Release();
  return hr;
}

inline HRESULT begin_get(ExclusiveLock& lock, IMFMediaEventQueue* const& queue, IMFAsyncCallback* callback,
                         IUnknown* state) {
  Locked hold(lock);
  if (queue == nullptr) return MF_E_SHUTDOWN;
  // BeginGetEvent returns without waiting, so it can run under the lock.
  return queue->BeginGetEvent(callback, state);
}

inline HRESULT end_get(ExclusiveLock& lock, IMFMediaEventQueue* const& queue, IMFAsyncResult* result,
                       IMFMediaEvent** event) {
  if (event == nullptr) return E_POINTER;
  Locked hold(lock);
  if (queue == nullptr) return MF_E_SHUTDOWN;
  return queue->EndGetEvent(result, event);
}

inline HRESULT put(ExclusiveLock& lock, IMFMediaEventQueue* const& queue, MediaEventType type, REFGUID extended,
                   HRESULT status, const PROPVARIANT* value) {
  Locked hold(lock);
  if (queue == nullptr) return MF_E_SHUTDOWN;
  return queue->QueueEventParamVar(type, extended, status, value);
}

}  // namespace event_queue

template <typename T>
void release_and_clear(T*& p) {
  // Clearing the pointer turns a second call into a no-op, so several shutdown or detach paths can
  // call it on the same field.
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// IMFAttributes through an inner store made at construction; `Base` is IMFAttributes or an
// interface derived from it.
template <typename Base>
class AttributesBase : public Base {
 public:
  // This must succeed before any forwarded method is used, because every forwarder dereferences
  // attributes_ without a null check.
  HRESULT init_attributes() { return MFCreateAttributes(&attributes_, 0); }
  IMFAttributes* attributes() const { return attributes_; }

  // Each forwarder returns the inner store's HRESULT unchanged, so values set through this object
  // can be read back through attributes().
  STDMETHODIMP GetItem(REFGUID key, PROPVARIANT* value) override { return attributes_->GetItem(key, value); }
  STDMETHODIMP GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
    return attributes_->GetItemType(key, type);
  }
  STDMETHODIMP CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override {
    return attributes_->CompareItem(key, value, result);
  }
  STDMETHODIMP Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) override {
    return attributes_->Compare(theirs, type, result);
  }
  STDMETHODIMP GetUINT32(REFGUID key, UINT32* value) override { return attributes_->GetUINT32(key, value); }
  STDMETHODIMP GetUINT64(REFGUID key, UINT64* value) override { return attributes_->GetUINT64(key, value); }
  STDMETHODIMP GetDouble(REFGUID key, double* value) override { return attributes_->GetDouble(key, value); }
  STDMETHODIMP GetGUID(REFGUID key, GUID* value) override { return attributes_->GetGUID(key, value); }
  STDMETHODIMP GetStringLength(REFGUID key, UINT32* length) override {
    return attributes_->GetStringLength(key, length);
  }
  STDMETHODIMP GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) override {
    return attributes_->GetString(key, value, size, length);
  }
  STDMETHODIMP GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
    return attributes_->GetAllocatedString(key, value, length);
  }
  STDMETHODIMP GetBlobSize(REFGUID key, UINT32* size) override { return attributes_->GetBlobSize(key, size); }
  STDMETHODIMP GetBlob(REFGUID key, UINT8* buf, UINT32 size, UINT32* blob_size) override {
    return attributes_->GetBlob(key, buf, size, blob_size);
  }
  STDMETHODIMP GetAllocatedBlob(REFGUID key, UINT8** buf, UINT32* size) override {
    return attributes_->GetAllocatedBlob(key, buf, size);
  }
  STDMETHODIMP GetUnknown(REFGUID key, REFIID riid, void** object) override {
    return attributes_->GetUnknown(key, riid, object);
  }
  STDMETHODIMP SetItem(REFGUID key, REFPROPVARIANT value) override {
    return attributes_->SetItem(key, value);
  }
  STDMETHODIMP DeleteItem(REFGUID key) override { return attributes_->DeleteItem(key); }
  STDMETHODIMP DeleteAllItems() override { return attributes_->DeleteAllItems(); }
  STDMETHODIMP SetUINT32(REFGUID key, UINT32 value) override { return attributes_->SetUINT32(key, value); }
  STDMETHODIMP SetUINT64(REFGUID key, UINT64 value) override { return attributes_->SetUINT64(key, value); }
  STDMETHODIMP SetDouble(REFGUID key, double value) override { return attributes_->SetDouble(key, value); }
  STDMETHODIMP SetGUID(REFGUID key, REFGUID value) override { return attributes_->SetGUID(key, value); }
  STDMETHODIMP SetString(REFGUID key, LPCWSTR value) override { return attributes_->SetString(key, value); }
  STDMETHODIMP SetBlob(REFGUID key, const UINT8* buf, UINT32 size) override {
    return attributes_->SetBlob(key, buf, size);
  }
  STDMETHODIMP SetUnknown(REFGUID key, IUnknown* unknown) override {
    return attributes_->SetUnknown(key, unknown);
  }
  // These lock the inner store, not any ExclusiveLock of the owning object.
  STDMETHODIMP LockStore() override { return attributes_->LockStore(); }
  STDMETHODIMP UnlockStore() override { return attributes_->UnlockStore(); }
  STDMETHODIMP GetCount(UINT32* count) override { return attributes_->GetCount(count); }
  STDMETHODIMP GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override {
    return attributes_->GetItemByIndex(index, key, value);
  }
  STDMETHODIMP CopyAllItems(IMFAttributes* dest) override { return attributes_->CopyAllItems(dest); }

 protected:
  AttributesBase() = default;
  // Runs after the derived destructor, so the store stays usable until the derived object's own
  // members are gone.
  virtual ~AttributesBase() { release_and_clear(attributes_); }

  IMFAttributes* attributes_ = nullptr;
};

}  // namespace qvcam::mf
