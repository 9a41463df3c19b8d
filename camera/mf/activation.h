#pragma once
// The component's COM entry: the class factory hands out the activation object, which makes
// the one media source every activation returns. Any thread.
#include <unknwn.h>

#include "camera/mf/com_base.h"

namespace qvcam::mf {

class MediaSource;

class Activator final : public AttributesBase<IMFActivate> {
 public:
  static HRESULT Create(Activator** activator);

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.add(); }
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP ActivateObject(REFIID riid, void** object) override;
  STDMETHODIMP ShutdownObject() override { return S_OK; }
  STDMETHODIMP DetachObject() override;

 private:
  Activator() = default;
  ~Activator() override;
  HRESULT Initialize();

  LiveObject live_;
  RefCount refs_;
  ExclusiveLock lock_;
  MediaSource* source_ = nullptr;
};

class ClassFactory final : public IClassFactory {
 public:
  ClassFactory() = default;
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.add(); }
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  ~ClassFactory() = default;
  LiveObject live_;
  RefCount refs_;
};

// The exports' work, kept here so that tests can reach it without the DLL.
HRESULT get_class_object(REFCLSID clsid, REFIID riid, void** object);
HRESULT can_unload_now();
HRESULT register_server(HMODULE module);
HRESULT unregister_server();

}  // namespace qvcam::mf
