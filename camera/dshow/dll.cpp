// Entry points of the camera's COM in-process server.
#include <windows.h>

#include <atomic>
#include <new>

#include "camera/common/trace.h"
#include "camera/dshow/base.h"
#include "camera/dshow/filter.h"
#include "camera/dshow/identifiers.h"
#include "camera/dshow/registration.h"

namespace {

// One static factory builds Filter objects; DllGetClassObject hands it out only for the filter's
// class id.
class ClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return qvcam::GetInterface(this, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // A static object: the module's lock count keeps the server loaded, not these references.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  // The temporary reference brackets the query, so the object's count ends at what the query added
  // for the caller.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // An aggregating caller must ask for the inner IUnknown.
    if (outer != nullptr && riid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    qvcam::CUnknown* object = qvcam::Filter::CreateInstance(outer, &hr);
    // A null object returns the filter's failure code, or E_OUTOFMEMORY when that code does not
    // report a failure.
    if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, out);
    object->NonDelegatingRelease();
    return hr;
  }
  // Adjusts the module count that DllCanUnloadNow reads, so a locked server stays loaded with no
  // objects alive.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++qvcam::module_object_count();
    } else {
      --qvcam::module_object_count();
    }
    return S_OK;
  }
};

ClassFactory g_factory;

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  (void)module;
  if (reason == DLL_PROCESS_ATTACH) {
    qvcam::camera::trace_load();
  } else if (reason == DLL_PROCESS_DETACH) {
    qvcam::camera::trace_unload();
  }
  return TRUE;
}

// Only the filter's class id is served, and only IUnknown or IClassFactory can be asked of the
// factory.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid != qvcam::dshow::kFilterClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, out);
}

// The DLL may unload only when the shared module count is zero.
STDAPI DllCanUnloadNow() { return qvcam::module_object_count() == 0 ? S_OK : S_FALSE; }

// Registration and removal share one routine, differing only in its flag.
STDAPI DllRegisterServer() { return qvcam::dshow::RegisterFilter(true); }

STDAPI DllUnregisterServer() { return qvcam::dshow::RegisterFilter(false); }

}  // extern "C"
