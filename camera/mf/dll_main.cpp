// Exports of QVCamSource.dll.
#include <windows.h>

#include "camera/common/trace.h"
#include "camera/mf/activation.h"

namespace {
// Set at process attach so that DllRegisterServer can pass the module handle to register_server.
HMODULE g_module = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    // Nothing is done per thread, so thread attach and detach notifications are turned off.
    DisableThreadLibraryCalls(instance);
    qvcam::camera::trace_load();
  } else if (reason == DLL_PROCESS_DETACH) {
    qvcam::camera::trace_unload();
  }
  return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return qvcam::mf::get_class_object(clsid, riid, object);
}

// Returns S_OK only while no module object is alive.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return qvcam::mf::can_unload_now(); }

extern "C" HRESULT WINAPI DllRegisterServer() { return qvcam::mf::register_server(g_module); }

extern "C" HRESULT WINAPI DllUnregisterServer() { return qvcam::mf::unregister_server(); }
