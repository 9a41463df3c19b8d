/*
 * Tests of the library's file commands: saving pictures, overwriting face filter files, starting
 * and appending recordings, finishing them, and saving whole face filters. Each test calls a
 * command with Header values and the fixture's clock_, then checks the relative path it answers or
 * its error text, the bytes on disk and the log lines. Failures are injected through
 * files::ScopedFaults, whose hook gets each operation and path and answers an errno to fail it or
 * nullopt to let it through. FileSizeCap cuts writes short for real. Retries are counted against
 * the clock's elapsed time.
 */
#include "library/file_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "library/finisher.h"
#include "library/folder_commands.h"
#include "library/paths.h"
#include "library/tests/library_fixture.h"
#include "platform/files.h"
#include "platform/tests/file_size_cap.h"

namespace qvcam::library {
namespace {

using testing::LibraryTest;

// Shares the LibraryTest root, clock and helpers; adds only a save helper.
class FileCommands : public LibraryTest {
 protected:
  // A null folder or name sends that header as absent, not empty; the body defaults to "PNG".
  Result<std::string> save(const char* folder, const char* name, RawBody body = "PNG") {
    return library_save(folder ? Header(folder) : std::nullopt, name ? Header(name) : std::nullopt, body,
                        clock_);
  }
};

TEST_F(FileCommands, SaveAnswersFreeNamesAndMakesFolders) {
  put("Props/Animals/cat.png", "old");
  // The existing cat.png keeps its bytes; the new picture takes the first free number.
  EXPECT_EQ(*save("Props/Animals", "cat.png", "new"), "Props/Animals/cat (2).png");
  EXPECT_EQ(read(root() / "Props/Animals/cat.png"), "old");
  EXPECT_EQ(read(root() / "Props/Animals/cat (2).png"), "new");
  // The decoded "/" does not make a subfolder: the cleaned name keeps it as one component, "my
  // cat.png".
  EXPECT_EQ(*save("Props/New", "my%2Fcat.png"), "Props/New/my cat.png");
  // An empty folder saves at the root itself; the upper-case extension passes because extension_of
  // lower-cases it.
  EXPECT_EQ(*save("", "x.PNG"), "x.PNG");
  EXPECT_EQ(*save("Snapshots", "Snapshot%201.png"), "Snapshots/Snapshot 1.png");
  // A device word as the stem gets "_" after it, before the extension.
  EXPECT_EQ(*save("Props", "CON.png"), "Props/CON_.png");
  // A name too long for the library is cut, not refused, and keeps its extension.
  const std::string long_name = std::string(100, 'L') + ".png";
  // 76 letters plus ".png" is 80 characters, the cleaned-name limit, so the cut keeps the
  // extension whole.
  const std::string cut = "Props/Long/" + std::string(76, 'L');
  EXPECT_EQ(*save("Props/Long", long_name.c_str()), cut + ".png");
  // The number is added after the cut, so this name is 84 characters.
  EXPECT_EQ(*save("Props/Long", long_name.c_str()), cut + " (2).png");
}

// Each number is put on the name asked for, never on the last name tried: "New (3)", not "New (2) (3)".
TEST_F(FileCommands, FourCopiesThroughEachRoadTakeNumbersOnTheAskedName) {
  // Four sources for the roads that need one per call: a sky.png in each of four folders for the
  // moves, and a.png to d.png for the renames.
  for (int i = 0; i < 4; ++i) {
    put("Backgrounds/" + std::to_string(i) + "/sky.png");
    put("Props/Loose/" + std::string(1, char('a' + i)) + ".png");
  }
  struct Road {
    const char* name;
    // The call index picks a fresh source for rename and move; the other roads ignore it.
    std::function<Result<std::string>(int)> make;
    std::vector<std::string> want;
  };
  const std::vector<Road> roads = {
      {"save", [&](int) { return save("Props", "cat.png"); },
       {"Props/cat.png", "Props/cat (2).png", "Props/cat (3).png", "Props/cat (4).png"}},
      {"new folder", [&](int) { return library_mkdir("Props/New", clock_); },
       {"Props/New", "Props/New (2)", "Props/New (3)", "Props/New (4)"}},
      {"new recording",
       [&](int) { return new_recording_file("Recordings", "Recording 1.mp4", clock_); },
       {"Recordings/Recording 1.mp4", "Recordings/Recording 1 (2).mp4", "Recordings/Recording 1 (3).mp4",
        "Recordings/Recording 1 (4).mp4"}},
      {"rename",
       [&](int i) { return library_rename("Props/Loose/" + std::string(1, char('a' + i)) + ".png", "dog.png", clock_); },
       {"Props/Loose/dog.png", "Props/Loose/dog (2).png", "Props/Loose/dog (3).png", "Props/Loose/dog (4).png"}},
      {"move",
       [&](int i) { return library_move("Backgrounds/" + std::to_string(i) + "/sky.png", "Props/Sky", clock_); },
       {"Props/Sky/sky.png", "Props/Sky/sky (2).png", "Props/Sky/sky (3).png", "Props/Sky/sky (4).png"}},
  };
  for (const auto& road : roads) {
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
      auto made = road.make(i);
      // A failure is recorded as text so it shows in place within the compared list.
      got.push_back(made ? *made : "error: " + made.error().text);
    }
    EXPECT_EQ(got, road.want) << road.name;
  }
}

// Every case runs once while the array is built, in order. All are refusals, so none changes the
// disk for the next.
TEST_F(FileCommands, RefusalsOfEachCommand) {
  struct Case {
    Result<std::string> got;
    std::string text;
  } cases[] = {
      {save(nullptr, "cat.png"), "missing x-folder"},
      {save("Props", nullptr), "missing x-name"},
      {save("Props\xC3\xA9", "cat.png"), "missing x-folder"},
      {save("Props/..", "cat.png"), "not allowed: Props/.."},
      {save("Props/%2E%2E", "cat.png"), "not allowed: Props/.."},
      {save("Props%5C..%5C..", "cat.png"), "not allowed: Props/../.."},
      {save("C:%5CWindows", "cat.png"), "not allowed: C:/Windows"},
      {save("Props/x%00y", "cat.png"), std::string("not allowed: Props/x\0y", 22)},
      {save("Props/NUL", "cat.png"), "not allowed: Props/NUL"},
      {save("Props", "cat.txt"), "only pictures can be saved here"},
      {save("Props", ""), "only pictures can be saved here"},
      // The headers are checked before the body; a call without raw bytes is refused only then.
      {save(nullptr, "cat.png", std::nullopt), "missing x-folder"},
      {save("Props", nullptr, std::nullopt), "missing x-name"},
      {save("Props/..", "cat.png", std::nullopt), "expected raw bytes"},
      {library_overwrite(std::nullopt, std::nullopt, clock_), "missing x-path"},
      {library_overwrite(Header("Props/../x.png"), std::nullopt, clock_), "expected raw bytes"},
      {library_overwrite(std::nullopt, "x", clock_), "missing x-path"},
      {library_overwrite(Header("Props/Animals/cat.png"), "x", clock_), "only masks can be saved again"},
      {library_overwrite(Header("props/My face filters/fox.png"), "x", clock_),
       "only masks can be saved again"},
      {library_overwrite(Header("Props/My face filters/fox.txt"), "x", clock_),
       "only masks can be saved again"},
      {library_overwrite(Header("Props/My face filters/../../x.png"), "x", clock_),
       "not allowed: Props/My face filters/../../x.png"},
      {new_recording_file("Snapshots", "a.mp4", clock_), "only recordings get a new empty file"},
      {new_recording_file("Recordings", "a.mov", clock_), "only recordings get a new empty file"},
      {new_recording_file("Recordings/..", "a.mp4", clock_), "not allowed: Recordings/.."},
  };
  for (const auto& c : cases) {
    // The streamed *c.got is evaluated only when the assertion fails, that is, when got holds a
    // value.
    ASSERT_FALSE(c.got.ok()) << c.text << " got " << *c.got;
    EXPECT_EQ(c.got.error().text, c.text);
  }
  auto append = [&](const char* rel) { return library_append(Header(rel), "piece", clock_); };
  EXPECT_EQ(library_append(std::nullopt, "x", clock_).error().text, "missing x-path");
  EXPECT_EQ(library_append(std::nullopt, std::nullopt, clock_).error().text, "missing x-path");
  // The body is checked before the recording rule, so a snapshot path without bytes still gets
  // "expected raw bytes".
  EXPECT_EQ(library_append(Header("Snapshots/x.mp4"), std::nullopt, clock_).error().text, "expected raw bytes");
  EXPECT_EQ(append("Recordings/x.mp4/../y.mp4").error().text, "not allowed: Recordings/x.mp4/../y.mp4");
  EXPECT_EQ(append("Snapshots/x.mp4").error().text, "only recordings are saved piece by piece");
  EXPECT_EQ(append("Recordings/x.png").error().text, "only recordings are saved piece by piece");
  // Percent-decoded ".." is caught just as a written one is.
  EXPECT_EQ(append("Recordings/%2E%2E/x.mp4").error().text, "not allowed: Recordings/../x.mp4");
}

TEST_F(FileCommands, OverwriteReplacesAFaceFilterWhole) {
  put("Props/My face filters/_parts/fox.mask.json", "{\"v\":1}");
  // The x-path header is percent-decoded before it is resolved.
  auto r = library_overwrite(Header("Props/My%20face%20filters/_parts/fox.mask.json"), "{\"v\":2}", clock_);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "Props/My face filters/_parts/fox.mask.json");
  EXPECT_EQ(read(root() / "Props/My face filters/_parts/fox.mask.json"), "{\"v\":2}");
  // A face filter file that is not there yet may also be written through overwrite.
  EXPECT_EQ(*library_overwrite(Header("Props/My face filters/new.png"), "p", clock_),
            "Props/My face filters/new.png");
}

TEST_F(FileCommands, NewRecordingFilesAreEmptyAndNeverShared) {
  EXPECT_EQ(*new_recording_file("Recordings", "Recording 1.mp4", clock_), "Recordings/Recording 1.mp4");
  EXPECT_EQ(*new_recording_file("Recordings", "Recording 1.mp4", clock_), "Recordings/Recording 1 (2).mp4");
  // The first name stays an empty file; the second call took a numbered name instead of sharing
  // it.
  EXPECT_EQ(std::filesystem::file_size(root() / "Recordings/Recording 1.mp4"), 0u);
}

TEST_F(FileCommands, AppendsLandInOrderAndCreateTheFile) {
  std::filesystem::create_directories(root() / "Recordings");
  ASSERT_TRUE(library_append(Header("Recordings/x.webm"), "one,", clock_).ok());
  // An empty piece succeeds and adds nothing.
  ASSERT_TRUE(library_append(Header("Recordings/x.webm"), "", clock_).ok());
  ASSERT_TRUE(library_append(Header("Recordings/x.webm"), "two", clock_).ok());
  EXPECT_EQ(read(root() / "Recordings/x.webm"), "one,two");
}

// The page sends a failed piece again: a piece that stopped part-way must leave nothing, or the
// retry lands behind a torn copy and spoils every later fragment.
TEST_F(FileCommands, APieceThatFailsPartWayAddsNothingSoItsRetryLandsWhole) {
  // The answered relative path serves as the x-path of every append below.
  auto rel = *new_recording_file("Recordings", "capped.webm", clock_);
  ASSERT_TRUE(library_append(Header(rel), "first,", clock_).ok());
  {
    // A 10-byte cap with the 6 bytes of "first," already written: the 12-byte piece would make 18,
    // so the append fails. Once the cap's scope ends, the same piece is sent again and lands
    // whole.
    qvcam::testing::FileSizeCap cap(10);
    EXPECT_EQ(library_append(Header(rel), "second piece", clock_).error().text, kWriteFailureText);
  }
  EXPECT_EQ(read(root() / rel), "first,");
  ASSERT_TRUE(library_append(Header(rel), "second piece", clock_).ok());
  EXPECT_EQ(read(root() / rel), "first,second piece");
}

// A piece that arrives after the finish would land behind the rewritten file's "mdat".
TEST_F(FileCommands, AnAppendAfterTheFinishIsRefused) {
  auto rel = *new_recording_file("Recordings", "late.mp4", clock_);
  // Two box headers of 16 and 8 bytes make 24. The explicit length keeps the zero bytes.
  std::string ftyp_moov(
      "\0\0\0\x10"
      "ftypisom\0\0\0\0"
      "\0\0\0\x08"
      "moov",
      24);
  ASSERT_TRUE(library_append(Header(rel), ftyp_moov, clock_).ok());
  ASSERT_TRUE(library_finish_recording(rel, clock_).ok());
  EXPECT_EQ(library_append(Header(rel), "late piece", clock_).error().text,
            "this recording is already finished");
  // The refused piece added nothing, and the finish left these bytes as they were.
  EXPECT_EQ(read(root() / rel), ftyp_moov);
}

TEST_F(FileCommands, WriteFailuresGiveTheTeachersSentenceAndALogLine) {
  // Only writes, appends and creates inside the root fail, with ENOSPC; reads and renames go
  // through.
  files::ScopedFaults faults([this](files::Op op, const path& p) -> std::optional<int> {
    bool library = lies_inside(root(), p);
    if (library && (op == files::Op::write || op == files::Op::append || op == files::Op::create))
      return ENOSPC;
    return std::nullopt;
  });
  EXPECT_EQ(save("Props/A", "cat.png").error().text, kWriteFailureText);
  EXPECT_EQ(library_append(Header("Recordings/r.webm"), "x", clock_).error().text, kWriteFailureText);
  EXPECT_EQ(new_recording_file("Recordings", "r.mp4", clock_).error().text, kWriteFailureText);
  // One log line per failed command, in call order, each naming the action and the full path.
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[library] saving a picture failed for " + (root() / "Props/A/cat.png").string() +
                          ": No space left on device (os error 28)");
  EXPECT_EQ(lines[1], "[library] recording failed for " + (root() / "Recordings/r.webm").string() +
                          ": No space left on device (os error 28)");
  EXPECT_EQ(lines[2], "[library] starting a recording failed for " + (root() / "Recordings/r.mp4").string() +
                          ": No space left on device (os error 28)");
}

// The names in a folder, hidden ones included.
std::vector<std::string> entries_of(const path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A save that fails at any step leaves no picture (empty or partial) and no work file, and the
// name stays free for the next save.
TEST_F(FileCommands, AFailedSaveLeavesNothingBehind) {
  put("Props/A/dog.png", "dog");
  // Create, write and rename each fail in turn, every time with ENOSPC inside the root.
  for (auto failing : {files::Op::create, files::Op::write, files::Op::rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    {
      files::ScopedFaults faults([&](files::Op op, const path& p) -> std::optional<int> {
        return op == failing && lies_inside(root(), p) ? std::optional<int>(ENOSPC) : std::nullopt;
      });
      EXPECT_EQ(save("Props/A", "cat.png", "picture bytes").error().text, kWriteFailureText);
    }
    // Only dog.png is left: neither a partial cat.png nor a hidden work file remains.
    EXPECT_EQ(entries_of(root() / "Props/A"), std::vector<std::string>{"dog.png"});
    EXPECT_EQ(*save("Props/A", "cat.png", "picture bytes"), "Props/A/cat.png");
    EXPECT_EQ(read(root() / "Props/A/cat.png"), "picture bytes");
    // Removed so the next round asks for the same free name again.
    std::filesystem::remove(root() / "Props/A/cat.png");
  }
}

// A face filter saved again on a full disk keeps its old picture whole, and no try leaves its work
// file holding the space it took: injected at each step, and cut short for real by the drive.
TEST_F(FileCommands, AFailedOverwriteKeepsTheOldFileAndLeavesNoWorkFile) {
  auto fox = put("Props/My face filters/fox.png", "old fox");
  // A name containing ".tmp" would be a work file left by a failed try.
  auto no_work_file = [&] {
    for (const auto& name : entries_of(fox.parent_path())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  };
  for (auto failing : {files::Op::write, files::Op::flush, files::Op::rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    int tries = 0;
    files::ScopedFaults faults([&](files::Op op, const path& p) -> std::optional<int> {
      // The comma expression counts the try, then answers ENOSPC.
      if (op == failing && lies_inside(root(), p)) return ++tries, ENOSPC;
      return std::nullopt;
    });
    EXPECT_EQ(library_overwrite(Header("Props/My face filters/fox.png"), "new fox", clock_).error().text,
              kWriteFailureText);
    // The overwrite went through all 15 tries at each failing step before reporting the write
    // failure.
    EXPECT_EQ(tries, 15);
    EXPECT_EQ(read(fox), "old fox");
    no_work_file();
  }
  {
    // A 64-byte cap on a 4096-byte body: the drive cuts the write short, with no injected error.
    qvcam::testing::FileSizeCap cap(64);
    EXPECT_EQ(library_overwrite(Header("Props/My face filters/fox.png"), std::string(4096, 'f'), clock_).error().text,
              kWriteFailureText);
  }
  EXPECT_EQ(read(fox), "old fox");
  no_work_file();
}

// The free name is taken only when the whole picture is in place: a file that another program
// makes under that name in between is kept, and the picture takes the next number.
TEST_F(FileCommands, ASaveNeverReplacesAFileMadeWhileItWrites) {
  std::filesystem::create_directories(root() / "Props/A");
  // The hook runs just before the rename onto cat.png and makes that file with other bytes first.
  // The exists test limits this to the first such rename.
  files::ScopedFaults faults([&](files::Op op, const path& p) -> std::optional<int> {
    if (op == files::Op::rename && p.filename() == "cat.png" && !std::filesystem::exists(p))
      std::ofstream(p, std::ios::binary) << "theirs";
    return std::nullopt;
  });
  // The rename does not replace "theirs": the picture moves on to the next number.
  EXPECT_EQ(*save("Props/A", "cat.png", "ours"), "Props/A/cat (2).png");
  EXPECT_EQ(read(root() / "Props/A/cat.png"), "theirs");
  EXPECT_EQ(read(root() / "Props/A/cat (2).png"), "ours");
  // Only the two pictures are there, so the work file of the save took one of these names and left
  // nothing else.
  EXPECT_EQ(entries_of(root() / "Props/A"), (std::vector<std::string>{"cat (2).png", "cat.png"}));
}

TEST_F(FileCommands, AFolderThatCannotBeMadeIsAWriteFailure) {
  files::ScopedFaults faults([this](files::Op op, const path& p) -> std::optional<int> {
    return op == files::Op::create_folders && lies_inside(root(), p) ? std::optional<int>(EROFS)
                                                                     : std::nullopt;
  });
  EXPECT_EQ(save("Props/New", "cat.png").error().text, kWriteFailureText);
  EXPECT_EQ(log_lines().at(0), "[library] making the folder failed for " + (root() / "Props/New").string() +
                                   ": Read-only file system (os error 30)");
}

TEST_F(FileCommands, OverwriteRetriesFifteenTimesTwoHundredMillisecondsApart) {
  int tries = 0;
  files::ScopedFaults faults([&](files::Op op, const path& p) -> std::optional<int> {
    if (op == files::Op::create && lies_inside(root(), p)) return ++tries, EACCES;
    return std::nullopt;
  });
  auto r = library_overwrite(Header("Props/My face filters/fox.png"), "p", clock_);
  EXPECT_EQ(r.error().text, kWriteFailureText);
  EXPECT_EQ(tries, 15);
  // The fixture's clock adds up the waits: 15 tries at 200 ms each gives 3000 ms.
  EXPECT_EQ(clock_.elapsed, std::chrono::milliseconds(3000));
}


// One face filter's save: its picture, then its parts as "x-parts" names and sizes them.
struct FilterBody {
  std::string body;
  std::string parts;
};
// The body is the picture followed by each part's bytes in list order. x-parts lists "ending:size"
// joined by commas; for example, {" closed.png", "new closed"} adds " closed.png:10".
FilterBody filter_body(const std::string& picture, const std::vector<std::pair<std::string, std::string>>& parts) {
  FilterBody f{picture, ""};
  for (const auto& [ending, bytes] : parts) {
    f.body += bytes;
    f.parts += (f.parts.empty() ? "" : ",") + ending + ":" + std::to_string(bytes.size());
  }
  return f;
}

// A filter's files as they stand: picture, the three state pictures and the record.
std::vector<std::string> filter_files(const path& root, const std::string& stem) {
  std::vector<std::string> got;
  for (const auto& name : {"Props/My face filters/" + stem + ".png", "Props/My face filters/_parts/" + stem + " closed.png",
                           "Props/My face filters/_parts/" + stem + " smiling.png",
                           "Props/My face filters/_parts/" + stem + ".mask.json"}) {
    std::ifstream in(root / name, std::ios::binary);
    got.push_back(in ? std::string(std::istreambuf_iterator<char>(in), {}) : "-");
  }
  return got;
}

// No work file of a save is left anywhere in the face filter folder.
void no_saving_files(const path& folder) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    EXPECT_FALSE(saving_work_pid(e.path().filename().string())) << e.path();
}

// Saved again, a filter's files land together: written over in place with their backups, or, when
// any of them fails on the way, all left as they were.
TEST_F(FileCommands, AFaceFilterSavedAgainLandsWholeOrNotAtAll) {
  put("Props/My face filters/fox.png", "old fox");
  put("Props/My face filters/_parts/fox closed.png", "old closed");
  put("Props/My face filters/_parts/fox smiling.png", "old smiling");
  put("Props/My face filters/_parts/fox.mask.json", "{\"v\":1}");
  const std::vector<std::string> old{"old fox", "old closed", "old smiling", "{\"v\":1}"};
  auto f = filter_body("new fox", {{" closed.png", "new closed"}, {" smiling.png", "new smiling"}, {".mask.json", "{\"v\":2}"}});
  auto again = [&] {
    return library_save_filter(Header("Props/My face filters/fox.png"), std::nullopt, std::nullopt, Header(f.parts),
                               f.body, clock_);
  };
  // A full disk at the third file's write, or a rename refused at each place in turn, the picture's
  // and every part's: those already placed are put back.
  std::vector<std::pair<files::Op, int>> faults{{files::Op::write, 3}};
  for (int nth = 1; nth <= 4; ++nth) faults.push_back({files::Op::rename, nth});
  for (auto [failing, nth] : faults) {
    SCOPED_TRACE(std::to_string(static_cast<int>(failing)) + " at " + std::to_string(nth));
    std::vector<path> seen;
    files::ScopedFaults fault([&](files::Op op, const path& p) -> std::optional<int> {
      if (op != failing || !lies_inside(root(), p)) return std::nullopt;
      // Renames onto the filter's own names only: putting back is not refused.
      if (failing == files::Op::rename && saving_work_pid(p.filename().string())) return std::nullopt;
      if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
      // For writes, every distinct path from the nth on is refused. For renames, only the nth
      // distinct path is refused, so later renames succeed. With nth 3 for writes, the first two
      // paths go through and the third and later fail.
      const bool refused = failing == files::Op::write ? static_cast<int>(seen.size()) >= nth : seen.size() >= size_t(nth) && p == seen[nth - 1];
      return refused ? std::optional<int>(ENOSPC) : std::nullopt;
    });
    EXPECT_EQ(again().error().text, kWriteFailureText);
    // All four files keep their old bytes after every kind of failure.
    EXPECT_EQ(filter_files(root(), "fox"), old);
    no_saving_files(root() / "Props/My face filters");
  }
  EXPECT_EQ(*again(), "Props/My face filters/fox.png");
  EXPECT_EQ(filter_files(root(), "fox"), (std::vector<std::string>{"new fox", "new closed", "new smiling", "{\"v\":2}"}));
  // After a successful save, the old picture and the old record stay beside the new ones under
  // ".bak" names.
  EXPECT_EQ(read(root() / "Props/My face filters/fox.png.bak"), "old fox");
  EXPECT_EQ(read(root() / "Props/My face filters/_parts/fox.mask.json.bak"), "{\"v\":1}");
  no_saving_files(root() / "Props/My face filters");
}

// A new filter takes the first free name, and its parts take that name's stem.
TEST_F(FileCommands, ANewFaceFilterTakesAFreeNameAndItsPartsFollowIt) {
  put("Props/My face filters/fox.png", "someone's fox");
  auto f = filter_body("fox two", {{" closed.png", "closed two"}, {".mask.json", "{}"}});
  // A new filter sends no x-path; it names a percent-encoded folder and a picture name instead.
  auto saved = library_save_filter(std::nullopt, Header("Props/My%20face%20filters"), Header("fox.png"),
                                   Header(f.parts), f.body, clock_);
  ASSERT_TRUE(saved) << saved.error().text;
  // fox.png is taken, so the picture and its parts all take the stem "fox (2)".
  EXPECT_EQ(*saved, "Props/My face filters/fox (2).png");
  // Only the parts listed were written; the smiling picture was not sent and is absent.
  EXPECT_EQ(filter_files(root(), "fox (2)"), (std::vector<std::string>{"fox two", "closed two", "-", "{}"}));
  EXPECT_EQ(read(root() / "Props/My face filters/fox.png"), "someone's fox");
  no_saving_files(root() / "Props/My face filters");
}

TEST_F(FileCommands, AFaceFilterSaveRefusesWhatIsNoFaceFilter) {
  auto fresh = [&](const char* folder, const char* parts, std::string_view body) {
    return library_save_filter(std::nullopt, Header(folder), Header("fox.png"), parts ? Header(parts) : std::nullopt,
                               body, clock_)
        .error()
        .text;
  };
  EXPECT_EQ(fresh("Props/My face filters", nullptr, "p{}"), "missing x-parts");
  // The record's 2 bytes take the whole 2-byte body, which leaves no picture bytes.
  EXPECT_EQ(fresh("Props/My face filters", ".mask.json:2", "{}"), "expected a picture");
  // A size of 9 exceeds the 3-byte body.
  EXPECT_EQ(fresh("Props/My face filters", ".mask.json:9", "p{}"), "x-parts is larger than the body");
  // An ending that is not one of a face filter's parts is refused, so it never forms a path.
  EXPECT_EQ(fresh("Props/My face filters", "/../../x.png:1", "pp"), "x-parts names a part a face filter does not have");
  // Naming the same part twice is refused in the same way.
  EXPECT_EQ(fresh("Props/My face filters", ".mask.json:1,.mask.json:1", "p{}"),
            "x-parts names a part a face filter does not have");
  EXPECT_EQ(fresh("Props/My face filters", ".mask.json:x", "p{}"), "x-parts is not a list of parts");
  // The face filter save is limited to the face filter folder, whether the filter is new or saved
  // again.
  EXPECT_EQ(fresh("Props/Animals", ".mask.json:2", "p{}"), "only masks can be saved again");
  EXPECT_EQ(library_save_filter(Header("Props/Animals/cat.png"), std::nullopt, std::nullopt, Header(".mask.json:2"),
                                "p{}", clock_)
                .error()
                .text,
            "only masks can be saved again");
  // None of the refusals wrote the picture.
  EXPECT_FALSE(std::filesystem::exists(root() / "Props/My face filters/fox.png"));
}

}  // namespace
}  // namespace qvcam::library
