#include "core/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/tests/file_size_cap.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::core {
namespace {

std::string read(const path& p) {
  auto r = files::read_all(p);
  return r ? *r : std::string("<missing>");
}

// APPDATA points into a fresh folder for each test.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = env::get("APPDATA");
    env::set("APPDATA", dir_.path().string());
  }
  void TearDown() override {
    if (old_) env::set("APPDATA", *old_);
    else env::unset("APPDATA");
  }
  path folder() const { return dir_ / "Brindlemoss Cam Settings"; }
  testing::TempFolder dir_;
  std::optional<std::string> old_;
};

TEST_F(SettingsStore, SecondWriteKeepsFirstAsBak) {
  auto file = *core::settings_json_path();
  ASSERT_TRUE(core::write_json_file(file, Json{{"qvcam.b", "2"}, {"qvcam.a", "1"}}));
  ASSERT_TRUE(core::write_json_file(file, Json{{"qvcam.a", "new"}}));
  // Pretty-printed with two spaces, as every state file.
  EXPECT_EQ(read(file), "{\n  \"qvcam.a\": \"new\"\n}");
  EXPECT_EQ(read(folder() / "settings.json.bak"), "{\n  \"qvcam.a\": \"1\",\n  \"qvcam.b\": \"2\"\n}");
}

TEST_F(SettingsStore, BrokenCurrentFileIsNotBackedUp) {
  auto file = *core::settings_json_path();
  ASSERT_TRUE(core::write_json_file(file, Json{{"v", 1}}));
  ASSERT_TRUE(core::write_json_file(file, Json{{"v", 2}}));  // .bak = {"v":1}
  ASSERT_TRUE(files::write_file(file, "{broken"));
  ASSERT_TRUE(core::write_json_file(file, Json{{"v", 3}}));
  EXPECT_EQ(read(file), "{\n  \"v\": 3\n}");
  EXPECT_EQ(read(folder() / "settings.json.bak"), "{\n  \"v\": 1\n}");
}

struct BakCase {
  const char* name;
  const char* file;
  const char* previous;
  bool backed_up;
};

class WriteAtomicBackup : public ::testing::TestWithParam<BakCase> {};

TEST_P(WriteAtomicBackup, CopiesPreviousVersionByExtensionRule) {
  const auto& c = GetParam();
  testing::TempFolder dir;
  auto target = dir / c.file;
  ASSERT_TRUE(files::write_file(target, c.previous));
  ASSERT_TRUE(core::write_atomic(target, "next"));
  EXPECT_EQ(read(target), "next");
  auto bak = dir / (std::string(c.file) + ".bak");
  if (c.backed_up) EXPECT_EQ(read(bak), c.previous);
  else EXPECT_FALSE(files::exists(bak));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteAtomicBackup,
    ::testing::Values(BakCase{"json_good", "a.json", "{}", true}, BakCase{"json_broken", "a.json", "{", false},
                      BakCase{"json_capitals_broken", "A.JSON", "not json", false},
                      BakCase{"json_capitals_good", "A.Json", "[1]", true},
                      BakCase{"picture_always", "p.png", "\x89PNG", true},
                      BakCase{"no_extension_always", "plain", "text", true},
                      BakCase{"dot_file_not_json", ".json", "broken", true}),
    [](const auto& p) { return p.param.name; });

TEST_F(SettingsStore, FirstWriteCreatesFolderAndNoBak) {
  testing::TempFolder dir;
  auto target = dir / "deep" / "er" / "x.json";
  ASSERT_TRUE(core::write_atomic(target, "{}"));
  EXPECT_EQ(read(target), "{}");
  EXPECT_FALSE(files::exists(dir / "deep" / "er" / "x.json.bak"));
}

// A failure at any step leaves the old file whole and no work file holding the space it took.
TEST_F(SettingsStore, FailedWriteLeavesOldFileIntactAndNoWorkFileAtEveryStep) {
  for (auto failing : {files::Op::create_folders, files::Op::create, files::Op::write, files::Op::flush,
                       files::Op::rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    testing::TempFolder dir;
    auto target = dir / "settings.json";
    ASSERT_TRUE(files::write_file(target, R"({"good":true})"));
    files::ScopedFaults faults([&](files::Op op, const path&) -> std::optional<int> {
      if (op == failing) return 28;
      return std::nullopt;
    });
    auto r = core::write_atomic(target, R"({"good":false})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(read(target), R"({"good":true})");
    EXPECT_FALSE(files::exists(dir / "settings.json.tmp"));
  }
}

TEST_F(SettingsStore, ALinkOrPipeAtTheWorkFileIsReplacedNotWrittenThrough) {
  testing::TempFolder dir;
  auto outside = dir / "thesis.txt";
  ASSERT_TRUE(files::write_file(outside, "my thesis"));
  auto target = dir / "fox.mask.json";
  std::filesystem::create_symlink(outside, dir / "fox.mask.json.tmp");
  ASSERT_TRUE(core::write_atomic(target, R"({"a":1})"));
  EXPECT_EQ(*files::read_all(outside), "my thesis");
  EXPECT_EQ(*files::read_all(target), R"({"a":1})");
  EXPECT_FALSE(std::filesystem::is_symlink(target));

  ASSERT_EQ(::mkfifo((dir / "fox.mask.json.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(core::write_atomic(target, R"({"a":2})"));
  EXPECT_EQ(*files::read_all(target), R"({"a":2})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "fox.mask.json.tmp")));
}

// A real write that stops part-way (the file-size cap of a FAT32 drive, as a full disk stops it).
TEST_F(SettingsStore, AWriteCutShortByTheDriveLeavesNoWorkFile) {
  testing::TempFolder dir;
  auto target = dir / "face.png";
  ASSERT_TRUE(files::write_file(target, "old picture"));
  {
    qvcam::testing::FileSizeCap cap(64);
    auto r = core::write_atomic(target, std::string(4096, 'p'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EFBIG);
  }
  EXPECT_EQ(read(target), "old picture");
  EXPECT_FALSE(files::exists(dir / "face.png.tmp"));
  ASSERT_TRUE(core::write_atomic(target, std::string(4096, 'p')));
  EXPECT_EQ(read(target), std::string(4096, 'p'));
}

TEST_F(SettingsStore, FailedBakCopyDoesNotStopTheWrite) {
  testing::TempFolder dir;
  for (const char* name : {"s.json", "s.png"}) {
    SCOPED_TRACE(name);
    auto target = dir / name;
    ASSERT_TRUE(files::write_file(target, "{}"));
    files::ScopedFaults faults([](files::Op op, const path& p) -> std::optional<int> {
      bool bak = p.filename().string().ends_with(".bak");
      return bak && (op == files::Op::copy || op == files::Op::create) ? std::optional<int>(5) : std::nullopt;
    });
    ASSERT_TRUE(core::write_atomic(target, "[]"));
    EXPECT_EQ(read(target), "[]");
    EXPECT_FALSE(files::exists(dir / (std::string(name) + ".bak")));
  }
}

// A crash between writing the work file and the rename leaves it behind; the next write replaces it.
TEST_F(SettingsStore, InterruptedWriteLeavesTmpThatTheNextWriteReplaces) {
  auto file = *core::settings_json_path();
  ASSERT_TRUE(core::write_json_file(file, Json{{"a", 1}}));
  ASSERT_TRUE(files::write_file(folder() / "settings.json.tmp", R"({"a":2})"));
  EXPECT_EQ(*core::read_json_file(file), (Json{{"a", 1}}));
  ASSERT_TRUE(core::write_json_file(file, Json{{"a", 3}}));
  EXPECT_EQ(read(file), "{\n  \"a\": 3\n}");
  EXPECT_FALSE(files::exists(folder() / "settings.json.tmp"));
}

TEST_F(SettingsStore, ReadersFallBackToBak) {
  auto file = folder() / "settings.json";
  ASSERT_TRUE(files::create_folders(folder()));
  ASSERT_TRUE(files::write_file(folder() / "settings.json.bak", R"({"from":"bak"})"));
  EXPECT_EQ(core::read_json_file(file), (Json{{"from", "bak"}}));  // missing
  for (const char* broken : {"{", "\xEF\xBB\xBF{}", "{} x", "{\"a\":1,}", "// c\n{}", ""}) {
    ASSERT_TRUE(files::write_file(file, broken));
    EXPECT_EQ(core::read_json_file(file), (Json{{"from", "bak"}})) << broken;
  }
  ASSERT_TRUE(files::write_file(file, " \n{\"from\":\"file\"}\t"));
  EXPECT_EQ(core::read_json_file(file), (Json{{"from", "file"}}));
  std::filesystem::remove(folder() / "settings.json.bak");
  ASSERT_TRUE(files::write_file(file, "{"));
  EXPECT_EQ(core::read_json_file(file), std::nullopt);
}

TEST_F(SettingsStore, AFileNestedDeeperThanTheLimitReadsAsBroken) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto file = folder() / "settings.json";
  ASSERT_TRUE(files::create_folders(folder()));
  ASSERT_TRUE(files::write_file(folder() / "settings.json.bak", R"({"from":"bak"})"));
  // Brackets inside strings are text, not nesting.
  const std::string at_limit = R"({"a":"[[[[","b":)" + nested(kMaxJsonFileDepth - 1) + "}";
  ASSERT_TRUE(files::write_file(file, at_limit));
  EXPECT_EQ(core::read_json_file(file), core::parse_json_strict(at_limit));
  ASSERT_TRUE(core::read_json_file(file)->contains("b"));
  for (size_t levels : {kMaxJsonFileDepth, size_t{200'000}}) {
    ASSERT_TRUE(files::write_file(file, R"({"a":)" + nested(levels) + "}"));
    EXPECT_EQ(core::read_json_file(file), (Json{{"from", "bak"}})) << levels;
  }
  // A look file as deep is skipped like any broken one.
  auto looks = *core::looks_folder();
  ASSERT_TRUE(files::create_folders(looks));
  ASSERT_TRUE(files::write_file(looks / "deep.json", R"({"id":"deep","x":)" + nested(200'000) + "}"));
  ASSERT_TRUE(files::write_file(looks / "fine.json", R"({"id":"fine"})"));
  auto list = core::list_looks();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Json>{Json{{"id", "fine"}}}));
}

// A pipe where a state file belongs is never waited on: it reads as missing, a look listing
// passes it by, and a write replaces it.
TEST_F(SettingsStore, APipeInThePlaceOfAStateFileReadsAsMissing) {
  auto file = *core::settings_json_path();
  ASSERT_TRUE(files::create_folders(folder()));
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(core::read_json_file(file), std::nullopt);
  ASSERT_TRUE(files::write_file(folder() / "settings.json.bak", R"({"from":"bak"})"));
  EXPECT_EQ(core::read_json_file(file), (Json{{"from", "bak"}}));
  auto looks = *core::looks_folder();
  ASSERT_TRUE(files::create_folders(looks));
  ASSERT_EQ(::mkfifo((looks / "stuck.json").c_str(), 0600), 0);
  ASSERT_TRUE(files::write_file(looks / "fine.json", R"({"id":"fine"})"));
  EXPECT_EQ(*core::list_looks(), (std::vector<Json>{Json{{"id", "fine"}}}));
  for (const char* name : {"settings.json", "picture.png"}) {
    SCOPED_TRACE(name);
    auto target = folder() / name;
    if (!files::exists(target)) ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    ASSERT_TRUE(core::write_atomic(target, "{}"));
    EXPECT_EQ(read(target), "{}");
  }
}

// A link where a state file, its ".bak" or a look belongs that reaches another account's file is
// not the program's file: that file is never read through it, listed as a look, or copied into a
// ".bak"; a write replaces the link and leaves that file alone.
TEST_F(SettingsStore, ALinkToAnotherAccountsFileIsNeverReadOrCopiedThrough) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const path outside = dir_ / "outside.json";
  const std::string secret = R"({"id":"outside","secret":1})";
  struct Case {
    const char* what;
    std::function<void(const path& from, const path& to)> make;
  };
  const Case kinds[] = {
      {"symbolic link", [](const path& from, const path& to) { fs::create_symlink(from, to); }},
      {"hard link", [](const path& from, const path& to) { fs::create_hard_link(from, to); }},
  };
  auto looks = *core::looks_folder();
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    fs::remove_all(folder());
    ASSERT_TRUE(files::create_folders(looks));
    (void)files::remove(outside);
    ASSERT_TRUE(files::write_file(outside, secret));
    ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);

    // The state file and its backup: a link at either reads as missing.
    auto settings = *core::settings_json_path();
    kind.make(outside, settings);
    EXPECT_EQ(core::read_json_file(settings), std::nullopt);
    ASSERT_TRUE(files::write_file(folder() / "settings.json.bak", R"({"from":"bak"})"));
    EXPECT_EQ(core::read_json_file(settings), (Json{{"from", "bak"}}));
    ASSERT_TRUE(files::remove(folder() / "settings.json.bak"));
    kind.make(outside, folder() / "settings.json.bak");
    EXPECT_EQ(core::read_json_file(settings), std::nullopt);
    ASSERT_TRUE(files::remove(folder() / "settings.json.bak"));

    // A write replaces the link; no ".bak" holds what it reached, of a JSON file or another.
    for (const char* name : {"settings.json", "picture.png"}) {
      SCOPED_TRACE(name);
      auto target = folder() / name;
      if (!fs::exists(fs::symlink_status(target))) kind.make(outside, target);
      ASSERT_TRUE(core::write_atomic(target, "{}"));
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(fs::hard_link_count(target), 1u);
      EXPECT_EQ(read(target), "{}");
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / (std::string(name) + ".bak"))));
    }
    EXPECT_EQ(read(outside), secret);

    // Looks: such a link is not listed, even with a good ".bak" beside it; one to a look inside
    // reads that look, whose id is not its name.
    ASSERT_TRUE(files::write_file(looks / "fine.json", R"({"id":"fine"})"));
    kind.make(outside, looks / "away.json");
    ASSERT_TRUE(files::write_file(looks / "away.json.bak", R"({"id":"away"})"));
    fs::create_symlink(looks / "fine.json", looks / "twin.json");
    EXPECT_EQ(*core::list_looks(), (std::vector<Json>{Json{{"id", "fine"}}}));
  }
}

// Dotfile managers and sync tools keep a settings file as the teacher's link to a file of her own
// elsewhere. It is read as her file, and a save replaces the file it leads to, keeping the link:
// nothing she saved reads as missing or falls back to defaults.
TEST_F(SettingsStore, HerOwnLinkToHerOwnFileIsReadAndSavedThrough) {
  namespace fs = std::filesystem;
  const path dotfiles = dir_ / "dotfiles";
  ASSERT_TRUE(files::create_folders(dotfiles));
  ASSERT_TRUE(files::create_folders(*core::looks_folder()));
  struct Case {
    const char* name;
    std::function<Result<void>()> save;  // what the program saves there
    std::function<bool()> loaded;        // whether the saved value reads back
  };
  const Case cases[] = {
      {"settings.json", [] { return core::write_json_file(*core::settings_json_path(), Json{{"qvcam.theme", "new"}}); },
       [] { return core::read_json_file(*core::settings_json_path()) == Json{{"qvcam.theme", "new"}}; }},
      {"app.json", [] { return core::set_app_flag("startWithWindows", false); },
       [] { return core::get_app_flag("startWithWindows") == Json(false) && core::get_app_flag("was") == Json(1); }},
      {"studio-prefs.json", [&] { return core::write_json_file(folder() / "studio-prefs.json", Json{{"k", "new"}}); },
       [&] { return core::read_studio_prefs(folder()) == Json{{"k", "new"}}; }},
      {"Looks/mine.json", [] { return core::write_json_file(*core::look_file("mine"), Json{{"id", "mine"}, {"v", 2}}); },
       [] { return *core::list_looks() == std::vector<Json>{Json{{"id", "mine"}, {"v", 2}}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const path name = folder() / c.name;
    const path kept = dotfiles / path(c.name).filename();
    const std::string before = R"({"id":"mine","was":1})";
    ASSERT_TRUE(files::write_file(kept, before));
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(kept, name);
    EXPECT_EQ(core::read_json_file(name), Json::parse(before));

    ASSERT_TRUE(c.save());
    EXPECT_TRUE(fs::is_symlink(name));
    EXPECT_TRUE(c.loaded());
    // Her earlier version is the backup, beside the name where the reader looks for it; no work
    // file is left in her folder.
    EXPECT_EQ(read(folder() / (std::string(c.name) + ".bak")), before);
    // Her private file stays private, and so does the backup of it.
    EXPECT_EQ(files::metadata(kept, false)->permissions, 0600u);
    EXPECT_EQ(files::metadata(folder() / (std::string(c.name) + ".bak"), false)->permissions, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dotfiles / (kept.filename().string() + ".tmp"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dotfiles / (kept.filename().string() + ".bak"))));
  }

  // The program's other files are its own: a write there replaces whatever link stands at the name.
  const path other = folder() / "picture.png";
  ASSERT_TRUE(files::write_file(dotfiles / "picture.png", "hers"));
  fs::create_symlink(dotfiles / "picture.png", other);
  ASSERT_TRUE(core::write_atomic(other, "ours"));
  EXPECT_FALSE(fs::is_symlink(other));
  EXPECT_EQ(read(dotfiles / "picture.png"), "hers");

  // A link to anything else but a regular file is replaced by a save, and what it reached stays.
  const path looks = *core::looks_folder();
  fs::create_directory(dotfiles / "folder");
  fs::create_symlink(dotfiles / "folder", looks / "odd.json");
  EXPECT_EQ(core::read_json_file(looks / "odd.json"), std::nullopt);
  ASSERT_TRUE(core::write_json_file(looks / "odd.json", Json{{"id", "odd"}}));
  EXPECT_FALSE(fs::is_symlink(looks / "odd.json"));
  EXPECT_TRUE(fs::is_directory(dotfiles / "folder"));
}

// Her linked file where she may not make a file beside it (a folder she cannot write): a save in
// one step cannot happen there. Rather than failing every save, the saved file replaces her link,
// keeping her file's permission bits; her file is left as it was.
TEST_F(SettingsStore, HerLinkedFileInAFolderSheCannotWriteIsSavedAtTheName) {
  namespace fs = std::filesystem;
  const path dotfiles = dir_ / "dotfiles";
  ASSERT_TRUE(files::create_folders(dotfiles));
  ASSERT_TRUE(files::create_folders(folder()));
  const path kept = dotfiles / "settings.json";
  const path name = *core::settings_json_path();
  ASSERT_TRUE(files::write_file(kept, R"({"was":1})"));
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(kept, name);
  for (int code : {EACCES, EROFS}) {
    SCOPED_TRACE(code);
    if (!fs::is_symlink(name)) {
      fs::remove(name);
      fs::create_symlink(kept, name);
    }
    files::ScopedFaults faults([&](files::Op op, const path& p) -> std::optional<int> {
      if (p.parent_path() == fs::canonical(dotfiles) && (op == files::Op::create || op == files::Op::rename)) {
        return code;
      }
      return std::nullopt;
    });
    ASSERT_TRUE(core::write_json_file(name, Json{{"now", 2}}));
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(core::read_json_file(name), (Json{{"now", 2}}));
    EXPECT_EQ(files::metadata(name, false)->permissions, 0600u);
    EXPECT_EQ(read(folder() / "settings.json.bak"), R"({"was":1})");
    EXPECT_EQ(read(kept), R"({"was":1})");
  }
  // Any other failure there (a full disk) is reported, and her link stays.
  fs::remove(name);
  fs::create_symlink(kept, name);
  files::ScopedFaults faults([&](files::Op op, const path& p) -> std::optional<int> {
    if (p.parent_path() == fs::canonical(dotfiles) && op == files::Op::write) return ENOSPC;
    return std::nullopt;
  });
  auto full = core::write_json_file(name, Json{{"now", 3}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ENOSPC);
  EXPECT_TRUE(fs::is_symlink(name));
  EXPECT_EQ(read(kept), R"({"was":1})");
}

// Her link leads through a link another account placed (in a shared folder anyone writes) to a
// file of hers: that account, not she, chose the file. It is neither read nor replaced; a save
// replaces her link and leaves that file as it was.
TEST_F(SettingsStore, AnotherAccountsLinkOnTheWayIsNeverFollowed) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  const path home = dir_ / "home";
  const path shared = dir_ / "shared";
  ASSERT_TRUE(files::create_folders(home));
  ASSERT_TRUE(files::create_folders(shared));
  ASSERT_TRUE(files::create_folders(folder()));
  const path hers = home / "profile.json";
  const std::string untouched = R"({"hers":"not settings"})";
  struct Case {
    const char* what;
    path via;  // where her link leads
  };
  const Case cases[] = {
      {"another account's link", shared / "x"},
      {"a folder link of another account", shared / "home" / "profile.json"},
  };
  fs::create_symlink(hers, shared / "x");
  fs::create_directory_symlink(home, shared / "home");
  for (const char* link : {"x", "home"}) ASSERT_EQ(::lchown((shared / link).c_str(), 65534, 65534), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(files::write_file(hers, untouched));
    const path name = *core::settings_json_path();
    (void)files::remove(name);
    (void)files::remove(folder() / "settings.json.bak");
    fs::create_symlink(c.via, name);

    EXPECT_EQ(core::read_json_file(name), std::nullopt);
    EXPECT_EQ(files::own_link_target(name), std::nullopt);
    ASSERT_TRUE(core::write_json_file(name, Json{{"qvcam.banner", "x"}}));
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(core::read_json_file(name), (Json{{"qvcam.banner", "x"}}));
    EXPECT_EQ(read(hers), untouched);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "settings.json.bak")));
  }
}

TEST_F(SettingsStore, NoAppDataMeansNoSettingsFolder) {
  // Without APPDATA the folder layer falls back to the XDG places; take those away too.
  auto home = env::get("HOME");
  auto xdg = env::get("XDG_CONFIG_HOME");
  env::unset("APPDATA");
  env::unset("HOME");
  env::unset("XDG_CONFIG_HOME");
  EXPECT_EQ(core::settings_folder(), std::nullopt);
  EXPECT_EQ(core::settings_json_path().error().text, "no settings folder");
  EXPECT_EQ(core::looks_folder().error().text, "no settings folder");
  EXPECT_EQ(core::list_looks().error().text, "no settings folder");
  EXPECT_EQ(core::set_app_flag("startWithWindows", true).error().text, "no settings folder");
  EXPECT_EQ(core::get_app_flag("startWithWindows"), std::nullopt);
  EXPECT_EQ(core::look_file("bad id").error().text, "not a look id: bad id");  // the id is tested first
  EXPECT_EQ(core::look_file("good").error().text, "no settings folder");
  if (home) env::set("HOME", *home);
  if (xdg) env::set("XDG_CONFIG_HOME", *xdg);
}

TEST_F(SettingsStore, AppFlagsArePrettyAndReplaceANonObject) {
  auto file = *core::app_json_path();
  ASSERT_TRUE(files::create_folders(folder()));
  ASSERT_TRUE(files::write_file(file, "[1,2]"));
  ASSERT_TRUE(core::set_app_flag("startWithWindows", true));
  ASSERT_TRUE(core::set_app_flag("movedFromWebView2", true));
  ASSERT_TRUE(core::set_app_flag("nested", Json{{"b", Json::array()}, {"a", Json::object()}}));
  EXPECT_EQ(read(file),
            "{\n  \"movedFromWebView2\": true,\n  \"nested\": {\n    \"a\": {},\n    \"b\": []\n  },\n"
            "  \"startWithWindows\": true\n}");
  EXPECT_EQ(core::get_app_flag("startWithWindows"), Json(true));
  EXPECT_EQ(core::get_app_flag("missing"), std::nullopt);
}

TEST_F(SettingsStore, CompactFormEscapesOnlyWhatJsonRequires) {
  Json v = {{"z", 1.5}, {"a", "é \"q\" \\ \x01"}, {"n", 10}, {"m", 0.1}};
  EXPECT_EQ(core::to_compact_json(v), "{\"a\":\"é \\\"q\\\" \\\\ \\u0001\",\"m\":0.1,\"n\":10,\"z\":1.5}");
}

TEST(LookIds, LengthAndCharacters) {
  EXPECT_TRUE(core::is_look_id(std::string(80, 'a')));
  EXPECT_TRUE(core::is_look_id("Look_1-x"));
  for (std::string bad : {std::string(81, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                          std::string("a b"), std::string("é")})
    EXPECT_FALSE(core::is_look_id(bad)) << bad;
}

TEST_F(SettingsStore, ListLooksFiltersAndSortsByCreatedAt) {
  auto looks = *core::looks_folder();
  ASSERT_TRUE(files::create_folders(looks));
  auto put = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(files::write_file(looks / name, text));
  };
  put("a.json", R"({"id":"a","createdAt":30})");
  put("b.json", R"({"id":"b"})");
  put("c.json", R"({"id":"c","createdAt":-5})");
  put("d.json", R"({"id":"d","createdAt":10})");
  put("e.json", R"({"id":"e","createdAt":1.5})");                   // fraction counts as 0
  put("f.json", R"({"id":"f","createdAt":99999999999999999999})");  // above int64 counts as 0
  put("g.JSON", R"({"id":"g"})");
  put("h.json.bak", R"({"id":"h"})");
  put("i.json.tmp", R"({"id":"i"})");
  put("j.json", R"({"createdAt":1})");
  put("k.json", R"({"id":7})");
  put("l.json", "{broken");
  put("l.json.bak", R"({"id":"l","createdAt":20})");
  auto list = core::list_looks();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& look : *list) ids.push_back(look["id"]);
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(ids.front(), "c");
  // b, e and f all count as 0 (listing order among them is the folder's)
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 4, ids.end()), (std::vector<std::string>{"d", "l", "a"}));
}

// Saving and deleting reach a look by the file its id names, so only that file is listed: a copy
// under another name (which a delete of its id would never reach, removing the original
// instead) and an id the rule refuses (which no delete reaches at all) are left out, with one
// log line naming them.
TEST_F(SettingsStore, ListLooksShowsOnlyFilesNamedByTheirIds) {
  auto looks = *core::looks_folder();
  ASSERT_TRUE(files::create_folders(looks));
  set_log_folder(dir_ / "logs");
  auto put = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(files::write_file(looks / name, text));
  };
  put("abc.json", R"({"id":"abc","createdAt":1})");
  put("abc - Copy.json", R"({"id":"abc","createdAt":1})");
  put("other.json", R"({"id":"abc","createdAt":2})");
  put("look 1.json", R"({"id":"look 1"})");
  put("ABC.json", R"({"id":"abc"})");
  put("broken.json", "{");
  put("broken.json.bak", R"({"id":"elsewhere"})");
  EXPECT_EQ(*core::list_looks(), (std::vector<Json>{Json{{"id", "abc"}, {"createdAt", 1}}}));
  std::string log;
  auto log_files = files::list(dir_ / "logs");
  ASSERT_TRUE(log_files);
  for (const auto& name : *log_files) log += read(dir_ / "logs" / name);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  for (const char* name : {"abc - Copy.json", "other.json", "look 1.json", "ABC.json", "broken.json"})
    EXPECT_NE(log.find(name), std::string::npos) << name;
  EXPECT_NE(log.find("[app] looks not listed, their file names are not their ids: "), std::string::npos);
  // What is listed is what a delete reaches: the one file its id names.
  EXPECT_EQ(core::look_file("abc")->filename(), "abc.json");
}

TEST_F(SettingsStore, ListLooksOnMissingFolderIsEmpty) {
  auto list = core::list_looks();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(SettingsStore, StudioPrefsAreAnObjectOrEmpty) {
  testing::TempFolder dir;
  EXPECT_EQ(core::read_studio_prefs(dir.path()), Json::object());
  ASSERT_TRUE(files::write_file(dir / "studio-prefs.json", "[1]"));
  EXPECT_EQ(core::read_studio_prefs(dir.path()), Json::object());
  ASSERT_TRUE(files::write_file(dir / "studio-prefs.json", R"({"k":"v"})"));
  EXPECT_EQ(core::read_studio_prefs(dir.path()), (Json{{"k", "v"}}));
}

}  // namespace
}  // namespace qvcam::core
