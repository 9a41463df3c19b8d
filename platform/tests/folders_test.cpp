/*
 * Checks how the folders functions pick each path from the environment. EnvGuard sets or clears
 * variables so each test sees a known set and leaves the process as it found it. The first test
 * moves from HOME-only fallbacks to Windows variables, and the second shows that a path is missing
 * when no variable supplies it.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace qvcam {
namespace {

// Sets or clears variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is saved before the change, even when the same name was already set earlier in
    // the test.
    saved_.emplace_back(name, env::get(name));
    if (value) env::set(name, *value);
    else env::unset(name);
  }
  ~EnvGuard() {
    // Restoring newest first lets a name set twice end at its first saved value. XDG_DOWNLOAD_DIR
    // is saved once as its original and then as unset, so the reverse walk puts back unset and
    // then the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) env::set(it->first, *it->second);
      else env::unset(it->first);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Folders, WindowsVariablesWinOverXdgPlaces) {
  EnvGuard env;
  env.set("HOME", "/home/t");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_DOCUMENTS_DIR", std::nullopt);
  env.set("XDG_DOWNLOAD_DIR", std::nullopt);
  env.set("APPDATA", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("ProgramData", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(folders::roaming_app_data(), "/home/t/.config");
  EXPECT_EQ(folders::local_app_data(), "/home/t/.local/share");
  EXPECT_EQ(folders::documents(), "/home/t/Documents");
  EXPECT_EQ(folders::downloads(), "/home/t/Downloads");
  EXPECT_EQ(folders::user_profile(), "/home/t");
  // With USERPROFILE unset, XDG_DOWNLOAD_DIR replaces the HOME-based downloads folder.
  env.set("XDG_DOWNLOAD_DIR", "/home/t/Fetched");
  EXPECT_EQ(folders::downloads(), "/home/t/Fetched");

  env.set("APPDATA", "/w/roaming");
  env.set("LOCALAPPDATA", "/w/local");
  env.set("ProgramData", "/w/pd");
  env.set("ProgramFiles", "/w/pf");
  env.set("USERPROFILE", "/w/me");
  EXPECT_EQ(folders::roaming_app_data(), "/w/roaming");
  EXPECT_EQ(folders::local_app_data(), "/w/local");
  EXPECT_EQ(folders::program_data(), "/w/pd");
  EXPECT_EQ(folders::program_files(), "/w/pf");
  EXPECT_EQ(folders::user_profile(), "/w/me");
  EXPECT_EQ(folders::documents(), "/w/me/Documents");
  // XDG_DOWNLOAD_DIR is still set here, yet USERPROFILE decides, so documents and downloads both
  // become its subfolders.
  EXPECT_EQ(folders::downloads(), "/w/me/Downloads");
}

TEST(Folders, NothingWithoutAnyVariable) {
  EnvGuard env;
  // Only these three are cleared, and that is enough for roaming_app_data to find no source.
  for (auto name : {"HOME", "APPDATA", "XDG_CONFIG_HOME"}) env.set(name, std::nullopt);
  EXPECT_EQ(folders::roaming_app_data(), std::nullopt);
  env.set("APPDATA", "");  // empty counts as unset
  EXPECT_EQ(folders::roaming_app_data(), std::nullopt);
  // No program-files folder is known here: the program's own place does not stand in for one.
  env.set("ProgramFiles", std::nullopt);
  EXPECT_EQ(folders::program_files(), std::nullopt);
}

}  // namespace
}  // namespace qvcam
