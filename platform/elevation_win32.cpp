/*
 * Answers the elevation queries on Windows. It reads a token's elevation flag for this or another
 * process, finds the process that owns the shell window, and gets this program's path and the
 * shell program's path. It also starts a program with one argument and lets go of the child at
 * once. own() and of_process() share is_process_elevated. quoted builds the command line that
 * start_with_argument passes to CreateProcessW.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/elevation.h"

namespace qvcam::elevation {
namespace {

// Reads TokenElevation from the process's token; the token is closed on every path.
Elevation is_process_elevated(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return Elevation::undetermined;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  // A failed read, or one that returned a different size, gives undetermined rather than a guess.
  if (!read || size != sizeof elevation) return Elevation::undetermined;
  return elevation.TokenIsElevated != 0 ? Elevation::elevated : Elevation::not_elevated;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a blank
// or a quote, with backslashes doubled only where they precede a quote.
std::wstring quoted(const std::wstring& argument) {
  // An empty argument still gets quotes, so it stays one argument: it becomes "".
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote; elsewhere they pass
    // as counted. For example, x, backslash, quote gives x, then three backslashes, then the
    // quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

class Win32Elevation final : public ElevationSystem {
 public:
  Elevation own() override { return is_process_elevated(GetCurrentProcess()); }

  std::optional<uint32_t> shell_process() override {
    HWND shell = GetShellWindow();
    if (shell == nullptr) return std::nullopt;
    DWORD id = 0;
    GetWindowThreadProcessId(shell, &id);
    // Id 0 means no owning process was reported for the window.
    if (id == 0) return std::nullopt;
    return static_cast<uint32_t>(id);
  }

  Elevation of_process(uint32_t id) override {
    // The process handle is closed whatever the token read answers.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) return Elevation::undetermined;
    Elevation answer = is_process_elevated(process);
    CloseHandle(process);
    return answer;
  }

  std::optional<std::filesystem::path> own_program() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      // A result equal to the buffer size means the path was cut off. The buffer then doubles from
      // MAX_PATH, up to 32768 characters, before this gives up.
      DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::nullopt;
      if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
      if (buffer.size() >= 32768) return std::nullopt;
      buffer.resize(buffer.size() * 2);
    }
  }

  std::filesystem::path explorer() override {
    wchar_t folder[260];
    UINT n = GetWindowsDirectoryW(folder, 260);
    // The call returns the length without the terminator when it fits and the needed size when it
    // does not, and 0 means failure. So only 1 to 259 is a complete folder.
    if (n >= 1 && n <= 259) return std::filesystem::path(std::wstring(folder, n) + L"\\explorer.exe");
    return std::filesystem::path(L"explorer.exe");
  }

  bool start_with_argument(const std::filesystem::path& program,
                           const std::filesystem::path& argument) override {
    // The program is quoted as well, because it is the first token of the command line.
    std::wstring line = quoted(program.wstring()) + L" " + quoted(argument.wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // A bare name is looked up the way CreateProcess does when no application name is given.
    const wchar_t* application = program.has_parent_path() ? program.c_str() : nullptr;
    // No handles are inherited, and the creation flags are the defaults; the child gets this
    // process's environment and current folder.
    if (!CreateProcessW(application, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child))
      return false;
    // Both handles are closed at once, so the child runs on unwatched.
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return true;
  }

  void admit_copy_data_from_lower_rights() override {
    (void)ChangeWindowMessageFilter(WM_COPYDATA, MSGFLT_ADD);
  }
};

}  // namespace

ElevationSystem& system_elevation() {
  static Win32Elevation system;
  return system;
}

}  // namespace qvcam::elevation
