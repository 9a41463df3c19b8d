#pragma once
// Media Foundation and kernel-streaming declarations that the mingw-w64 headers lack, written
// from Microsoft's public documentation. Calls that only newer Windows offers (the sensor-profile
// factories) are looked up at run time by the code that needs them.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <windows.h>

namespace qvcam::mf {

// Stream attributes the camera frame server reads.
inline constexpr GUID kDeviceStreamStreamCategory = {
    0x2939e7b8, 0xa62e, 0x4579, {0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba}};
inline constexpr GUID kDeviceStreamStreamId = {
    0x11bd5120, 0xd124, 0x446b, {0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9}};
inline constexpr GUID kDeviceStreamFrameServerShared = {
    0x1cb378e9, 0xb279, 0x41d4, {0xaf, 0x97, 0x34, 0xa2, 0x43, 0xe6, 0x83, 0x20}};
inline constexpr GUID kDeviceStreamFrameSourceTypes = {
    0x17145fd1, 0x1b2b, 0x423c, {0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88}};
inline constexpr UINT32 kFrameSourceTypesColor = 0x0001;

// PINNAME_VIDEO_CAPTURE.
inline constexpr GUID kPinNameVideoCapture = {
    0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};

// Virtual-camera and sensor-profile attributes.
inline constexpr GUID kVirtualCameraProvideAssociatedCameraSources = {
    0xf0273718, 0x4a4d, 0x4ac5, {0xa1, 0x5d, 0x30, 0x5e, 0xb5, 0xe9, 0x06, 0x67}};
inline constexpr GUID kDeviceMftSensorProfileCollection = {
    0x36ebdc44, 0xb12c, 0x441b, {0x89, 0xf4, 0x08, 0xb2, 0xf4, 0x1a, 0x9c, 0xfc}};
inline constexpr GUID kCameraProfileLegacy = {
    0xb4894d81, 0x62b7, 0x4eec, {0x87, 0x40, 0x80, 0x65, 0x8c, 0x4a, 0x9d, 0x3e}};

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10 1803 and later; older systems refuse it).
inline constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;

// IMFMediaStream2: a stream whose state the frame server sets directly.
inline constexpr IID kIidMediaStream2 = {
    0xc5bc37d6, 0x75c7, 0x46a1, {0xa1, 0x32, 0x81, 0xb5, 0xf7, 0x23, 0xc2, 0x0f}};
struct IMediaStream2 : public IMFMediaStream {
  virtual HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE* value) = 0;
};

// IMFSampleAllocatorControl: the frame server hands the source an allocator of its own.
enum SampleAllocatorUsage : int {
  kUsesProvidedAllocator = 0,
  kUsesCustomAllocator = 1,
  kDoesNotAllocate = 2,
};
inline constexpr IID kIidSampleAllocatorControl = {
    0xda62b958, 0x3a38, 0x4a97, {0xbd, 0x27, 0x14, 0x9c, 0x64, 0x0c, 0x07, 0x71}};
struct ISampleAllocatorControl : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD output_stream_id, IUnknown* allocator) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id,
                                                      SampleAllocatorUsage* usage) = 0;
};

// IKsControl: kernel-streaming property, method and event requests.
inline constexpr IID kIidKsControl = {
    0x28f54685, 0x06fd, 0x11d2, {0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
struct IKsControlInterface : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE KsProperty(void* property, ULONG property_length, void* data,
                                               ULONG data_length, ULONG* returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsMethod(void* method, ULONG method_length, void* data, ULONG data_length,
                                             ULONG* returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsEvent(void* event, ULONG event_length, void* data, ULONG data_length,
                                            ULONG* returned) = 0;
};

// Sensor profiles (mfsensorgroup.dll).
struct ISensorProfile : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProfileId(void* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddProfileFilter(UINT32 stream_id, LPCWSTR filter) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(UINT32 stream_id, IMFMediaType* type,
                                                         BOOL* supported) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddBlockedControl(LPCWSTR control) = 0;
};
struct ISensorProfileCollection : public IUnknown {
  virtual DWORD STDMETHODCALLTYPE GetProfileCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProfile(DWORD index, ISensorProfile** profile) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddProfile(ISensorProfile* profile) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindProfile(void* id, ISensorProfile** profile) = 0;
  virtual void STDMETHODCALLTYPE RemoveProfileByIndex(DWORD index) = 0;
  virtual void STDMETHODCALLTYPE RemoveProfile(void* id) = 0;
};
using CreateSensorProfileFn = HRESULT(WINAPI*)(REFGUID type, UINT32 index, LPCWSTR constraints,
                                               ISensorProfile** profile);
using CreateSensorProfileCollectionFn = HRESULT(WINAPI*)(ISensorProfileCollection** collection);

}  // namespace qvcam::mf
