#include "library/folder_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <tuple>
#include <vector>

#include "library/paths.h"
#include "library/tests/library_fixture.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace qvcam::library {
namespace {

using testing::LibraryTest;

class FolderCommands : public LibraryTest {};

TEST_F(FolderCommands, MkdirCleansAndNumbersItsLeaf) {
  EXPECT_EQ(*library_mkdir("Props/New", clock_), "Props/New");
  EXPECT_EQ(*library_mkdir("Props/New", clock_), "Props/New (2)");
  EXPECT_EQ(*library_mkdir("\\Props\\a:b\\", clock_), "Props/a b");
  EXPECT_EQ(*library_mkdir("Props/aux", clock_), "Props/aux_");
  EXPECT_EQ(*library_mkdir("Backgrounds/x", clock_), "Backgrounds/x");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "Props/New (2)"));
  EXPECT_EQ(library_mkdir("Props", clock_).error().text, "expected a folder inside Props");
  EXPECT_EQ(library_mkdir("../x", clock_).error().text, "not allowed: ..");
  EXPECT_EQ(library_mkdir("Props./x", clock_).error().text, "not allowed: Props.");
}

TEST_F(FolderCommands, RenameKeepsProtectedFoldersAndFindsFreeNames) {
  put("Props/Animals/cat.png");
  put("Props/Farm/cow.png");
  put("Props/A/cat.png", "cat");
  EXPECT_EQ(*library_rename("Props/Animals", "animals", clock_), "Props/animals");
  EXPECT_TRUE(files::exists(root() / "Props/animals/cat.png"));
  EXPECT_EQ(*library_rename("Props/animals", "Farm", clock_), "Props/Farm (2)");
  EXPECT_TRUE(files::exists(root() / "Props/Farm/cow.png"));
  EXPECT_EQ(*library_rename("Props/A/cat.png", "dog", clock_), "Props/A/dog");
  EXPECT_EQ(*library_rename("Props/A/dog", "", clock_), "Props/A/Untitled");
  EXPECT_EQ(*library_rename("Props/A/Untitled", "Untitled", clock_), "Props/A/Untitled");
  EXPECT_EQ(read(root() / "Props/A/Untitled"), "cat");
  // A trailing dot or space names the same folder on Windows: still protected.
  for (const char* p :
       {"Props", "props", "PROPS", "Recordings", "", "/", "Packs", "props.", "Props. ", "./Packs."})
    EXPECT_EQ(library_rename(p, "x", clock_).error().text, "this folder can't be renamed") << p;
  EXPECT_EQ(library_rename("Props./Animals", "x", clock_).error().text, "not allowed: Props./Animals");
}

// A face filter is its picture in the face filter folder and the record named after it there: a
// rename of the folder or of a face filter, or a move out of the folder, would leave flat
// pictures and their records behind. Other pictures in the folder move and take names freely.
TEST_F(FolderCommands, FaceFiltersKeepTheirFolderAndTheirNames) {
  put("Props/My face filters/fox.png", "fox");
  put("Props/My face filters/_parts/fox.mask.json", "{}");
  put("Props/My face filters/drawing.png", "drawing");
  put("Props/Hats/cap.png");
  for (const char* folder : {"Props/My face filters", "props/my face filters.", "Props/My face filters/"})
    EXPECT_EQ(library_rename(folder, "Masks", clock_).error().text, kFaceFiltersStayText) << folder;
  // One face filter is refused with words about itself, not about the folder.
  EXPECT_EQ(library_rename("Props/My face filters/fox.png", "wolf.png", clock_).error().text, kFaceFilterStaysText);
  EXPECT_EQ(library_move("Props/My face filters/fox.png", "Props/Hats", clock_).error().text, kFaceFilterStaysText);
  EXPECT_EQ(read(root() / "Props/My face filters/fox.png"), "fox");
  EXPECT_FALSE(files::exists(root() / "Props/Masks"));
  EXPECT_EQ(*library_move("Props/My face filters/fox.png", "Props/My face filters", clock_), "Props/My face filters/fox.png");
  EXPECT_EQ(*library_rename("Props/My face filters/drawing.png", "sketch.png", clock_), "Props/My face filters/sketch.png");
  EXPECT_EQ(*library_move("Props/My face filters/sketch.png", "Props/Hats", clock_), "Props/Hats/sketch.png");
  EXPECT_EQ(*library_move("Props/Hats/cap.png", "Props/My face filters", clock_), "Props/My face filters/cap.png");
  EXPECT_EQ(*library_rename("Props/Hats", "Caps", clock_), "Props/Caps");
}

// No wait brings a missing entry back: it gets its answer at once, never holding the library's
// turn (and every save waiting on it) through the tries a busy entry gets. A picture deleted
// while its move waited reads as gone, as one missing at the start does.
TEST_F(FolderCommands, AMissingEntryIsAnsweredAtOnce) {
  EXPECT_EQ(library_rename("Props/gone", "x", clock_).error().text,
            "Windows is still busy with this folder. Try again in a moment.");
  EXPECT_EQ(library_rename("Props/gone/cat.png", "dog.png", clock_).error().text,
            "Windows is still busy with this folder. Try again in a moment.");
  EXPECT_EQ(clock_.elapsed, std::chrono::milliseconds(0));
  auto sky = put("Backgrounds/sky.png");
  files::ScopedFaults deleted_meanwhile([&](files::Op op, const path&) -> std::optional<int> {
    if (op == files::Op::rename) std::filesystem::remove(sky);
    return std::nullopt;
  });
  EXPECT_EQ(library_move("Backgrounds/sky.png", "Props/Sky", clock_).error().text,
            "that picture is not there any more");
  EXPECT_EQ(clock_.elapsed, std::chrono::milliseconds(0));
}

// A name of 80 four-byte characters is 320 bytes: cut to what the file system takes, it is made,
// and renamed to at once.
TEST_F(FolderCommands, NamesOfManyBytesAreCutToWhatTheFileSystemTakes) {
  std::string rockets;
  for (int i = 0; i < 80; ++i) rockets += "\U0001F680";
  std::string kept = rockets.substr(0, 63 * 4);
  EXPECT_EQ(*library_mkdir("Props/" + rockets, clock_), "Props/" + kept);
  put("Props/Farm/cow.png");
  EXPECT_EQ(*library_rename("Props/Farm", "x" + rockets, clock_), "Props/x" + kept);
  EXPECT_EQ(clock_.elapsed, std::chrono::milliseconds(0));
}

// Waiting cannot mend a name too long or a read-only or full drive: no retries, and the teacher
// reads the write failure sentence instead of "busy". A busy entry is still tried 15 times.
TEST_F(FolderCommands, RenameAndMoveRetryOnlyWhatAMomentMayClear) {
  put("Props/Farm/cow.png");
  for (int code : {ENAMETOOLONG, EROFS, ENOSPC}) {
    clock_.elapsed = {};
    files::ScopedFaults faults([code](files::Op op, const path&) -> std::optional<int> {
      return op == files::Op::rename ? std::optional<int>(code) : std::nullopt;
    });
    EXPECT_EQ(library_rename("Props/Farm", "Barn", clock_).error().text, kWriteFailureText) << code;
    EXPECT_EQ(library_move("Props/Farm/cow.png", "Props/Barn", clock_).error().text, kWriteFailureText) << code;
    EXPECT_EQ(clock_.elapsed, std::chrono::milliseconds(0)) << code;
  }
  clock_.elapsed = {};
  files::ScopedFaults busy([](files::Op op, const path&) -> std::optional<int> {
    return op == files::Op::rename ? std::optional<int>(EBUSY) : std::nullopt;
  });
  EXPECT_EQ(library_rename("Props/Farm", "Barn", clock_).error().text,
            "Windows is still busy with this folder. Try again in a moment.");
  EXPECT_EQ(clock_.elapsed, std::chrono::milliseconds(3000));
}

TEST_F(FolderCommands, MoveOnlyIntoPropFolders) {
  put("Backgrounds/sky.png", "sky");
  put("Props/Sky/sky.png", "other sky");
  EXPECT_EQ(library_move("Backgrounds/sky.png", "Props", clock_).error().text,
            "pictures can only move into a prop folder");
  EXPECT_EQ(library_move("Backgrounds/sky.png", "props/x", clock_).error().text,
            "pictures can only move into a prop folder");
  EXPECT_EQ(library_move("Backgrounds/sky.png", "Props/../Snapshots", clock_).error().text,
            "not allowed: Props/../Snapshots");
  EXPECT_EQ(library_move("Backgrounds", "Props/Sky", clock_).error().text,
            "that picture is not there any more");
  EXPECT_EQ(library_move("Backgrounds/none.png", "Props/Sky", clock_).error().text,
            "that picture is not there any more");
  EXPECT_EQ(*library_move("Backgrounds/sky.png", "Props/Sky", clock_), "Props/Sky/sky (2).png");
  EXPECT_EQ(read(root() / "Props/Sky/sky.png"), "other sky");
  EXPECT_EQ(read(root() / "Props/Sky/sky (2).png"), "sky");
  EXPECT_EQ(*library_move("Props/Sky/sky.png", "Props/Sky", clock_), "Props/Sky/sky.png");
  EXPECT_EQ(*library_move("Props/Sky/sky.png", "Props/New Folder", clock_), "Props/New Folder/sky.png");
}

TEST_F(FolderCommands, MoveThatWindowsKeepsRefusingGivesThePictureBusyText) {
  put("Backgrounds/sky.png");
  files::ScopedFaults faults([](files::Op op, const path&) -> std::optional<int> {
    return op == files::Op::rename ? std::optional<int>(EBUSY) : std::nullopt;
  });
  EXPECT_EQ(library_move("Backgrounds/sky.png", "Props/Sky", clock_).error().text,
            "Windows is still busy with this picture. Try again in a moment.");
  EXPECT_TRUE(files::exists(root() / "Backgrounds/sky.png"));
}

// A link is an entry of its own: renaming or moving it onto the name of the file it reaches
// takes the next free name and leaves that file's bytes alone.
TEST_F(FolderCommands, LinksNeverTakeThePlaceOfTheFileTheyReach) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<Result<std::string>()> run;
    const char* answer;
  };
  std::vector<Case> cases = {
      {"symbolic link renamed to its target's name",
       [&] { fs::create_symlink("real.png", root() / "Props/A/link.png"); },
       [&] { return library_rename("Props/A/link.png", "real.png", clock_); }, "Props/A/real (2).png"},
      {"symbolic link moved into its target's folder",
       [&] { fs::create_symlink("../A/real.png", root() / "Props/B/real.png"); },
       [&] { return library_move("Props/B/real.png", "Props/A", clock_); }, "Props/A/real (2).png"},
      {"hard link renamed to the other link's name",
       [&] { fs::create_hard_link(root() / "Props/A/real.png", root() / "Props/A/twin.png"); },
       [&] { return library_rename("Props/A/twin.png", "real.png", clock_); }, "Props/A/real (2).png"},
      {"hard link moved next to the other link",
       [&] { fs::create_hard_link(root() / "Props/A/real.png", root() / "Props/B/real.png"); },
       [&] { return library_move("Props/B/real.png", "Props/A", clock_); }, "Props/A/real (2).png"},
  };
  for (auto& c : cases) {
    fs::remove_all(root() / "Props");
    put("Props/A/real.png", "real bytes");
    fs::create_directories(root() / "Props/B");
    c.make();
    auto answer = c.run();
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error().text;
    EXPECT_EQ(*answer, c.answer) << c.what;
    EXPECT_FALSE(fs::is_symlink(root() / "Props/A/real.png")) << c.what;
    EXPECT_EQ(read(root() / "Props/A/real.png"), "real bytes") << c.what;
    EXPECT_EQ(read(root() / c.answer), "real bytes") << c.what;
  }
  // A change of letter case alone still renames in place.
  EXPECT_EQ(*library_rename("Props/A/real.png", "REAL.png", clock_), "Props/A/REAL.png");
  EXPECT_EQ(read(root() / "Props/A/REAL.png"), "real bytes");
}

class FakeBin final : public RecycleBin {
 public:
  TrashOutcome answer;
  int calls = 0;
  TrashOutcome move_to_bin(const path&) override {
    ++calls;
    return answer;
  }
};

TEST_F(FolderCommands, DeleteRefusesProtectedFoldersInAnySpelling) {
  FakeBin bin;
  for (const char* p : {"", "SNAPSHOTS", "Props", "recordings", "Packs/", "Props.", "Props ", "\\Props.\\"})
    EXPECT_EQ(library_delete(p, bin, clock_).error().text, "this folder can't be removed") << p;
  for (const char* p : {"Props/..", "Props/../Props", "C:/Props"})
    EXPECT_EQ(library_delete(p, bin, clock_).error().text, std::string("not allowed: ") + p) << p;
  EXPECT_EQ(bin.calls, 0);
}

// The bin is asked again, 200 ms apart and 15 times at most, only while the system says another
// program holds the entry; any other refusal answers at once with its code.
TEST_F(FolderCommands, DeleteRetriesTheBinOnlyWhileTheEntryIsInUse) {
  put("Props/A/cat.png");
  struct Case {
    const char* what;
    TrashOutcome answer;
    int calls;
    int waited_ms;
    const char* text;
  };
  for (const auto& c : {Case{"in use", {32, false, true}, 15, 3000, "couldn't move it to the Recycle Bin (code 32)"},
                        Case{"refused", {5, false, false}, 1, 0, "couldn't move it to the Recycle Bin (code 5)"},
                        Case{"aborted", {0, true, false}, 1, 0, "couldn't move it to the Recycle Bin (code 0)"}}) {
    SCOPED_TRACE(c.what);
    FakeBin bin;
    bin.answer = c.answer;
    clock_.elapsed = {};
    EXPECT_EQ(library_delete("Props/A/cat.png", bin, clock_).error().text, c.text);
    EXPECT_EQ(bin.calls, c.calls);
    EXPECT_EQ(clock_.elapsed, std::chrono::milliseconds(c.waited_ms));
  }
  EXPECT_TRUE(files::exists(root() / "Props/A/cat.png"));
  // A folder in Packs the bin will not take is handed to the packs' remover, whose answer is the
  // delete's; a folder it says holds no pack, one outside Packs, or no remover: nothing goes.
  std::vector<path> asked;
  auto remover = [&](const path& folder) -> std::optional<Result<void>> {
    asked.push_back(folder);
    if (folder.filename() != "zoo") return std::nullopt;
    return Result<void>(Error{"what stayed"});
  };
  put("Packs/zoo/manifest.json");
  put("Packs/mine/mine.png");
  put("Props/zoo/cat.png");
  for (auto [folder, with_remover, text] :
       {std::tuple<const char*, bool, const char*>{"Packs/zoo", true, "what stayed"},
        {"Packs/mine", true, "couldn't move it to the Recycle Bin (code 5)"},
        {"Props/zoo", true, "couldn't move it to the Recycle Bin (code 5)"},
        {"Packs/zoo", false, "couldn't move it to the Recycle Bin (code 5)"}}) {
    FakeBin bin;
    bin.answer = {5, false, false};
    EXPECT_EQ(
        library_delete(folder, bin, clock_, with_remover ? PackRemover(remover) : PackRemover()).error().text,
        text)
        << folder;
    EXPECT_TRUE(files::exists(root() / folder)) << folder;
  }
  EXPECT_EQ(asked, (std::vector<path>{root() / "Packs/zoo", root() / "Packs/mine"}));
}

// The system's bin says a missing file is missing, not in use: the studio deletes a face filter's
// parts files whether or not they were ever made, and each answers at once.
TEST_F(FolderCommands, DeletingAMissingFileAsksTheSystemBinOnce) {
  auto saved = env::get("XDG_DATA_HOME");
  env::set("XDG_DATA_HOME", (temp_.path() / "data").string());
  struct Counting final : RecycleBin {
    int calls = 0;
    TrashOutcome move_to_bin(const path& entry) override {
      ++calls;
      return system_recycle_bin().move_to_bin(entry);
    }
  } bin;
  put("Props/My face filters/fox.png");
  for (const char* part : {"fox closed.png", "fox smiling.png", "fox mouth open.png", "fox.mask.json"}) {
    SCOPED_TRACE(part);
    bin.calls = 0;
    auto r = library_delete(std::string("Props/My face filters/_parts/") + part, bin, clock_);
    EXPECT_EQ(r.error().text, fmt::format("couldn't move it to the Recycle Bin (code {})", ENOENT));
    EXPECT_EQ(bin.calls, 1);
  }
  EXPECT_EQ(clock_.elapsed, std::chrono::steady_clock::duration{});
  EXPECT_TRUE(library_delete("Props/My face filters/fox.png", bin, clock_).ok());
  if (saved)
    env::set("XDG_DATA_HOME", *saved);
  else
    env::unset("XDG_DATA_HOME");
}

// The real trash of this desktop: the item and its info file, restorable by a file manager.
TEST_F(FolderCommands, DeletedPicturesGoToTheFreedesktopTrash) {
  auto saved = env::get("XDG_DATA_HOME");
  env::set("XDG_DATA_HOME", (temp_.path() / "data").string());
  put("Props/A/cat.png", "meow");
  put("Props/B/cat.png", "purr");
  put("Props/C d/x y.png", "x");
  ASSERT_TRUE(library_delete("Props/A/cat.png", system_recycle_bin(), clock_).ok());
  ASSERT_TRUE(library_delete("Props/B/cat.png", system_recycle_bin(), clock_).ok());
  ASSERT_TRUE(library_delete("Props/C d", system_recycle_bin(), clock_).ok());
  auto trash = temp_.path() / "data/Trash";
  EXPECT_FALSE(files::exists(root() / "Props/A/cat.png"));
  EXPECT_EQ(read(trash / "files/cat.png"), "meow");
  EXPECT_EQ(read(trash / "files/cat.png.2"), "purr");
  EXPECT_EQ(read(trash / "files/C d/x y.png"), "x");
  auto info = read(trash / "info/cat.png.trashinfo");
  auto escaped = (root() / "Props/A/cat.png").string();
  for (size_t at; (at = escaped.find(' ')) != std::string::npos;) escaped.replace(at, 1, "%20");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + escaped + "\nDeletionDate=", 0), 0u) << info;
  auto folder_info = read(trash / "info/C d.trashinfo");
  EXPECT_NE(folder_info.find("/Props/C%20d\n"), std::string::npos) << folder_info;
  EXPECT_FALSE(library_delete("Props/A/gone.png", system_recycle_bin(), clock_).ok());
  if (saved)
    env::set("XDG_DATA_HOME", *saved);
  else
    env::unset("XDG_DATA_HOME");
}

class FakeShell final : public DesktopShell {
 public:
  std::vector<std::string> calls;
  Result<void> refuse;
  Result<void> open_url(const std::string& url) override { return calls.push_back("url " + url), refuse; }
  Result<void> show_in_folder(const std::filesystem::path& f) override {
    return calls.push_back("select " + f.string()), refuse;
  }
  Result<void> open_folder(const std::filesystem::path& f) override {
    return calls.push_back("folder " + f.string()), refuse;
  }
};

TEST_F(FolderCommands, OpenShowsFoldersAndSelectsFiles) {
  put("Props/A/cat.png");
  FakeShell shell;
  ASSERT_TRUE(library_open(std::nullopt, shell).ok());
  ASSERT_TRUE(library_open(std::string("Props/A/cat.png"), shell).ok());
  ASSERT_TRUE(library_open(std::string("Props/A"), shell).ok());
  ASSERT_TRUE(library_open(std::string("Props/missing.png"), shell).ok());
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"folder " + root().string(),
                                                   "select " + (root() / "Props/A/cat.png").string(),
                                                   "folder " + (root() / "Props/A").string(),
                                                   "folder " + (root() / "Props/missing.png").string()}));
  EXPECT_EQ(library_open(std::string("../x"), shell).error().text, "not allowed: ../x");
  shell.refuse = Error{"No such file or directory (os error 2)", 2};
  EXPECT_EQ(library_open(std::string("Props/A"), shell).error().text,
            "No such file or directory (os error 2)");
  EXPECT_EQ(log_lines().back(), "[library] opening " + (root() / "Props/A").string() +
                                    " failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qvcam::library
