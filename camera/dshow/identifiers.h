#pragma once
// Names and class identifiers of the DirectShow camera, shared by the filter, its registration and
// the tests that look for it.
#include <windows.h>

namespace qvcam::dshow {

// {D625E444-5C7A-49C4-8CC6-030B635C8347}
inline constexpr CLSID kFilterClsid = {
    0xD625E444, 0x5C7A, 0x49C4, {0x8C, 0xC6, 0x03, 0x0B, 0x63, 0x5C, 0x83, 0x47}};
inline constexpr const wchar_t* kFilterClsidText = L"{D625E444-5C7A-49C4-8CC6-030B635C8347}";
// CLSID_VideoInputDeviceCategory as registry text.
inline constexpr const wchar_t* kVideoInputCategoryText = L"{860BB310-5D01-11D0-BD3B-00A0C911CE86}";

// Friendly name, COM class name and category instance name.
inline constexpr const wchar_t* kCameraName = L"Brindlemoss Cam";
inline constexpr const wchar_t* kPinName = L"Capture";

}  // namespace qvcam::dshow
