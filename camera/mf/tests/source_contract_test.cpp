// What the frame server and the program rely on before any picture flows: registration,
// exports, the activator's and source's attributes, the offered types and the answers of the
// methods the source does not support.
#include <gtest/gtest.h>

#include <mftransform.h>

#include <string>
#include <vector>

#include "camera/mf/media_source.h"
#include "camera/mf/mf_declarations.h"
#include "camera/mf/tests/harness.h"

namespace qvcam::mf::test {
namespace {

// The source's class; the same value as kSourceClsid in frame_server.h.
constexpr CLSID kClsid = {0x737ac46a, 0x47c1, 0x42f8, {0xb6, 0xba, 0xfa, 0x59, 0x3c, 0x8a, 0xdb, 0x59}};
// The DirectShow filter's class: not served by this component.
constexpr CLSID kDShowClsid = {0xd625e444, 0x5c7a, 0x49c4, {0x8c, 0xc6, 0x03, 0x0b, 0x63, 0x5c, 0x83, 0x47}};
// kClsid in registry-key form, under the machine's class root.
constexpr const wchar_t* kClassKey = L"Software\\Classes\\CLSID\\{737AC46A-47C1-42F8-B6BA-FA593C8ADB59}";

std::wstring read_string(const wchar_t* subkey, const wchar_t* name) {
  // The size is passed in bytes. A value that cannot be read becomes "<missing>", so an absent
  // value shows in the failure message instead of looking like an empty string.
  wchar_t value[MAX_PATH * 2] = L"";
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey, name, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
      ERROR_SUCCESS) {
    return L"<missing>";
  }
  return value;
}

bool class_key_exists() {
  HKEY key = nullptr;
  // True only when the key opens for reading.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(Registration, WritesTheClassUnderLocalMachineAndRemovesIt) {
  // The global environment has already registered the class, so this registers again and checks
  // that the result still has the expected shape.
  ASSERT_HRESULT_SUCCEEDED(regsvr32(false));
  const std::wstring server_key = std::wstring(kClassKey) + L"\\InprocServer32";
  // A null value name reads the key's default value.
  EXPECT_EQ(read_string(kClassKey, nullptr), L"Brindlemoss Cam");
  EXPECT_EQ(read_string(server_key.c_str(), L"ThreadingModel"), L"Both");
  const std::wstring registered = read_string(server_key.c_str(), nullptr);
  // Only the path's length goes into the message, not the path itself.
  EXPECT_EQ(GetFileAttributesW(registered.c_str()) != INVALID_FILE_ATTRIBUTES, true)
      << "not a file: " << registered.size();
  EXPECT_NE(registered.find(L"QVCamSource.dll"), std::wstring::npos);

  // Unregistering twice succeeds both times and leaves no key.
  EXPECT_HRESULT_SUCCEEDED(regsvr32(true));
  EXPECT_FALSE(class_key_exists());
  EXPECT_HRESULT_SUCCEEDED(regsvr32(true));
  // Registered again at the end so that later tests still find the class.
  ASSERT_HRESULT_SUCCEEDED(regsvr32(false));
}

TEST(Exports, ServeOnlyTheSourceClassAndTrackLiveObjects) {
  // Loaded directly instead of through COM, so the exports can be called and DllCanUnloadNow
  // observed.
  HMODULE module = LoadLibraryW(dll_path().c_str());
  ASSERT_NE(module, nullptr);
  using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
  using CanUnloadNow = HRESULT(WINAPI*)();
  auto get_class_object =
      reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  auto can_unload_now =
      reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  ASSERT_NE(get_class_object, nullptr);
  ASSERT_NE(can_unload_now, nullptr);

  // A non-null sentinel shows that the failing call clears the out pointer.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object(kDShowClsid, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  // A null out pointer for the served class must give E_POINTER.
  EXPECT_EQ(get_class_object(kClsid, IID_IClassFactory, nullptr), E_POINTER);

  // No object is alive yet, so the module reports it can unload; holding the factory turns that
  // into S_FALSE.
  EXPECT_EQ(can_unload_now(), S_OK);
  {
    Com<IClassFactory> factory;
    ASSERT_HRESULT_SUCCEEDED(get_class_object(kClsid, IID_IClassFactory, factory.put_void()));
    EXPECT_EQ(can_unload_now(), S_FALSE);
    Com<IUnknown> outer;
    // Any live COM object can act as a non-null outer unknown; the factory must refuse aggregation
    // before creating anything.
    ASSERT_HRESULT_SUCCEEDED(MFCreateAttributes(reinterpret_cast<IMFAttributes**>(outer.put()), 0));
    Com<IMFActivate> aggregated;
    EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IMFActivate, aggregated.put_void()),
              CLASS_E_NOAGGREGATION);
    Com<IMFActivate> activator;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateInstance(nullptr, IID_IMFActivate, activator.put_void()));
    Com<IMFMediaSource> source;
    ASSERT_HRESULT_SUCCEEDED(activator->ActivateObject(IID_IMFMediaSource, source.put_void()));
    // A source that was never shut down holds its stream and the stream holds it; shutting
    // down breaks that cycle so that everything goes.
    ASSERT_HRESULT_SUCCEEDED(source->Shutdown());
    activator->DetachObject();
  }
  // Every object made in the block is released when it ends, so the count of live objects is back
  // to zero.
  EXPECT_EQ(can_unload_now(), S_OK);
  FreeLibrary(module);
}

std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  // Strings are read from the string table whose block name is written into the path.
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  // A query that fails or gives no value becomes "<missing>".
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) ||
      value == nullptr) {
    return L"<missing>";
  }
  return value;
}

TEST(Exports, CarryTheComponentsVersion) {
  const std::wstring path = dll_path();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // "\\" asks for the fixed-size part of the version resource.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  // The description and product name must be exactly these strings, and both file-name fields must
  // name the component's DLL.
  EXPECT_EQ(version_string(info, L"FileDescription"), L"Brindlemoss Cam virtual camera source");
  EXPECT_EQ(version_string(info, L"ProductName"), L"Brindlemoss Cam");
  EXPECT_EQ(version_string(info, L"InternalName"), L"QVCamSource.dll");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"QVCamSource.dll");
}

class Activated : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own activator and source, created through COM from the registration.
    ASSERT_HRESULT_SUCCEEDED(
        CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFActivate, activator_.put_void()));
    ASSERT_HRESULT_SUCCEEDED(activator_->ActivateObject(IID_IMFMediaSourceEx, source_.put_void()));
  }
  void TearDown() override {
    // Shutdown and DetachObject run even when a test stopped partway, and the ifs cover a SetUp
    // that failed before assigning.
    if (source_) source_->Shutdown();
    if (activator_) activator_->DetachObject();
  }

  Com<IMFActivate> activator_;
  Com<IMFMediaSourceEx> source_;
};

TEST_F(Activated, CarriesTheVirtualCameraAttributesAndAlwaysTheSameSource) {
  // The first pass checks the activator's own attributes. The null entry marks the second pass,
  // which fetches the source's attributes, so both stores must carry the same two values.
  for (IMFAttributes* attributes :
       {static_cast<IMFAttributes*>(activator_.get()), static_cast<IMFAttributes*>(nullptr)}) {
    Com<IMFAttributes> source_attributes;
    if (attributes == nullptr) {
      ASSERT_HRESULT_SUCCEEDED(source_->GetSourceAttributes(source_attributes.put()));
      attributes = source_attributes.get();
    }
    UINT32 provide = 0;
    EXPECT_HRESULT_SUCCEEDED(attributes->GetUINT32(kVirtualCameraProvideAssociatedCameraSources, &provide));
    EXPECT_EQ(provide, 1u);
    GUID clsid = GUID_NULL;
    EXPECT_HRESULT_SUCCEEDED(attributes->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid));
    EXPECT_TRUE(clsid == kClsid);
  }
  Com<IUnknown> first, second;
  ASSERT_HRESULT_SUCCEEDED(source_->QueryInterface(IID_IUnknown, first.put_void()));
  // A second ActivateObject must give back the same source, compared by IUnknown identity.
  ASSERT_HRESULT_SUCCEEDED(activator_->ActivateObject(IID_IUnknown, second.put_void()));
  EXPECT_EQ(first.get(), second.get());

  // Once detached, the activator creates nothing more: it answers MF_E_SHUTDOWN and clears the out
  // pointer.
  ASSERT_HRESULT_SUCCEEDED(activator_->DetachObject());
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(activator_->ActivateObject(IID_IMFMediaSource, &object), MF_E_SHUTDOWN);
  EXPECT_EQ(object, nullptr);
}

TEST_F(Activated, OffersFourTypesOnOneSelectedStream) {
  DWORD characteristics = 0;
  ASSERT_HRESULT_SUCCEEDED(source_->GetCharacteristics(&characteristics));
  // The characteristics must be exactly the live flag, with nothing else set.
  EXPECT_EQ(characteristics, static_cast<DWORD>(MFMEDIASOURCE_IS_LIVE));

  Com<IMFPresentationDescriptor> descriptor;
  ASSERT_HRESULT_SUCCEEDED(source_->CreatePresentationDescriptor(descriptor.put()));
  DWORD count = 0;
  ASSERT_HRESULT_SUCCEEDED(descriptor->GetStreamDescriptorCount(&count));
  ASSERT_EQ(count, 1u);
  BOOL selected = FALSE;
  Com<IMFStreamDescriptor> stream;
  ASSERT_HRESULT_SUCCEEDED(descriptor->GetStreamDescriptorByIndex(0, &selected, stream.put()));
  EXPECT_TRUE(selected);
  // 99 is not a valid answer, so a call that leaves the value untouched fails the check.
  DWORD id = 99;
  ASSERT_HRESULT_SUCCEEDED(stream->GetStreamIdentifier(&id));
  EXPECT_EQ(id, 0u);
  Com<IMFMediaTypeHandler> handler;
  ASSERT_HRESULT_SUCCEEDED(stream->GetMediaTypeHandler(handler.put()));
  DWORD types = 0;
  ASSERT_HRESULT_SUCCEEDED(handler->GetMediaTypeCount(&types));
  ASSERT_EQ(types, 4u);

  struct Expected {
    GUID subtype;
    UINT32 width, height, stride, sample_size;
  };
  // Sizes come from width and height: NV12 uses width*height*3/2 bytes (1280x720 gives 1,382,400)
  // with the width as stride, and RGB32 uses 4 bytes per pixel (stride 5120, 3,686,400 bytes).
  const Expected expected[4] = {{MFVideoFormat_NV12, 1280, 720, 1280, 1'382'400},
                                {MFVideoFormat_RGB32, 1280, 720, 5120, 3'686'400},
                                {MFVideoFormat_NV12, 640, 480, 640, 460'800},
                                {MFVideoFormat_RGB32, 640, 480, 2560, 1'228'800}};
  for (DWORD i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i];
    Com<IMFMediaType> type;
    ASSERT_HRESULT_SUCCEEDED(handler->GetMediaTypeByIndex(i, type.put()));
    GUID major = GUID_NULL, subtype = GUID_NULL;
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_TRUE(major == MFMediaType_Video);
    EXPECT_TRUE(subtype == e.subtype);
    UINT32 a = 0, b = 0;
    EXPECT_HRESULT_SUCCEEDED(MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &a, &b));
    EXPECT_EQ(a, e.width);
    EXPECT_EQ(b, e.height);
    EXPECT_HRESULT_SUCCEEDED(MFGetAttributeRatio(type.get(), MF_MT_FRAME_RATE, &a, &b));
    EXPECT_EQ(a, 30u);
    EXPECT_EQ(b, 1u);
    EXPECT_HRESULT_SUCCEEDED(MFGetAttributeRatio(type.get(), MF_MT_PIXEL_ASPECT_RATIO, &a, &b));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_INTERLACE_MODE, 0),
              static_cast<UINT32>(MFVideoInterlace_Progressive));
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_ALL_SAMPLES_INDEPENDENT, 0), 1u);
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_DEFAULT_STRIDE, 0), e.stride);
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_SAMPLE_SIZE, 0), e.sample_size);
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_FIXED_SIZE_SAMPLES, 0), 1u);
    // The bit rate is one frame's bits times 30 frames a second. For example, 3,686,400*8*30 =
    // 884,736,000, which still fits in UINT32.
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_AVG_BITRATE, 0), e.sample_size * 8 * 30);
    const bool nv12 = e.subtype == MFVideoFormat_NV12;
    // The default 0 is returned when the attribute is missing, so RGB32 types must carry neither
    // the YUV matrix nor the nominal range.
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_YUV_MATRIX, 0),
              nv12 ? UINT32{MFVideoTransferMatrix_BT601} : 0u);
    EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_VIDEO_NOMINAL_RANGE, 0),
              nv12 ? UINT32{MFNominalRange_16_235} : 0u);
  }
  Com<IMFMediaType> current;
  ASSERT_HRESULT_SUCCEEDED(handler->GetCurrentMediaType(current.put()));
  // Before any selection, the current type has the first offered type's sample size, 1280x720
  // NV12.
  EXPECT_TRUE(MFGetAttributeUINT32(current.get(), MF_MT_SAMPLE_SIZE, 0) == 1'382'400u);

  Com<IMFAttributes> attributes;
  ASSERT_HRESULT_SUCCEEDED(source_->GetStreamAttributes(0, attributes.put()));
  GUID category = GUID_NULL;
  EXPECT_HRESULT_SUCCEEDED(attributes->GetGUID(kDeviceStreamStreamCategory, &category));
  EXPECT_TRUE(category == kPinNameVideoCapture);
  // The default of 99 makes a missing stream id fail the check, while a present 0 passes.
  EXPECT_EQ(MFGetAttributeUINT32(attributes.get(), kDeviceStreamStreamId, 99), 0u);
  EXPECT_EQ(MFGetAttributeUINT32(attributes.get(), kDeviceStreamFrameServerShared, 0), 1u);
  EXPECT_EQ(MFGetAttributeUINT32(attributes.get(), kDeviceStreamFrameSourceTypes, 0), kFrameSourceTypesColor);
  Com<IMFAttributes> none;
  // The source has one stream, so index 1 is rejected.
  EXPECT_EQ(source_->GetStreamAttributes(1, none.put()), E_INVALIDARG);
}

TEST_F(Activated, AnswersTheUnsupportedCallsAsTheFrameServerExpects) {
  const HRESULT set_not_found = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
  // This pins the exact HRESULT that the KS calls below must return.
  ASSERT_EQ(set_not_found, static_cast<HRESULT>(0x80070492));
  // Pause is refused as a state change, while a null D3D manager is accepted.
  EXPECT_EQ(source_->Pause(), MF_E_INVALID_STATE_TRANSITION);
  EXPECT_HRESULT_SUCCEEDED(source_->SetD3DManager(nullptr));

  Com<IMFGetService> service;
  ASSERT_HRESULT_SUCCEEDED(source_->QueryInterface(IID_IMFGetService, service.put_void()));
  void* object = reinterpret_cast<void*>(1);
  // No service is offered; the sentinel shows the out pointer is cleared.
  EXPECT_EQ(service->GetService(GUID_NULL, IID_IUnknown, &object), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(object, nullptr);

  Com<IKsControlInterface> ks;
  ASSERT_HRESULT_SUCCEEDED(source_->QueryInterface(kIidKsControl, ks.put_void()));
  ULONG returned = 0;
  // With null buffers and zero lengths, property, method and event calls all give the same
  // not-found answer.
  EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &returned), set_not_found);
  EXPECT_EQ(ks->KsMethod(nullptr, 0, nullptr, 0, &returned), set_not_found);
  EXPECT_EQ(ks->KsEvent(nullptr, 0, nullptr, 0, &returned), set_not_found);

  Com<ISampleAllocatorControl> allocation;
  ASSERT_HRESULT_SUCCEEDED(source_->QueryInterface(kIidSampleAllocatorControl, allocation.put_void()));
  DWORD input = 99;
  SampleAllocatorUsage usage = kDoesNotAllocate;
  // Stream 0 takes its input from stream 0 and uses the allocator it is given, and both values are
  // overwritten from their sentinels.
  EXPECT_HRESULT_SUCCEEDED(allocation->GetAllocatorUsage(0, &input, &usage));
  EXPECT_EQ(input, 0u);
  EXPECT_EQ(usage, kUsesProvidedAllocator);
  EXPECT_EQ(allocation->GetAllocatorUsage(1, &input, &usage), E_INVALIDARG);
  // The stream index is checked before the allocator pointer: stream 1 gives E_INVALIDARG even
  // with a null allocator, and only stream 0 reaches the E_POINTER check.
  EXPECT_EQ(allocation->SetDefaultAllocator(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(allocation->SetDefaultAllocator(0, nullptr), E_POINTER);

  // Start's argument checks come before any state change.
  Com<IMFPresentationDescriptor> descriptor;
  ASSERT_HRESULT_SUCCEEDED(source_->CreatePresentationDescriptor(descriptor.put()));
  PROPVARIANT position;
  PropVariantInit(&position);
  const GUID time_format = MFMediaType_Video;  // any format but GUID_NULL
  // Only a null time format is accepted; any other GUID gives E_INVALIDARG.
  EXPECT_EQ(source_->Start(descriptor.get(), &time_format, &position), E_INVALIDARG);
  EXPECT_EQ(source_->Start(nullptr, nullptr, &position), E_POINTER);
  EXPECT_EQ(source_->Start(descriptor.get(), nullptr, nullptr), E_POINTER);
  Com<IMFStreamDescriptor> one;
  BOOL selected = FALSE;
  ASSERT_HRESULT_SUCCEEDED(descriptor->GetStreamDescriptorByIndex(0, &selected, one.put()));
  // The same stream descriptor is used twice to build a presentation with two streams, which Start
  // must reject.
  IMFStreamDescriptor* two[2] = {one.get(), one.get()};
  Com<IMFPresentationDescriptor> double_descriptor;
  ASSERT_HRESULT_SUCCEEDED(MFCreatePresentationDescriptor(2, two, double_descriptor.put()));
  EXPECT_EQ(source_->Start(double_descriptor.get(), nullptr, &position), E_INVALIDARG);

  // After Shutdown every call checked below answers MF_E_SHUTDOWN; the fixture's TearDown calls
  // Shutdown once more.
  ASSERT_HRESULT_SUCCEEDED(source_->Shutdown());
  Com<IMFPresentationDescriptor> after;
  EXPECT_EQ(source_->CreatePresentationDescriptor(after.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Start(descriptor.get(), nullptr, &position), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
}

// The sensor-profile factories come from the system's own module, never from a file of that
// name that happens to lie in a folder searched before the system folder.
TEST(SensorProfiles, ComeOnlyFromTheSystemFolder) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring folder = std::wstring(temp) + L"qvcam-planted";
  const std::wstring planted = folder + L"\\mfsensorgroup.dll";
  CreateDirectoryW(folder.c_str(), nullptr);
  // A copy of the component's own DLL is placed under the system module's name, in a folder that
  // SetDllDirectoryW puts ahead of the system folder in the search.
  ASSERT_TRUE(CopyFileW(dll_path().c_str(), planted.c_str(), FALSE));
  ASSERT_TRUE(SetDllDirectoryW(folder.c_str()));

  MediaSource* source = nullptr;
  // The source is created directly, with no COM, so any load of that module happens during this
  // call.
  const HRESULT made = MediaSource::Create(nullptr, &source);
  // The search path is restored right after Create, before any check can fail.
  SetDllDirectoryW(nullptr);
  HMODULE loaded = GetModuleHandleW(L"mfsensorgroup.dll");
  std::wstring loaded_from;
  if (loaded != nullptr) {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(loaded, path, MAX_PATH);
    loaded_from = path;
  }
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring system_folder = std::wstring(system) + L"\\";
  // The module counts as a system one only when its path starts with the system directory plus a
  // separator, compared without regard to case.
  const bool from_system = loaded_from.size() > system_folder.size() &&
                           CompareStringOrdinal(loaded_from.c_str(), static_cast<int>(system_folder.size()),
                                                system_folder.c_str(), -1, TRUE) == CSTR_EQUAL;
  // No load at all is also accepted.
  EXPECT_TRUE(loaded == nullptr || from_system) << "loaded the planted module";
  // A planted module that was loaded is freed, so the cleanup below can delete the file.
  if (loaded != nullptr && !from_system) FreeLibrary(loaded);
  EXPECT_HRESULT_SUCCEEDED(made);
  if (source != nullptr) {
    source->Shutdown();
    source->Release();
  }
  // The planted copy and its folder are removed whatever the result, so a later run starts clean.
  DeleteFileW(planted.c_str());
  RemoveDirectoryW(folder.c_str());
}

}  // namespace
}  // namespace qvcam::mf::test
