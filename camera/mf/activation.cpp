/*
 * Builds the COM objects a caller obtains through the exports. get_class_object hands out a
 * ClassFactory, whose CreateInstance makes an Activator. The Activator creates one MediaSource
 * while it initializes, and every ActivateObject returns an interface on that same source until
 * DetachObject drops it. Each object holds a LiveObject, so can_unload_now reports S_OK only when
 * the shared live count is zero. The Activator's source pointer is guarded by its lock.
 */
#include "camera/mf/activation.h"

#include <mftransform.h>

#include <new>

#include "camera/common/trace.h"
#include "camera/mf/media_source.h"

namespace qvcam::mf {

using camera::trace;
using camera::trace_failed;

// This is a function-local static, so the counter exists on first use, even for objects built
// during static initialization, and every LiveObject in the module shares it.
std::atomic<long>& live_objects() {
  static std::atomic<long> count{0};
  return count;
}

HRESULT Activator::Create(Activator** activator) {
  *activator = nullptr;
  auto* created = new (std::nothrow) Activator();
  if (created == nullptr) return E_OUTOFMEMORY;
  // On failure, Release drops the single starting reference, which RefCount begins at 1. That
  // deletes the half-built object along with its attributes.
  HRESULT hr = created->Initialize();
  if (FAILED(hr)) {
    created->Release();
    return hr;
  }
  *activator = created;
  return S_OK;
}

HRESULT Activator::Initialize() {
  QVCAM_CHECK(init_attributes());
  QVCAM_CHECK(attributes_->SetUINT32(kVirtualCameraProvideAssociatedCameraSources, 1));
  QVCAM_CHECK(attributes_->SetGUID(MFT_TRANSFORM_CLSID_Attribute, kClsidBrindlemossCam));
  QVCAM_CHECK(MediaSource::Create(attributes_, &source_));
  return S_OK;
}

Activator::~Activator() { release_and_clear(source_); }

STDMETHODIMP Activator::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid == IID_IUnknown || riid == IID_IMFAttributes || riid == IID_IMFActivate) {
    *object = static_cast<IMFActivate*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) Activator::Release() {
  ULONG count = refs_.release();
  if (count == 0) delete this;
  return count;
}

STDMETHODIMP Activator::ActivateObject(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  Locked hold(lock_);
  // After DetachObject the pointer is null, so later activations fail with MF_E_SHUTDOWN instead
  // of making a new source.
  if (source_ == nullptr) return MF_E_SHUTDOWN;
  return source_->QueryInterface(riid, object);
}

STDMETHODIMP Activator::DetachObject() {
  Locked hold(lock_);
  release_and_clear(source_);
  return S_OK;
}

STDMETHODIMP ClassFactory::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *object = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) ClassFactory::Release() {
  ULONG count = refs_.release();
  if (count == 0) delete this;
  return count;
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  Activator* activator = nullptr;
  HRESULT hr = Activator::Create(&activator);
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "activator->Initialize()");
    return hr;
  }
  hr = activator->QueryInterface(riid, object);
  // Drops the creation reference. If QueryInterface failed, the count reaches 0 and the activator
  // is deleted; otherwise the caller now holds the only reference.
  activator->Release();
  return hr;
}

HRESULT get_class_object(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != kClsidBrindlemossCam) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) ClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

HRESULT can_unload_now() { return live_objects().load() != 0 ? S_FALSE : S_OK; }

}  // namespace qvcam::mf
