// A class app's view of the camera: registered with regsvr32, found through the system device
// enumerator, built into a real capture graph (camera -> sample grabber -> null renderer) and
// run, then unregistered. Each suite brings the registration it needs, so the suites run in any
// order; QVCamDShow.dll and the test writer sit beside this program.
#include <dshow.h>
#include <qedit.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "camera/common/frame_channel_layout.h"
#include "camera/dshow/identifiers.h"
#include "camera/dshow/tests/test_picture.h"

namespace {

using qvcam::dshow::kCameraName;
using qvcam::dshow::kFilterClsid;
using qvcam::dshow::kFilterClsidText;
namespace testing_pic = qvcam::dshow::testing;

// The editing library's sample grabber and null renderer (qedit), not named by our headers.
constexpr CLSID kSampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr CLSID kNullRenderer = {
    0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  T** put() { return &p; }
  void** put_void() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

std::wstring Directory() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

std::wstring LogPath() {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + L"dshow-graph-tests.log";
}

// Set in a copy of this program that RunAlone starts.
constexpr const wchar_t* kChildVariable = L"QVCAM_DSHOW_TEST_CHILD";

// The camera reads QVCAM_LOG_FILE when it is loaded, which is after this runs. A child shares
// its parent's file.
const bool kLogFileSet = [] {
  if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) == 0) DeleteFileW(LogPath().c_str());
  return SetEnvironmentVariableW(L"QVCAM_LOG_FILE", LogPath().c_str()) != FALSE;
}();

// Runs a command line to its end (at most a minute); its exit code.
DWORD RunProgram(std::wstring command) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return GetLastError();
  }
  DWORD code = WAIT_TIMEOUT;
  if (WaitForSingleObject(pi.hProcess, 60'000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

// Runs regsvr32 on the camera beside this program, as its installer does; the exit code.
DWORD Regsvr32(bool unregister) {
  return RunProgram(std::wstring(L"regsvr32 /s ") + (unregister ? L"/u " : L"") + L"\"" + Directory() +
                    L"QVCamDShow.dll\"");
}

// Runs the (disabled) tests `filter` names in a copy of this program, where nothing has loaded
// the camera yet; its exit code.
DWORD RunAlone(const std::wstring& filter) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  SetEnvironmentVariableW(kChildVariable, L"1");
  const DWORD code = RunProgram(L"\"" + std::wstring(exe) +
                                L"\" --gtest_brief=1 --gtest_also_run_disabled_tests --gtest_filter=" + filter);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  return code;
}

struct CategoryEntry {
  std::wstring key;
  std::wstring clsid;
};

// Video-input category entries in the registry whose CLSID value is ours, ignoring case.
std::vector<CategoryEntry> OurCategoryEntries() {
  std::vector<CategoryEntry> found;
  const std::wstring path = std::wstring(L"CLSID\\") + qvcam::dshow::kVideoInputCategoryText + L"\\Instance";
  HKEY instances = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &instances) != ERROR_SUCCESS) return found;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(instances, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    wchar_t value[80] = L"";
    DWORD bytes = sizeof value;
    if (RegGetValueW(instances, name, L"CLSID", RRF_RT_REG_SZ, nullptr, value, &bytes) == ERROR_SUCCESS &&
        _wcsicmp(value, kFilterClsidText) == 0) {
      found.push_back({name, value});
    }
  }
  RegCloseKey(instances);
  return found;
}

bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name) {
  wchar_t value[MAX_PATH + 1] = L"";
  DWORD bytes = sizeof value - sizeof(wchar_t);
  if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
    return L"";
  return value;
}

// Friendly names of every video-input device the system enumerator lists, with the filter
// moniker of ours when it is there.
struct Listing {
  std::vector<std::wstring> names;
  Com<IMoniker> ours;
  int ours_count = 0;
};

void ListVideoInputs(Listing& out) {
  Com<ICreateDevEnum> devices;
  ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_ICreateDevEnum, devices.put_void()));
  Com<IEnumMoniker> monikers;
  const HRESULT hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0);
  ASSERT_HRESULT_SUCCEEDED(hr);
  if (hr != S_OK) return;  // S_FALSE: the category is empty
  IMoniker* moniker = nullptr;
  while (monikers->Next(1, &moniker, nullptr) == S_OK) {
    Com<IPropertyBag> bag;
    VARIANT name;
    VariantInit(&name);
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void())) &&
        SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR) {
      out.names.emplace_back(name.bstrVal);
      if (out.names.back() == kCameraName) {
        ++out.ours_count;
        if (!out.ours) {
          out.ours.p = moniker;
          moniker->AddRef();
        }
      }
    }
    VariantClear(&name);
    moniker->Release();
  }
}

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  void TearDown() override { CoUninitialize(); }
};

// ---- registered ----

class Registered : public ComTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Regsvr32(false), 0u); }
};

TEST_F(Registered, ClassKeysNameTheLoadedFileAndTheCategoryHoldsOneEntry) {
  const std::wstring cls = std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kFilterClsidText;
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, cls, nullptr), kCameraName);
  const std::wstring server = ReadString(HKEY_LOCAL_MACHINE, cls + L"\\InprocServer32", nullptr);
  EXPECT_NE(GetFileAttributesW(server.c_str()), INVALID_FILE_ATTRIBUTES) << Narrow(server);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, cls + L"\\InprocServer32", L"ThreadingModel"), L"Both");

  const auto entries = OurCategoryEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, kCameraName);
}

TEST_F(Registered, DeviceEnumeratorListsTheCameraOnceAndMakesItsCapturePin) {
  Listing listing;
  ListVideoInputs(listing);
  ASSERT_EQ(listing.ours_count, 1);

  Com<IBaseFilter> filter;
  ASSERT_HRESULT_SUCCEEDED(listing.ours->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void()));
  CLSID clsid{};
  ASSERT_HRESULT_SUCCEEDED(filter->GetClassID(&clsid));
  EXPECT_TRUE(IsEqualCLSID(clsid, kFilterClsid));

  Com<IPin> pin;
  ASSERT_HRESULT_SUCCEEDED(filter->FindPin(L"Capture", pin.put()));
  Com<IKsPropertySet> props;
  ASSERT_HRESULT_SUCCEEDED(pin->QueryInterface(IID_IKsPropertySet, props.put_void()));
  GUID category{};
  DWORD returned = 0;
  ASSERT_HRESULT_SUCCEEDED(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                                      sizeof category, &returned));
  EXPECT_TRUE(IsEqualGUID(category, PIN_CATEGORY_CAPTURE));
}

// ---- graph ----

class Grabber final : public ISampleGrabberCB {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *out = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE* data, long bytes) override {
    std::lock_guard lock(mutex_);
    last_.assign(data, data + bytes);
    ++count_;
    return S_OK;
  }
  // The newest sample and how many came.
  int Take(std::vector<uint8_t>& out) {
    std::lock_guard lock(mutex_);
    out = last_;
    return count_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> last_;
  int count_ = 0;
};

struct Format {
  int width, height;
};
constexpr Format kFormats[] = {{1280, 720}, {640, 480}, {1920, 1080}};

int Stride(int width) { return (3 * width + 3) & ~3; }

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// Pixel (x, y), counted from the top-left of the picture, of a bottom-up RGB24 sample.
Rgb PixelAt(const std::vector<uint8_t>& sample, const Format& f, int x, int y) {
  const uint8_t* p = sample.data() + static_cast<size_t>(Stride(f.width)) * (f.height - 1 - y) + 3 * x;
  return {p[2], p[1], p[0]};
}

// A graph the way a class app builds one around the camera.
class CameraGraph {
 public:
  // Picks the format with IAMStreamConfig on the pin before connecting, as class apps do. The
  // camera is the one the device enumerator makes, or `camera` when given.
  void Build(const Format& format, IBaseFilter* camera = nullptr) {
    ASSERT_NO_FATAL_FAILURE(AddFilters(camera));
    Com<IPin> out;
    ASSERT_HRESULT_SUCCEEDED(camera_->FindPin(L"Capture", out.put()));
    Com<IAMStreamConfig> config;
    ASSERT_HRESULT_SUCCEEDED(out->QueryInterface(IID_IAMStreamConfig, config.put_void()));
    ASSERT_NO_FATAL_FAILURE(ChooseFormat(config.p, format));

    Com<IPin> grab_in, grab_out, render_in;
    ASSERT_HRESULT_SUCCEEDED(grabber_filter_->FindPin(L"In", grab_in.put()));
    ASSERT_HRESULT_SUCCEEDED(grabber_filter_->FindPin(L"Out", grab_out.put()));
    ASSERT_HRESULT_SUCCEEDED(renderer_->FindPin(L"In", render_in.put()));
    ASSERT_HRESULT_SUCCEEDED(graph_->ConnectDirect(out.p, grab_in.p, nullptr));
    ASSERT_HRESULT_SUCCEEDED(graph_->ConnectDirect(grab_out.p, render_in.p, nullptr));
    ExpectConnectedAs(out.p, format);
  }

  // The capture graph builder's road: the pin found by its category, the format set through the
  // interface the builder finds, the stream rendered through the grabber.
  void BuildWithCaptureGraphBuilder(const Format& format) {
    ASSERT_NO_FATAL_FAILURE(AddFilters());
    Com<ICaptureGraphBuilder2> builder;
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_ICaptureGraphBuilder2, builder.put_void()));
    ASSERT_HRESULT_SUCCEEDED(builder->SetFiltergraph(graph_.p));
    Com<IPin> capture;
    ASSERT_HRESULT_SUCCEEDED(builder->FindPin(camera_.p, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE,
                                              &MEDIATYPE_Video, FALSE, 0, capture.put()));
    Com<IAMStreamConfig> config;
    ASSERT_HRESULT_SUCCEEDED(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera_.p,
                                                    IID_IAMStreamConfig, config.put_void()));
    ASSERT_NO_FATAL_FAILURE(ChooseFormat(config.p, format));
    ASSERT_HRESULT_SUCCEEDED(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera_.p,
                                                   grabber_filter_.p, renderer_.p));
    ExpectConnectedAs(capture.p, format);
  }

  // Chooses another format on the connected, stopped pin; the graph reconnects it.
  void ChangeFormat(const Format& format) {
    Com<IPin> out;
    ASSERT_HRESULT_SUCCEEDED(camera_->FindPin(L"Capture", out.put()));
    Com<IAMStreamConfig> config;
    ASSERT_HRESULT_SUCCEEDED(out->QueryInterface(IID_IAMStreamConfig, config.put_void()));
    ASSERT_NO_FATAL_FAILURE(ChooseFormat(config.p, format));
    AM_MEDIA_TYPE* current = nullptr;
    ASSERT_HRESULT_SUCCEEDED(config->GetFormat(&current));
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(current->pbFormat);
    EXPECT_EQ(vih->bmiHeader.biWidth, format.width);
    EXPECT_EQ(vih->bmiHeader.biHeight, format.height);
    CoTaskMemFree(current->pbFormat);
    CoTaskMemFree(current);
  }

  void Run() {
    // No reference clock: Wine 8's system clock can hang the graph's release when its advise
    // thread is waiting. The camera paces itself, so the renderer needs no schedule.
    Com<IMediaFilter> timing;
    ASSERT_HRESULT_SUCCEEDED(graph_->QueryInterface(IID_IMediaFilter, timing.put_void()));
    ASSERT_HRESULT_SUCCEEDED(timing->SetSyncSource(nullptr));
    ASSERT_HRESULT_SUCCEEDED(graph_->QueryInterface(IID_IMediaControl, control_.put_void()));
    ASSERT_HRESULT_SUCCEEDED(control_->Run());
  }

  // Waits (up to `seconds`) for a sample that `ok` accepts; returns the last sample seen.
  template <class Pred>
  bool WaitFor(int seconds, std::vector<uint8_t>& sample, Pred ok) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (GetTickCount64() < end) {
      if (callback_.Take(sample) > 0 && ok(sample)) return true;
      Sleep(20);
    }
    return false;
  }

  ~CameraGraph() {
    if (control_) control_->Stop();
  }

 private:
  // A fresh graph with the camera (made through the device enumerator), a sample grabber that
  // wants RGB24 and a null renderer.
  void AddFilters(IBaseFilter* camera = nullptr) {
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IGraphBuilder, graph_.put_void()));
    if (camera != nullptr) {
      camera_.p = camera;
      camera->AddRef();
    } else {
      Listing listing;
      ListVideoInputs(listing);
      ASSERT_TRUE(listing.ours) << "camera not listed";
      ASSERT_HRESULT_SUCCEEDED(
          listing.ours->BindToObject(nullptr, nullptr, IID_IBaseFilter, camera_.put_void()));
    }
    ASSERT_HRESULT_SUCCEEDED(graph_->AddFilter(camera_.p, kCameraName));

    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                              grabber_filter_.put_void()));
    ASSERT_HRESULT_SUCCEEDED(graph_->AddFilter(grabber_filter_.p, L"Grabber"));
    ASSERT_HRESULT_SUCCEEDED(grabber_filter_->QueryInterface(IID_ISampleGrabber, grabber_.put_void()));
    AM_MEDIA_TYPE want{};
    want.majortype = MEDIATYPE_Video;
    want.subtype = MEDIASUBTYPE_RGB24;
    ASSERT_HRESULT_SUCCEEDED(grabber_->SetMediaType(&want));
    ASSERT_HRESULT_SUCCEEDED(grabber_->SetCallback(&callback_, 1));

    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                              renderer_.put_void()));
    ASSERT_HRESULT_SUCCEEDED(graph_->AddFilter(renderer_.p, L"Renderer"));
  }

  // Walks the stream capabilities and sets the one of `format`.
  static void ChooseFormat(IAMStreamConfig* config, const Format& format) {
    int count = 0, size = 0;
    ASSERT_HRESULT_SUCCEEDED(config->GetNumberOfCapabilities(&count, &size));
    bool chosen = false;
    for (int i = 0; i < count; ++i) {
      AM_MEDIA_TYPE* mt = nullptr;
      VIDEO_STREAM_CONFIG_CAPS caps{};
      ASSERT_EQ(config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
      HRESULT hr = S_OK;
      if (!chosen && vih->bmiHeader.biWidth == format.width && vih->bmiHeader.biHeight == format.height) {
        hr = config->SetFormat(mt);
        chosen = true;
      }
      CoTaskMemFree(mt->pbFormat);
      CoTaskMemFree(mt);
      ASSERT_HRESULT_SUCCEEDED(hr);
    }
    ASSERT_TRUE(chosen) << "format not offered";
  }

  static void ExpectConnectedAs(IPin* out, const Format& format) {
    AM_MEDIA_TYPE connected{};
    ASSERT_HRESULT_SUCCEEDED(out->ConnectionMediaType(&connected));
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
    EXPECT_EQ(vih->bmiHeader.biWidth, format.width);
    EXPECT_EQ(vih->bmiHeader.biHeight, format.height);
    EXPECT_EQ(connected.lSampleSize, static_cast<ULONG>(Stride(format.width) * format.height));
    CoTaskMemFree(connected.pbFormat);
  }

  Grabber callback_;
  Com<IGraphBuilder> graph_;
  Com<IBaseFilter> camera_, grabber_filter_, renderer_;
  Com<ISampleGrabber> grabber_;
  Com<IMediaControl> control_;
};

// Output pixel where the centre of the visible part of block (row, col) lands, for the centre
// crop to the output's aspect.
void BlockCentre(const Format& f, int row, int col, int& x, int& y) {
  const int crop = f.width * 9 == f.height * 16 ? 1280 : f.width * 720 / f.height;
  const int left = (1280 - crop) / 2;
  const int from = std::max(col * testing_pic::kBlockWidth, left);
  const int to = std::min((col + 1) * testing_pic::kBlockWidth, left + crop);
  const int sx = (from + to) / 2;
  const int sy = row * testing_pic::kBlockHeight + testing_pic::kBlockHeight / 2;
  x = (sx - left) * f.width / crop;
  y = sy * f.height / 720;
}

std::string DescribeBlocks(const std::vector<uint8_t>& sample, const Format& f) {
  std::ostringstream os;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 4; ++col) {
      int x = 0, y = 0;
      BlockCentre(f, row, col, x, y);
      os << PixelAt(sample, f, x, y) << " ";
    }
  }
  return os.str();
}

bool ShowsTestPicture(const std::vector<uint8_t>& sample, const Format& f) {
  if (sample.size() != static_cast<size_t>(Stride(f.width) * f.height)) return false;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 4; ++col) {
      int x = 0, y = 0;
      BlockCentre(f, row, col, x, y);
      const auto& b = testing_pic::kBlocks[row][col];
      if (!(PixelAt(sample, f, x, y) == Rgb{b.r, b.g, b.b})) return false;
    }
  }
  return true;
}

struct ChannelView {
  HANDLE mapping = nullptr;
  uint8_t* view = nullptr;
  ChannelView() {
    mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, qvcam::channel::kLocalNameW);
    if (mapping != nullptr) {
      view =
          static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, qvcam::channel::kMappingBytes));
    }
  }
  ~ChannelView() {
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
  }
  template <class T>
  T At(size_t offset) const {
    T v{};
    std::memcpy(&v, view + offset, sizeof v);
    return v;
  }
};

// A log file's text from byte `from` on; empty when the file is missing.
std::string ReadLogFile(const std::wstring& path, LONGLONG from = 0) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  LARGE_INTEGER offset{};
  offset.QuadPart = from;
  if (!SetFilePointerEx(file, offset, nullptr, FILE_BEGIN)) {
    CloseHandle(file);
    return text;
  }
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  return text;
}

// A log file's size now, so that a test reads only the lines written after it; 0 when missing.
LONGLONG LogFileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Today's file of the component's own log in the program's log folder.
std::wstring DailyLogPath() {
  wchar_t local[MAX_PATH] = L"";
  GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t name[64];
  swprintf(name, 64, L"\\directshow-%04u-%02u-%02u.log", now.wYear, now.wMonth, now.wDay);
  return std::wstring(local) + L"\\BrindlemossCam\\logs" + name;
}

using Graph = Registered;

// Without the program the class app still gets whole pictures: the starting card.
TEST_F(Graph, WithoutPicturesEachFormatReceivesTheStartingCard) {
  // Both logs outlive this test (the daily one outlives the run): read only what it adds.
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0), 0u);
  const std::wstring daily_path = DailyLogPath();
  const LONGLONG log_start = LogFileSize(LogPath()), daily_start = LogFileSize(daily_path);
  for (const Format& f : kFormats) {
    SCOPED_TRACE(std::to_string(f.width) + "x" + std::to_string(f.height));
    CameraGraph graph;
    ASSERT_NO_FATAL_FAILURE(graph.Build(f));
    ASSERT_NO_FATAL_FAILURE(graph.Run());
    std::vector<uint8_t> sample;
    ASSERT_TRUE(graph.WaitFor(10, sample, [](const std::vector<uint8_t>&) { return true; })) << "no sample";
    ASSERT_EQ(sample.size(), static_cast<size_t>(Stride(f.width) * f.height));
    EXPECT_EQ(PixelAt(sample, f, 0, 0), (Rgb{31, 42, 68}));
    EXPECT_EQ(PixelAt(sample, f, f.width - 1, f.height - 1), (Rgb{31, 42, 68}));
    // The title is drawn in white somewhere in its band.
    int bright = 0;
    for (int y = f.height * 38 / 100; y < f.height * 55 / 100; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const Rgb c = PixelAt(sample, f, x, y);
        if (c.r > 200 && c.g > 200 && c.b > 200) ++bright;
      }
    }
    EXPECT_GT(bright, 0) << "no title text";
  }
  const std::string log = ReadLogFile(LogPath(), log_start);
  EXPECT_NE(log.find("camera opened by this app"), std::string::npos) << log;
  EXPECT_NE(log.find("picture stream started 640x480"), std::string::npos) << log;
  EXPECT_NE(log.find("(a card, 1920x1080)"), std::string::npos) << log;

  // The teacher's log bundle shows which class app used the camera, in the day's file.
  const std::string daily = ReadLogFile(daily_path, daily_start);
  EXPECT_NE(daily.find("  [dshow_graph_tests.exe "), std::string::npos) << daily;
  EXPECT_NE(daily.find("camera opened by this app\r\n"), std::string::npos) << daily;
}

// With the program publishing, every format shows its picture cropped, scaled and converted,
// upright, and the channel header reports what was delivered.
TEST_F(Graph, PublishedPicturesArriveInEachFormat) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring command = L"\"" + Directory() + L"dshow_test_writer.exe\" 120";
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << "cannot start the test writer";
  struct Ender {
    PROCESS_INFORMATION& pi;
    ~Ender() {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  } ender{pi};

  for (const Format& f : kFormats) {
    SCOPED_TRACE(std::to_string(f.width) + "x" + std::to_string(f.height));
    CameraGraph graph;
    ASSERT_NO_FATAL_FAILURE(graph.Build(f));
    ASSERT_NO_FATAL_FAILURE(graph.Run());
    std::vector<uint8_t> sample;
    const bool shown =
        graph.WaitFor(20, sample, [&](const std::vector<uint8_t>& s) { return ShowsTestPicture(s, f); });
    ASSERT_TRUE(shown) << "last sample: " << sample.size() << " bytes, blocks " << DescribeBlocks(sample, f);

    ChannelView channel;
    ASSERT_NE(channel.view, nullptr);
    EXPECT_EQ(channel.At<uint32_t>(qvcam::channel::offset::out_width), static_cast<uint32_t>(f.width));
    EXPECT_EQ(channel.At<uint32_t>(qvcam::channel::offset::out_height), static_cast<uint32_t>(f.height));
    EXPECT_EQ(channel.At<uint32_t>(qvcam::channel::offset::out_format), qvcam::channel::kOutRgb);
    EXPECT_GT(channel.At<int64_t>(qvcam::channel::offset::fresh), 0);
    EXPECT_NE(channel.At<int64_t>(qvcam::channel::offset::reader_heartbeat), 0);
  }
}

// Many class apps leave the wiring to the capture graph builder, which finds the capture pin by
// its category.
TEST_F(Graph, TheCaptureGraphBuilderFindsAndRendersTheCapturePin) {
  CameraGraph graph;
  ASSERT_NO_FATAL_FAILURE(graph.BuildWithCaptureGraphBuilder(kFormats[2]));
  ASSERT_NO_FATAL_FAILURE(graph.Run());
  std::vector<uint8_t> sample;
  EXPECT_TRUE(graph.WaitFor(
      10, sample,
      [](const std::vector<uint8_t>& s) { return s.size() == static_cast<size_t>(Stride(1920) * 1080); }))
      << "last sample " << sample.size() << " bytes";
}

// A class app that changes its mind after connecting gets the new size without rebuilding.
TEST_F(Graph, ChangingTheFormatOfAConnectedCameraReconnectsIt) {
  CameraGraph graph;
  ASSERT_NO_FATAL_FAILURE(graph.Build(kFormats[0]));
  ASSERT_NO_FATAL_FAILURE(graph.ChangeFormat(kFormats[1]));
  ASSERT_NO_FATAL_FAILURE(graph.Run());
  std::vector<uint8_t> sample;
  EXPECT_TRUE(graph.WaitFor(
      10, sample,
      [](const std::vector<uint8_t>& s) { return s.size() == static_cast<size_t>(Stride(640) * 480); }))
      << "last sample " << sample.size() << " bytes";
}

// ---- unregistered ----

class Unregistered : public ComTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Regsvr32(false), 0u);
    ASSERT_EQ(Regsvr32(true), 0u);
  }
};

TEST_F(Unregistered, NoKeyAndNoListingIsLeft) {
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kFilterClsidText));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kFilterClsidText));
  EXPECT_TRUE(OurCategoryEntries().empty());
  Listing listing;
  ListVideoInputs(listing);
  EXPECT_EQ(listing.ours_count, 0);
}

// The picture thread runs the camera's code. A class app that let go of the camera's module
// while the graph runs (as COM does once DllCanUnloadNow allows it, from any thread) must find
// it still loaded until the thread has ended, and unloaded after that. Runs alone, in a process
// that loads the camera only through LoadLibrary.
TEST(PictureThreadModule, KeepsTheCameraLoadedUntilThePictureThreadHasEnded) {
  EXPECT_EQ(RunAlone(L"PictureThreadModuleAlone.*"), 0u);
}

TEST(PictureThreadModuleAlone, DISABLED_LetGoWhileThePictureThreadRuns) {
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  const std::wstring dll = Directory() + L"QVCamDShow.dll";
  ASSERT_EQ(GetModuleHandleW(L"QVCamDShow.dll"), nullptr) << "the camera is already loaded";
  HMODULE module = LoadLibraryW(dll.c_str());
  ASSERT_NE(module, nullptr);
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  auto get =
      reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  ASSERT_NE(get, nullptr);
  HMODULE again = nullptr;
  {
    Com<IBaseFilter> camera;
    {
      Com<IClassFactory> factory;
      ASSERT_HRESULT_SUCCEEDED(get(kFilterClsid, IID_IClassFactory, factory.put_void()));
      ASSERT_HRESULT_SUCCEEDED(factory->CreateInstance(nullptr, IID_IBaseFilter, camera.put_void()));
    }
    CameraGraph graph;
    ASSERT_NO_FATAL_FAILURE(graph.Build(kFormats[0], camera.p));
    ASSERT_NO_FATAL_FAILURE(graph.Run());
    std::vector<uint8_t> sample;
    ASSERT_TRUE(graph.WaitFor(10, sample, [](const std::vector<uint8_t>&) { return true; })) << "no sample";
    FreeLibrary(module);
    if (GetModuleHandleW(L"QVCamDShow.dll") != module) {
      // The picture thread's code is gone: leave before anything runs it.
      fprintf(stderr, "the camera was unloaded under its running picture thread\n");
      fflush(stderr);
      ExitProcess(2);
    }
    // Held again for the objects' own calls; the thread still delivers.
    again = LoadLibraryW(dll.c_str());
    ASSERT_EQ(again, module);
    ASSERT_TRUE(graph.WaitFor(10, sample, [](const std::vector<uint8_t>&) { return true; })) << "no sample";
  }
  FreeLibrary(again);
  EXPECT_EQ(GetModuleHandleW(L"QVCamDShow.dll"), nullptr) << "the picture thread kept the camera loaded";
  CoUninitialize();
}

// Registration called directly, as regsvr32 does, starting from an unregistered camera.
class Registration : public ComTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Regsvr32(true), 0u); }
  void SetUp() override {
    ComTest::SetUp();
    module_ = LoadLibraryW((Directory() + L"QVCamDShow.dll").c_str());
    ASSERT_NE(module_, nullptr);
    reg_ =
        reinterpret_cast<ServerCall>(reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
    unreg_ =
        reinterpret_cast<ServerCall>(reinterpret_cast<void*>(GetProcAddress(module_, "DllUnregisterServer")));
    ASSERT_NE(reg_, nullptr);
    ASSERT_NE(unreg_, nullptr);
  }
  void TearDown() override {
    if (unreg_ != nullptr) unreg_();
    if (module_ != nullptr) FreeLibrary(module_);
    ComTest::TearDown();
  }
  // An entry an earlier build left under another name, its class ID in lower case.
  static void PlantStaleEntry() {
    const std::wstring path =
        std::wstring(L"CLSID\\") + qvcam::dshow::kVideoInputCategoryText + L"\\Instance\\Old Camera Build";
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    std::wstring lower = kFilterClsidText;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    RegSetValueExW(key, L"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(lower.c_str()),
                   static_cast<DWORD>((lower.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"Old"), 8);
    RegCloseKey(key);
  }

  using ServerCall = HRESULT(STDAPICALLTYPE*)();
  HMODULE module_ = nullptr;
  ServerCall reg_ = nullptr;
  ServerCall unreg_ = nullptr;
};

TEST_F(Registration, ClassFactoryServesOnlyTheCameraAndKeepsTheModuleWhileObjectsLive) {
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  auto get =
      reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
  auto can_unload =
      reinterpret_cast<ServerCall>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(can_unload, nullptr);

  Com<IClassFactory> other;
  EXPECT_EQ(get(CLSID_FilterGraph, IID_IClassFactory, other.put_void()), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(other.p, nullptr);

  Com<IClassFactory> factory;
  ASSERT_EQ(get(kFilterClsid, IID_IClassFactory, factory.put_void()), S_OK);
  EXPECT_EQ(can_unload(), S_OK);
  {
    Com<IBaseFilter> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
    EXPECT_EQ(can_unload(), S_FALSE);
    // An aggregating caller may only ask for the inner IUnknown.
    Com<IBaseFilter> aggregated;
    EXPECT_EQ(factory->CreateInstance(filter.p, IID_IBaseFilter, aggregated.put_void()), E_NOINTERFACE);
  }
  EXPECT_EQ(can_unload(), S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(Registration, UnregisteringWhatWasNeverRegisteredSucceeds) {
  EXPECT_EQ(unreg_(), S_OK);
  EXPECT_EQ(unreg_(), S_OK);
}

TEST_F(Registration, RegisteringTwiceOverAStaleEntryLeavesExactlyOne) {
  ASSERT_NO_FATAL_FAILURE(PlantStaleEntry());
  ASSERT_EQ(OurCategoryEntries().size(), 1u);
  ASSERT_EQ(reg_(), S_OK);
  ASSERT_EQ(reg_(), S_OK);
  const auto entries = OurCategoryEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, kCameraName);
  Listing listing;
  ListVideoInputs(listing);
  EXPECT_EQ(listing.ours_count, 1);
}

TEST_F(Registration, UnregisteringRemovesStaleEntriesAndTheClassKey) {
  ASSERT_EQ(reg_(), S_OK);
  ASSERT_NO_FATAL_FAILURE(PlantStaleEntry());
  ASSERT_EQ(OurCategoryEntries().size(), 2u);
  EXPECT_EQ(unreg_(), S_OK);
  EXPECT_TRUE(OurCategoryEntries().empty());
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kFilterClsidText));
}

}  // namespace
