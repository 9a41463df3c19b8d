#pragma once
// COM server keys and the video-input category entry that let class apps list the camera.
#include <windows.h>

namespace qvcam::dshow {

// Registers (or removes) the class keys and the category entry. Caller's thread; needs
// administrator rights. Unregistration always ends with S_OK.
HRESULT RegisterFilter(bool do_register);

// Removes every video-input category entry that carries our class ID, whatever its name.
void PurgeStaleInstances();

// Full path of the module holding this code (the DLL, or a test program linking it statically).
bool ModulePath(wchar_t* path, DWORD capacity);

}  // namespace qvcam::dshow
