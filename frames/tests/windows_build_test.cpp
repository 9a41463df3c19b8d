/*
 * Checks how the build number, registry strings and the two component registrations are read from
 * a fake machine-wide registry. Build text must be a plain unsigned decimal that fits 32 bits,
 * with surrounding white space and one leading plus allowed. Strings longer than 1023 UTF-16 units
 * read as absent. A component counts only when its machine-wide default value names an existing
 * file that is not a folder.
 */
#include "frames/windows_build.h"

#include "frames/tests/camera_machine.h"

namespace qvcam::frames {
namespace {

using testing::CameraMachine;
using testing::kMachine;
using testing::server_key;

TEST_F(CameraMachine, WindowsBuildReadsOnlyAPlainDecimalNumber) {
  struct Case {
    const char* text;
    uint32_t build;
  };
  // Trimming covers Unicode spaces as well as ASCII ones; "4294967295" is the largest value
  // accepted and one more reads as 0, as do any sign but a single plus and any inner space.
  const Case cases[] = {
      {"22000", 22000},
      {"19045", 19045},
      {" 22631 ", 22631},
      {"\xC2\xA0\t22631\xE3\x80\x80", 22631},  // no-break space, tab, ideographic space
      {"+22000", 22000},
      {"4294967295", 4294967295u},
      {"22000a", 0},
      {"-22000", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"++22000", 0},
      {"4294967296", 0},
      {"99999999999", 0},
      {"22 000", 0},
  };
  for (const auto& c : cases) {
    set_build(c.text);
    EXPECT_EQ(windows_build(), c.build) << "'" << c.text << "'";
  }
  // With the key gone the build reads as 0, not as an error.
  ASSERT_TRUE(registry::delete_tree(kMachine, kCurrentVersionKey));
  EXPECT_EQ(windows_build(), 0u);
  // A number of another type is not a build text either.
  ASSERT_TRUE(registry::set_dword(kMachine, kCurrentVersionKey, "CurrentBuildNumber", 22000));
  EXPECT_EQ(windows_build(), 0u);
}

// Strings up to 1023 UTF-16 units are read; what is not text reads as U+FFFD, one unit each.
TEST_F(CameraMachine, RegistryStringsLongerThan1023Utf16UnitsReadAsAbsent) {
  const std::string emoji = "\xF0\x9F\x93\xB7";  // two UTF-16 units
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    bool read;
    std::optional<std::string> as = std::nullopt;  // none: as stored
  };
  // Lengths count UTF-16 units, not bytes: 1021 letters plus a two-unit character make exactly
  // 1023 and read, one more letter does not; a two-byte accented letter counts once.
  const Case cases[] = {
      {std::string(1023, 'a'), true},
      {std::string(1024, 'a'), false},
      {std::string(1021, 'a') + emoji, true},
      {std::string(1022, 'a') + emoji, false},
      {std::string(1000, 'a') + "\xC3\xA9", true},  // accented letters count one unit
      {"Intel\xFF Core", true, "Intel" + replacement + " Core"},
      {"22\xED\xA0\x80" "000", true, "22" + replacement + "000"},  // an unpaired surrogate
      {"\x80\x80", true, replacement + replacement},
      {std::string(1022, 'a') + "\x80", true, std::string(1022, 'a') + replacement},
      {std::string(1023, 'a') + "\x80", false},  // the replacement counts
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(registry::set_string(kMachine, "Software\\Test", "v", c.text));
    auto got = reg_get_string("Software\\Test", "v");
    EXPECT_EQ(got.has_value(), c.read) << c.text.size() << " bytes";
    // The text is compared only when a read was both expected and got, so a length mismatch is
    // reported once.
    if (c.read && got) {
      EXPECT_EQ(*got, c.as.value_or(c.text));
    }
  }
}

TEST_F(CameraMachine, AComponentCountsOnlyWithAnExistingFileRegisteredMachineWide) {
  auto file = dir_ / "QVCam Source.dll";
  // The file's content is not read; the file only has to exist.
  ASSERT_TRUE(files::write_file(file, "MZ"));
  auto link = dir_ / "link.dll";
  // A link to the file counts because the lookup follows links; a link to a missing target does
  // not.
  std::filesystem::create_symlink(file, link);
  auto dangling = dir_ / "dangling.dll";
  std::filesystem::create_symlink(dir_ / "never.dll", dangling);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool registered;
  };
  const Case cases[] = {
      {"existing file", file.string(), true},
      {"link to a file", link.string(), true},
      {"deleted file", (dir_ / "gone.dll").string(), false},
      {"link to nothing", dangling.string(), false},
      {"folder", dir_.path().string(), false},
      {"quoted path", "\"" + file.string() + "\"", false},
      {"empty text", std::string(), false},
      {"no value", std::nullopt, false},
  };
  // Both registrations share one rule, so every case runs for each class id, with the key rebuilt
  // from scratch each time.
  for (const char* clsid : {kMfSourceClsid, kDShowFilterClsid}) {
    for (const auto& c : cases) {
      ASSERT_TRUE(registry::delete_tree(kMachine, server_key(clsid)));
      if (c.value)
        ASSERT_TRUE(registry::set_string(kMachine, server_key(clsid), std::nullopt, *c.value));
      else
        ASSERT_TRUE(registry::create_key(kMachine, server_key(clsid)));
      bool found = clsid == kMfSourceClsid ? mf_source_dll_path().has_value() : dshow_filter_registered();
      EXPECT_EQ(found, c.registered) << clsid << ": " << c.name;
    }
  }
  ASSERT_TRUE(registry::set_string(kMachine, server_key(kMfSourceClsid), std::nullopt, file.string()));
  // The MF source path comes back exactly as stored.
  EXPECT_EQ(mf_source_dll_path(), file);
  // The current user's classes are not looked at.
  ASSERT_TRUE(registry::delete_tree(kMachine, server_key(kDShowFilterClsid)));
  // Registered only for the current user, so the machine-wide lookup finds nothing.
  ASSERT_TRUE(registry::set_string(registry::Root::current_user, server_key(kDShowFilterClsid), std::nullopt,
                                   file.string()));
  EXPECT_FALSE(dshow_filter_registered());
}

}  // namespace
}  // namespace qvcam::frames
