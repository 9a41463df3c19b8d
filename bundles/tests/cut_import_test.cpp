// Pack updates cut short: a real process doing the import is killed at each step of it, then the
// next start and the next update must give her every file back and leave nothing hidden. Also
// the old folder whose record or listing cannot be read, and "Remove pack" when the bin refuses.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "bundles/importer.h"
#include "bundles/tests/pack_maker.h"
#include "core/library_root.h"
#include "library/folder_commands.h"
#include "library/tests/library_fixture.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/tests/live_process.h"
#include "platform/tests/temp_folder.h"
#include "platform/tests/test_job.h"

namespace qvcam::bundles {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::picture;
using testing::signed_pack;

constexpr const char* kPackName = "Zoo Animals";

// Where a job's import stops for good, as a stalled file system would hold it, until it is killed.
//   "unpacking": writing its first picture into the unpacking folder;
//   "placing": the old folder set aside, the new one not yet in its place;
//   "carrying <n>": moving the n-th of her files into the new folder.
bool stalls_at(const std::string& rule, files::Op op, const fs::path& p, int& carried) {
  const std::string parent = p.parent_path().filename().string();
  if (rule == "unpacking") return op == files::Op::create && parent.starts_with(".importing-");
  if (rule == "placing") return op == files::Op::rename && p.filename() == kPackName;
  if (rule.starts_with("carrying ")) {
    const bool hers =
        op == files::Op::rename && p.string().find(std::string("/") + kPackName + "/") != std::string::npos;
    return hers && ++carried == std::stoi(rule.substr(9));
  }
  return false;
}

// The job of this test program started again (CutImport::start_import): imports the pack file
// into the library root, stalling where its rule says after telling the pipe so. Runs before any
// test and ends the program.
//   QVCAM_TEST_JOB="import\n<library root>\n<pack file>\n<stall rule>"
class ImportJob : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* job = std::getenv("QVCAM_TEST_JOB");
    if (!job || !std::string_view(job).starts_with("import\n")) return;
    std::vector<std::string> lines;
    std::string_view rest(job);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      lines.emplace_back(rest.substr(0, nl));
    lines.emplace_back(rest);
    const int fd = std::atoi(std::getenv("QVCAM_TEST_JOB_FD"));
    const std::string rule = lines.size() > 3 ? lines[3] : "";
    int carried = 0;
    files::ScopedFaults stall([&](files::Op op, const fs::path& p) -> std::optional<int> {
      if (!stalls_at(rule, op, p, carried)) return std::nullopt;
      (void)!::write(fd, "S", 1);
      for (;;) ::pause();
    });
    std::ifstream in(lines[2], std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto added = import_pack(bytes, lines[1]);
    const std::string answer = added ? "done" : "error: " + added.error().text;
    (void)!::write(fd, answer.data(), answer.size());
    ::_exit(0);
  }
};
const auto* const kImportJob = ::testing::AddGlobalTestEnvironment(new ImportJob);

// Every regular file and link below `folder` with its bytes ("link" for a link).
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

std::vector<std::string> hidden_in(const fs::path& packs) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(packs))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

class CutImport : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::trust_test_key();
    env::set("XDG_DATA_HOME", (temp_.path() / "data").string());
    root_ = temp_.path() / "Brindlemoss Cam";
    fs::create_directories(root_);
  }
  void TearDown() override { env::unset("XDG_DATA_HOME"); }

  fs::path packs() const { return root_ / "Packs"; }
  fs::path pack_folder() const { return packs() / kPackName; }

  // A release of the pack: its pictures by path.
  static std::map<std::string, std::string> release(uint32_t n) {
    std::map<std::string, std::string> out{{"a.png", picture(300, n)},
                                           {"animals/lion.png", picture(400, n + 100)}};
    if (n % 2) out["animals/cat.png"] = picture(500, n + 200);  // dropped by every other release
    return out;
  }
  static std::string pack_of(const std::map<std::string, std::string>& pictures) {
    std::vector<Entry> entries;
    for (const auto& [p, bytes] : pictures) entries.push_back({p, bytes, true});
    return signed_pack(testing::props_manifest(kPackName, pictures), entries);
  }
  // Her own files put into the installed pack's folder: in a folder of her own, beside the
  // pack's pictures in one of its folders, and at the top.
  std::map<std::string, std::string> put_hers(int count) {
    std::map<std::string, std::string> hers;
    for (int i = 0; i < count; ++i) {
      std::string rel = i % 4 == 0 ? "animals/her " + std::to_string(i) + ".png"
                        : i % 4 == 1
                            ? "her " + std::to_string(i) + ".png"
                            : "Mine/Term " + std::to_string(i % 7) + "/" + std::to_string(i) + ".png";
      hers[rel] = "HERS " + std::to_string(i);
    }
    for (const auto& [rel, bytes] : hers) {
      fs::create_directories((pack_folder() / rel).parent_path());
      std::ofstream(pack_folder() / rel, std::ios::binary) << bytes;
    }
    return hers;
  }
  // What the pack's folder holds besides the pack's own files of `pictures`.
  std::map<std::string, std::string> hers_in_pack(const std::map<std::string, std::string>& pictures) {
    auto all = files_below(pack_folder());
    EXPECT_EQ(all.erase("manifest.json"), 1u);
    for (const auto& [p, bytes] : pictures) {
      EXPECT_EQ(all[p], bytes) << p;
      all.erase(p);
    }
    return all;
  }

  // This test program started afresh as a job importing `pack` (see ImportJob): it answers "S"
  // once it stalls where `rule` says, else its import's outcome.
  qvcam::testing::TestJob start_import(const std::string& pack, const std::string& rule) {
    const fs::path file = temp_.path() / "update.qvpack";
    std::ofstream(file, std::ios::binary) << pack;
    return qvcam::testing::start_test_job("import\n" + root_.string() + "\n" + file.string() + "\n" + rule,
                                          "InstalledRecord.OnlyAFolderWithAManifestThatReadsIsAPacks");
  }

  qvcam::testing::TempFolder temp_;
  fs::path root_;
};

// The update killed while unpacking, after setting the old folder aside, and halfway through
// moving her 2,000 files: while the killed import's process still runs, a start leaves its work
// alone; after it, the start gives every file of hers back in the pack's folder and leaves no
// hidden folder; the next update keeps them all too.
TEST_F(CutImport, AnUpdateKilledMidwayIsSettledAtTheNextStartAndTheNextUpdate) {
  constexpr int kHers = 2000;
  struct Case {
    const char* rule;
    uint32_t after_start;  // the release in the pack's folder after the start
  };
  for (const auto& c : {Case{"unpacking", 1}, Case{"placing", 1}, Case{"carrying 1000", 2}}) {
    SCOPED_TRACE(c.rule);
    fs::remove_all(packs());
    ASSERT_TRUE(import_pack(pack_of(release(1)), root_));
    const auto hers = put_hers(kHers);

    auto job = start_import(pack_of(release(2)), c.rule);
    ASSERT_EQ(job.next_answer(), "S");
    const auto midway = files_below(packs());
    settle_cut_imports(root_);
    EXPECT_EQ(files_below(packs()), midway) << "a live import's work was touched";
    job.kill();

    settle_cut_imports(root_);
    EXPECT_EQ(hers_in_pack(release(c.after_start)), hers);
    EXPECT_THAT(hidden_in(packs()), ::testing::IsEmpty());
    ASSERT_EQ(list_packs(packs()).size(), 1u);

    auto next = import_pack(pack_of(release(3)), root_);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(hers_in_pack(release(3)), hers);
    EXPECT_THAT(hidden_in(packs()), ::testing::IsEmpty());
  }
}

// The same cut, settled by the next update instead of a start: its own import does it first.
TEST_F(CutImport, TheNextUpdateSettlesACutImportFirst) {
  ASSERT_TRUE(import_pack(pack_of(release(1)), root_));
  const auto hers = put_hers(40);
  auto job = start_import(pack_of(release(2)), "carrying 20");
  ASSERT_EQ(job.next_answer(), "S");
  job.kill();
  auto next = import_pack(pack_of(release(3)), root_);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(hers_in_pack(release(3)), hers);
  EXPECT_THAT(hidden_in(packs()), ::testing::IsEmpty());
}

// Work folders in Packs by who left them: only those of a process that has ended (its id free,
// or now another program's) and of this account are settled; a copy of the program still
// running, and another account, keep theirs.
TEST_F(CutImport, OnlyThisAccountsWorkOfAnEndedProcessIsSettled) {
  ASSERT_TRUE(import_pack(pack_of(release(1)), root_));
  auto gone = qvcam::testing::LiveProcess::copy_of_this_program();
  const uint32_t dead = gone.id();
  gone.end();
  auto copy = qvcam::testing::LiveProcess::copy_of_this_program();
  auto other = qvcam::testing::LiveProcess::another_program();
  struct Case {
    std::string name;
    bool theirs;  // another account's
    bool settled;
  };
  const std::vector<Case> cases = {
      {".importing-" + std::to_string(dead), false, true},
      {".importing-" + std::to_string(other.id()), false, true},
      {".importing-" + std::to_string(copy.id()), false, false},
      {".importing-" + std::to_string(dead) + " (2)", false, false},  // not an import's name
      {".importing-" + std::to_string(dead) + "x", false, false},
      {".replaced-" + std::to_string(dead) + " (2)", true, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(packs() / c.name);
    std::ofstream(packs() / c.name / "x.png") << "X";
    if (c.theirs) {
      ASSERT_EQ(::chown((packs() / c.name).c_str(), 4242, 4242), 0);
    }
  }
  std::ofstream(packs() / cases[0].name / "y.png") << "Y";
  set_log_folder(temp_.path() / "logs");
  settle_cut_imports(root_);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(packs() / c.name / "x.png"), !c.settled) << c.name;
  EXPECT_EQ(files_below(pack_folder()).size(), 4u);  // the pack as it was
  std::string log;
  for (const auto& [name, text] : files_below(temp_.path() / "logs")) log += text;
  EXPECT_THAT(log, ::testing::HasSubstr("[app] packs: " + cases[0].name +
                                        " left by an import cut short was removed (2 files)"));
  EXPECT_THAT(log, ::testing::HasSubstr("[app] packs: " + cases[1].name +
                                        " left by an import cut short was removed (1 file)"));
}

// The old folder's record or one of its folders cannot be read while her files are carried
// over: what is hers cannot be told from the pack's, so the old folder goes to the bin, or stays
// when the bin refuses; never removed for good. At the start after this run, her files come back.
TEST_F(CutImport, AnOldFolderThatCannotBeReadIsNeverRemovedForGood) {
  struct RefusingBin final : RecycleBin {
    TrashOutcome move_to_bin(const fs::path&) override { return {5, false, false}; }
  };
  struct Case {
    const char* what;
    files::Op op;
    const char* name;
    bool bin_takes;
  };
  for (const auto& c : {Case{"record, bin takes it", files::Op::read, "manifest.json", true},
                        Case{"record, bin refuses", files::Op::read, "manifest.json", false},
                        Case{"a folder of the pack, bin refuses", files::Op::list, "animals", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(packs());
    fs::remove_all(temp_.path() / "data");
    ASSERT_TRUE(import_pack(pack_of(release(1)), root_));
    const auto hers = put_hers(12);
    library::testing::InstantClock clock;
    RefusingBin refusing;
    std::optional<Result<PackAdded>> added;
    {
      files::ScopedFaults faults([&](files::Op op, const fs::path& p) -> std::optional<int> {
        const bool in_set_aside = p.parent_path().filename().string().starts_with(".replaced-");
        return op == c.op && in_set_aside && p.filename() == c.name ? std::optional<int>(EIO) : std::nullopt;
      });
      added = c.bin_takes ? import_pack(pack_of(release(2)), root_, system_recycle_bin(), clock)
                          : import_pack(pack_of(release(2)), root_, refusing, clock);
    }
    ASSERT_TRUE(*added) << (*added).error().text;
    std::map<std::string, std::string> kept;  // hers wherever she can find them
    for (const auto& [rel, bytes] : hers_in_pack(release(2))) kept[rel] = bytes;
    const auto left = hidden_in(packs());
    ASSERT_EQ(left.size(), c.bin_takes ? 0u : 1u);
    const fs::path elsewhere = c.bin_takes ? temp_.path() / "data/Trash/files" : packs() / left[0];
    for (const auto& [rel, bytes] : files_below(elsewhere)) {
      const std::string own = c.bin_takes ? rel.substr(rel.find('/') + 1) : rel;
      if (hers.contains(own)) kept[own] = bytes;
    }
    EXPECT_EQ(kept, hers);
    if (c.bin_takes) continue;
    EXPECT_THAT((*added)->note, ::testing::HasSubstr("they are in Packs/.replaced-"));
    // This run's own leftover is settled by a start after it: faked here as a folder of an
    // ended process.
    auto gone = qvcam::testing::LiveProcess::copy_of_this_program();
    const uint32_t dead = gone.id();
    gone.end();
    fs::rename(packs() / left[0], packs() / (".replaced-" + std::to_string(dead)));
    settle_cut_imports(root_, refusing, clock);
    EXPECT_EQ(hers_in_pack(release(2)), hers);
    EXPECT_THAT(hidden_in(packs()), ::testing::IsEmpty());
  }
}

// "Remove pack" when the Recycle Bin will not take the folder: only the files the pack's record
// names go for good (never through a link of hers), her own stay and the answer names them; a
// folder holding only the pack goes whole.
TEST_F(CutImport, RemovingAPackTheBinRefusesDeletesOnlyThePacksOwnFiles) {
  struct RefusingBin final : RecycleBin {
    TrashOutcome move_to_bin(const fs::path&) override { return {5, false, false}; }
  } bin;
  library::testing::InstantClock clock;
  core::store_library_root(root_);
  const std::string rel = std::string("Packs/") + kPackName;

  ASSERT_TRUE(import_pack(pack_of(release(1)), root_));
  EXPECT_TRUE(library::library_delete(rel, bin, clock, remove_pack_own_files).ok());
  EXPECT_FALSE(fs::exists(pack_folder()));

  ASSERT_TRUE(import_pack(pack_of(release(1)), root_));
  fs::permissions(pack_folder() / "a.png", fs::perms::owner_read);
  const auto hers = put_hers(7);
  // Her link where the pack has a folder: what lies behind it is not the pack's.
  fs::create_directories(temp_.path() / "Elsewhere/animals");
  std::ofstream(temp_.path() / "Elsewhere/animals/lion.png") << "HER LION";
  fs::rename(pack_folder() / "animals", pack_folder() / "old animals");
  fs::create_directory_symlink(temp_.path() / "Elsewhere/animals", pack_folder() / "animals");
  auto removed = library::library_delete(rel, bin, clock, remove_pack_own_files);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text,
            "The Recycle Bin couldn't take the pack, so its own pictures were removed. Your own \"Mine\", "
            "\"animals\", \"her 1.png\", \"her 5.png\", \"old animals\" in Packs/Zoo Animals were kept.");
  auto left = files_below(pack_folder());
  for (const auto& [p, bytes] : hers)
    if (!p.starts_with("animals/")) {
      EXPECT_EQ(left[p], bytes) << p;
    }
  EXPECT_EQ(left.count("a.png") + left.count("manifest.json"), 0u);
  EXPECT_EQ(left["old animals/her 0.png"], "HERS 0");
  EXPECT_EQ(left["old animals/lion.png"], release(1)["animals/lion.png"]);  // moved: hers now
  EXPECT_EQ(files_below(temp_.path() / "Elsewhere")["animals/lion.png"], "HER LION");
  EXPECT_THAT(list_packs(packs()), ::testing::IsEmpty());
  core::store_library_root(std::nullopt);
}

}  // namespace
}  // namespace qvcam::bundles
