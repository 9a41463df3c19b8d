// The content install against the fake service: archives and loose files, the space rule, the
// removal rule, a class that starts watching, the journal on a full disk, names the system
// cannot hold, and the index it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <unistd.h>

#include "content/commands.h"
#include "content/index.h"
#include "content/install.h"
#include "content/manifest.h"
#include "content/outcome.h"
#include "content/swap.h"
#include "content/tests/service_fixture.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Pack;
using testing::PackArchive;
using testing::PackFile;
using ::testing::Pair;

// Parses the pack's manifest text as an install would. A parse error throws, so the test stops
// instead of installing a half-read list.
ReleaseManifest manifest_of(const Pack& pack) {
  auto read = read_manifest(pack.manifest());
  if (!read) throw std::runtime_error(read.error().text);
  return *read;
}

// Makes n pictures, p0.png to p(n-1).png, in the given folder, each with bytes naming its number
// and release. salt changes the bytes and so their hashes, so request counts keyed by hash start
// fresh in each case of a loop.
Pack pictures(const std::string& release, int n, const std::string& folder = "props/official/animals",
              const std::string& salt = "") {
  Pack p;
  p.release = release;
  for (int i = 0; i < n; ++i)
    p.files.push_back(
        {fmt::format("{}/p{}.png", folder, i), fmt::format("picture {} of {}{}", i, release, salt)});
  return p;
}

class Install : public testing::ServiceTest {
 protected:
  // The hooks read the fixture's fields: watching_ answers whether a class is watching, free_ is
  // the free space for any path, and progress pairs are stored under the mutex because the hook
  // may be called from more than one thread.
  void SetUp() override {
    ServiceTest::SetUp();
    service_client_ = client();
    hooks_.watching = [this] { return watching_.load(); };
    hooks_.free_space = [this](const fs::path&) { return free_; };
    hooks_.progress = [this](uint64_t done, uint64_t total) {
      std::lock_guard g(mutex_);
      progress_.emplace_back(done, total);
    };
  }
  InstallOutcome install(
      const Pack& pack, EntryFilter filter = [](const Entry&) { return true; }) {
    publish(*service_, key_, pack, "unused");
    return install_content(root_, manifest_of(pack), *service_client_, hooks_, filter);
  }
  void expect_files(const Pack& pack) {
    for (const auto& f : pack.files) EXPECT_EQ(read(root_ / f.path), f.bytes) << f.path;
  }

  std::unique_ptr<ServiceClient> service_client_;
  InstallHooks hooks_;
  std::atomic<bool> watching_{false};
  // 2^40 bytes, so the space rule never stops a run unless a test lowers this value.
  uint64_t free_ = uint64_t{1} << 40;
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

TEST_F(Install, FreshFolderGetsArchivesAndLooseFilesThroughTheJournal) {
  Pack pack = pictures("r1", 6);
  pack.files.push_back({"engines/cut.onnx", "model bytes", true});
  // The archive carries the first three pictures, so they come in one request and their own
  // /c/<sha> addresses are never asked for.
  pack.archives.push_back({"animals-a", {pack.files[0].path, pack.files[1].path, pack.files[2].path}});
  auto outcome = install(pack);
  EXPECT_EQ(printed(outcome), "Done { downloaded: 7, removed: 0 }");
  expect_files(pack);
  EXPECT_EQ(read(root_ / ".qvcontent"), "r1");
  EXPECT_FALSE(files::exists(root_ / ".staging"));
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  EXPECT_EQ(read_index(root_).files.size(), 7u);
  // The archive's three files came in one request; the others one by one.
  EXPECT_EQ(requests("/c/" + testing::sha256_hex(pack.files[0].bytes)), 0u);
  EXPECT_EQ(requests("/c/" + testing::sha256_hex(pack.files[3].bytes)), 1u);
  ASSERT_FALSE(progress_.empty());
  // Progress counts files: it opens at 0 of 7 and ends at 7 of 7.
  EXPECT_EQ(progress_.front(), std::make_pair(uint64_t{0}, uint64_t{7}));
  EXPECT_EQ(progress_.back(), std::make_pair(uint64_t{7}, uint64_t{7}));
}

TEST_F(Install, NothingToFetchStillRewritesIndexAndMarker) {
  Pack pack;
  pack.release = "empty";
  auto outcome = install(pack);
  EXPECT_EQ(printed(outcome), "Done { downloaded: 0, removed: 0 }");
  // Even with nothing to fetch, progress is reported at the start and the end, both times 0 of 0.
  EXPECT_THAT(progress_, ElementsAre(Pair(0u, 0u), Pair(0u, 0u)));
  EXPECT_EQ(read(root_ / ".qvcontent"), "empty");
  EXPECT_TRUE(files::exists(root_ / ".qvindex.json"));
}

TEST_F(Install, ArchivesArePickedByHowManyOfTheirFilesAreStillNeeded) {
  struct Case {
    int present;  // of the archive's 10 files already in place
    size_t archive_requests;
  };
  // The archive is fetched when 5 of its 10 files are still needed and skipped when only 4 are;
  // those four then come one by one.
  for (Case c : {Case{5, 1}, Case{6, 0}}) {
    SCOPED_TRACE(c.present);
    fs::remove_all(root_);
    Pack pack = pictures("r1", 10);
    PackArchive a{"all", {}};
    for (const auto& f : pack.files) a.files.push_back(f.path);
    pack.archives.push_back(a);
    for (int i = 0; i < c.present; ++i) write(root_ / pack.files[i].path, pack.files[i].bytes);
    std::string archive_url = "/c/" + testing::sha256_hex(pack.archive_bytes(pack.archives[0]));
    // Request counts accumulate in the service across cases while the folder is wiped, so only the
    // difference is compared.
    size_t before = requests(archive_url);
    EXPECT_EQ(printed(install(pack)), fmt::format("Done {{ downloaded: {}, removed: 0 }}", 10 - c.present));
    EXPECT_EQ(requests(archive_url) - before, c.archive_requests);
    expect_files(pack);
  }
}

TEST_F(Install, ABadArchiveRecordIsSkippedAndItsFileFetchedAlone) {
  Pack pack = pictures("r1", 3);
  // A hand-built archive: the first record is good, the second has wrong bytes of another length,
  // and the third has one bit flipped at the right length. Only the first is taken from the
  // archive; the other two are fetched alone.
  std::string raw = testing::archive_record(pack.files[0].path, pack.files[0].bytes);
  raw += testing::archive_record(pack.files[1].path, "tampered bytes of other length");
  std::string same_length = pack.files[2].bytes;
  same_length[0] ^= 1;
  raw += testing::archive_record(pack.files[2].path, same_length);
  pack.archives.push_back({"bad", {pack.files[0].path, pack.files[1].path, pack.files[2].path}, raw});
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 3, removed: 0 }");
  expect_files(pack);
  EXPECT_EQ(requests("/c/" + testing::sha256_hex(pack.files[0].bytes)), 0u);
  EXPECT_EQ(requests("/c/" + testing::sha256_hex(pack.files[1].bytes)), 1u);
  EXPECT_EQ(requests("/c/" + testing::sha256_hex(pack.files[2].bytes)), 1u);
}

TEST_F(Install, ARepeatedArchiveRecordCannotReplaceACheckedCopy) {
  Pack pack = pictures("r1", 3);
  std::string forged = pack.files[0].bytes;
  forged[0] ^= 1;
  std::string raw = testing::archive_record(pack.files[0].path, pack.files[0].bytes);
  raw += testing::archive_record(pack.files[1].path, pack.files[1].bytes);
  // A second record for p0, with one bit flipped, follows the good one. The copy already checked
  // stands, and no file is fetched alone.
  raw += testing::archive_record(pack.files[0].path, forged);
  raw += testing::archive_record(pack.files[2].path, pack.files[2].bytes);
  pack.archives.push_back({"repeats", {pack.files[0].path, pack.files[1].path, pack.files[2].path}, raw});
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 3, removed: 0 }");
  expect_files(pack);
  for (const auto& f : pack.files) EXPECT_EQ(requests("/c/" + testing::sha256_hex(f.bytes)), 0u) << f.path;
}

// Two listed files with the same bytes share one staged name: the archive gives both, and none
// of the files after them is fetched alone.
TEST_F(Install, FilesWithTheSameBytesComeOutOfOneArchive) {
  Pack pack = pictures("r1", 4);
  pack.files[1].bytes = pack.files[0].bytes;
  std::string raw;
  std::vector<std::string> names;
  for (const auto& f : pack.files) {
    raw += testing::archive_record(f.path, f.bytes);
    names.push_back(f.path);
  }
  pack.archives.push_back({"twins", names, raw});
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 4, removed: 0 }");
  expect_files(pack);
  // The twins share one /c/ address, which is checked twice, and both times no request is
  // expected.
  for (const auto& f : pack.files) EXPECT_EQ(requests("/c/" + testing::sha256_hex(f.bytes)), 0u) << f.path;
}

TEST_F(Install, AFailureInsideAnArchiveKeepsTheFilesBeforeItAndFetchesTheRestAlone) {
  // Records are hashed while the next ones are written: a failure at the third must neither
  // lose the first two nor let a later one through.
  struct Case {
    const char* name;
    files::Op op;
  };
  for (const Case& c : {Case{"the third cannot be written", files::Op::write},
                        Case{"the third cannot be renamed", files::Op::rename}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // The case name is the salt, so each case has its own hashes and request counts.
    Pack pack = pictures("r1", 10, "props/official/animals", c.name);
    PackArchive a{"all", {}};
    for (const auto& f : pack.files) a.files.push_back(f.path);
    pack.archives.push_back(a);
    const Entry third{pack.files[2].path, testing::sha256_hex(pack.files[2].bytes),
                      pack.files[2].bytes.size(), "free", std::nullopt};
    // The fault matches the third file's write by <name>.unpack and its rename by <name>.
    const std::string third_name = staged_name(third.sha256, third.size);
    std::atomic<int> faults{0};
    {
      files::ScopedFaults fail_third([&](files::Op op, const fs::path& p) -> std::optional<int> {
        bool hit = op == c.op && (op == files::Op::write ? p.filename() == third_name + ".unpack"
                                                         : p.filename() == third_name);
        // Only the first hit fails. The third file is then fetched alone and succeeds.
        if (hit && faults++ == 0) return ENOSPC;
        return std::nullopt;
      });
      EXPECT_EQ(printed(install(pack)), "Done { downloaded: 10, removed: 0 }");
    }
    EXPECT_GE(faults.load(), 1);
    expect_files(pack);
    for (size_t i = 0; i < pack.files.size(); ++i)
      EXPECT_EQ(requests("/c/" + testing::sha256_hex(pack.files[i].bytes)), i < 2 ? 0u : 1u) << i;
  }
}

TEST_F(Install, RemovalDeletesWhatTheListDroppedUnlessItIsTooMuch) {
  struct Case {
    std::vector<std::string> extra;
    std::string outcome;
  };
  // present counts pictures and extras only, never the dot names: 6+2=8, 5+3=8 and 6+1=7. Removing
  // 2 of 8 goes ahead, and old/.x is included because its dot is not the path's first character.
  // Removing 3 of 8 is refused. A lone engines/ file is refused although 1 of 7 is a smaller share
  // than 2 of 8.
  std::vector<Case> cases{
      {{"old/a.png", "old/.x"}, "Done { downloaded: 0, removed: 2 }"},
      {{"old/a.png", "old/b.png", "old/c.png"}, "RemovalRefused { would_remove: 3, present: 8 }"},
      {{"engines/old.onnx"}, "RemovalRefused { would_remove: 1, present: 7 }"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    // Both lines give 6 pictures for one or two extras and 5 for three.
    Pack pack = pictures("r1", 8 - static_cast<int>(c.extra.size()) + (c.extra.size() == 1 ? -1 : 0));
    if (c.extra.size() == 1) pack = pictures("r1", 6);
    for (const auto& f : pack.files) write(root_ / f.path, f.bytes);
    for (const auto& e : c.extra) write(root_ / e, "old");
    write(root_ / ".release", "kept");         // the folder's own files are never removed
    write(root_ / ".hidden/old.png", "kept");  // nor anything in a dot folder
    EXPECT_EQ(printed(install(pack)), c.outcome);
    bool refused = c.outcome.starts_with("RemovalRefused");
    for (const auto& e : c.extra) EXPECT_EQ(files::exists(root_ / e), refused) << e;
    EXPECT_TRUE(files::exists(root_ / ".release"));
    EXPECT_TRUE(files::exists(root_ / ".hidden/old.png"));
  }
}

// A folder that cannot be listed hides only what lies in it: the rest is still removed.
TEST_F(Install, AFolderThatCannotBeListedHidesOnlyItself) {
  Pack pack = pictures("r1", 8);
  for (const auto& f : pack.files) write(root_ / f.path, f.bytes);
  write(root_ / "old/a.png", "old");
  write(root_ / "stuck/b.png", "old");
  const fs::path stuck = root_ / "stuck";
  // Listing stuck fails with EACCES. Its file is neither counted nor removed, while old/a.png
  // still is.
  files::ScopedFaults faults([stuck](files::Op op, const fs::path& p) -> std::optional<int> {
    return op == files::Op::list && p == stuck ? std::optional<int>(EACCES) : std::nullopt;
  });
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 0, removed: 1 }");
  EXPECT_FALSE(files::exists(root_ / "old/a.png"));
  EXPECT_TRUE(files::exists(root_ / "stuck/b.png"));
  expect_files(pack);
}

TEST_F(Install, TheSpaceRuleCountsWhatIsStillToComeAndTheLargestArchive) {
  Pack pack = pictures("r1", 2);
  const uint64_t a = pack.files[0].bytes.size(), b = pack.files[1].bytes.size();
  // Two bytes of the first file are already here.
  write(staging_folder(root_) / (staged_name(testing::sha256_hex(pack.files[0].bytes), a) + ".part"),
        pack.files[0].bytes.substr(0, 2));
  const uint64_t needed = a - 2 + b;
  // The threshold is needed + needed/20 + 209'715'200. For example, needed of 40 would call for 40
  // + 2 + 209'715'200; free_ is set one byte below it, and the outcome carries both numbers.
  free_ = needed + needed / 20 + 209'715'200 - 1;
  EXPECT_EQ(printed(install(pack)), fmt::format("DiskFull {{ needed: {}, free: {} }}", needed, free_));
  EXPECT_FALSE(files::exists(root_ / pack.files[0].path));
  // Exactly at the threshold the run goes through, so the rule is free >= threshold.
  free_ += 1;
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 2, removed: 0 }");
  // Nothing needed: a free-space answer of 0 does not stop the run.
  free_ = 0;
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 0, removed: 0 }");
}

// An earlier release staged straight in ".staging": after the update a complete file of this
// account's is not fetched again and a partial one resumes (the space rule subtracts its bytes);
// the counts shown meanwhile include both.
TEST_F(Install, WhatAnEarlierLayoutStagedIsUsedAfterTheUpdate) {
  Pack pack = pictures("r1", 2);
  const uint64_t a = pack.files[0].bytes.size(), b = pack.files[1].bytes.size();
  const auto sha_a = testing::sha256_hex(pack.files[0].bytes), sha_b = testing::sha256_hex(pack.files[1].bytes);
  // Staged straight under .staging rather than in staging_folder(root_), as in the earlier layout.
  write(root_ / ".staging" / staged_name(sha_a, a), pack.files[0].bytes);
  write(root_ / ".staging" / (staged_name(sha_b, b) + ".part"), pack.files[1].bytes.substr(0, 2));
  // A complete staged file counts its full size, and a .part counts the bytes it holds.
  EXPECT_EQ(staged_bytes(staged_sizes(root_), sha_a, a), a);
  EXPECT_EQ(staged_bytes(staged_sizes(root_), sha_b, b), 2u);
  // Complete staged files count in full, as in the folder of this account's.
  const uint64_t needed = a + b - 2;
  // Exactly the threshold for a+b-2 bytes. Had the complete file counted as less than its full
  // size, this run would report DiskFull.
  free_ = needed + needed / 20 + 209'715'200;
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 2, removed: 0 }");
  expect_files(pack);
  EXPECT_EQ(requests("/c/" + sha_a), 0u);
  EXPECT_FALSE(files::exists(root_ / ".staging"));
  // Another account's file of that layout stays where it is, and is neither moved nor counted.
  if (::geteuid() != 0) return;
  const auto theirs = root_ / ".staging" / (staged_name(sha_a, a) + ".part");
  write(theirs, pack.files[0].bytes.substr(0, 3));
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  fs::remove(root_ / pack.files[0].path);
  // A .part owned by another id counts as 0 staged bytes.
  EXPECT_EQ(staged_bytes(staged_sizes(root_), sha_a, a), 0u);
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 1, removed: 0 }");
  EXPECT_EQ(read(theirs), pack.files[0].bytes.substr(0, 3));
  EXPECT_EQ(read(root_ / pack.files[0].path), pack.files[0].bytes);
}

TEST_F(Install, AClassThatStartsWatchingStopsTheRunAndTheNextRunReusesWhatCame) {
  Pack pack = pictures("r1", 3);
  hooks_.progress = [this](uint64_t done, uint64_t) {
    if (done == 2) watching_ = true;  // during the file pass, after two files
  };
  // The stopped run places nothing: no picture and no marker.
  EXPECT_EQ(printed(install(pack)), "WaitingForClass");
  for (const auto& f : pack.files) EXPECT_FALSE(files::exists(root_ / f.path));
  EXPECT_FALSE(files::exists(root_ / ".qvcontent"));
  watching_ = false;
  hooks_.progress = [](uint64_t, uint64_t) {};
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 3, removed: 0 }");
  // One request per file across both runs: what the stopped run had fetched is reused.
  for (const auto& f : pack.files) EXPECT_EQ(requests("/c/" + testing::sha256_hex(f.bytes)), 1u) << f.path;
}

TEST_F(Install, TheJournalAndStagedFilesReachTheDiskBeforeTheFirstRename) {
  Pack pack = pictures("r1", 2);
  std::mutex m;
  std::vector<std::string> steps;
  // Records flushes and the placing renames in their order. The mutex guards steps because the
  // fault hook may run on more than one thread.
  files::ScopedFaults record([&](files::Op op, const fs::path& p) -> std::optional<int> {
    std::lock_guard g(m);
    if (op == files::Op::flush) steps.push_back("flush " + p.filename().string());
    // Only renames inside the animals folder are the ones that place pictures.
    if (op == files::Op::rename && p.parent_path().filename() == "animals")
      steps.push_back("rename " + p.filename().string());
    return std::nullopt;
  });
  EXPECT_EQ(printed(install(pack)), "Done { downloaded: 2, removed: 0 }");
  auto first_rename =
      std::find_if(steps.begin(), steps.end(), [](auto& s) { return s.starts_with("rename"); });
  auto journal_flush = std::find(steps.begin(), steps.end(), "flush .swap.json");
  ASSERT_NE(first_rename, steps.end());
  ASSERT_NE(journal_flush, steps.end());
  EXPECT_LT(journal_flush - steps.begin(), first_rename - steps.begin());
  // The staged files reach the disk with their volume, before the journal.
  auto staged_flush = std::find(steps.begin(), steps.end(), "flush " + files::account_entry_name());
  ASSERT_NE(staged_flush, steps.end());
  EXPECT_LT(staged_flush - steps.begin(), journal_flush - steps.begin());
}

TEST_F(Install, AFullDiskLeavesTheVisiblePicturesAsTheyWere) {
  Pack old = pictures("r1", 2);
  EXPECT_EQ(printed(install(old)), "Done { downloaded: 2, removed: 0 }");
  Pack next = pictures("r2", 2);
  struct Case {
    const char* name;
    std::function<bool(files::Op, const fs::path&)> fault;
    std::string outcome;
    std::string log;  // a line the run writes, or empty
  };
  // The first case fails appending to a .part; the second fails writing the journal. Both must
  // leave r1's pictures and marker, and no journal.
  std::vector<Case> cases{
      {"a part",
       [](files::Op op, const fs::path& p) { return op == files::Op::append && p.extension() == ".part"; },
       "Failed { path: \"props/official/animals/p0.png\", why: \"cannot write (disk full?)\" }", ""},
      {"the journal",
       [](files::Op op, const fs::path& p) { return op == files::Op::write && p.filename() == ".swap.json"; },
       "Failed { path: \".swap.json\", why: \"cannot write the swap journal\" }", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      files::ScopedFaults full([&](files::Op op, const fs::path& p) -> std::optional<int> {
        if (c.fault(op, p)) return ENOSPC;
        return std::nullopt;
      });
      EXPECT_EQ(printed(install(next)), c.outcome);
    }
    expect_files(old);
    EXPECT_EQ(read(root_ / ".qvcontent"), "r1");
    EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  }
  // The log sentence for a failed download on a full disk is checked directly on the outcome.
  EXPECT_EQ(
      outcome_log_text(Ran{Failed{"props/official/animals/p0.png", "cannot write (disk full?)"}}),
      "disk full while downloading props/official/animals/p0.png; the partial file is kept for the next try");
  // The index and the marker on a full disk: the pictures are in place, the run says so.
  {
    files::ScopedFaults full([&](files::Op op, const fs::path& p) -> std::optional<int> {
      auto name = p.filename().string();
      // Both temporaries fail to be created. The pictures still move in and the run reports Done,
      // but the marker keeps r1 and each failure is logged.
      if (op == files::Op::create && (name == ".qvindex.json.tmp" || name == ".qvcontent.tmp")) return ENOSPC;
      return std::nullopt;
    });
    EXPECT_EQ(printed(install(next)), "Done { downloaded: 2, removed: 0 }");
  }
  expect_files(next);
  EXPECT_EQ(read(root_ / ".qvcontent"), "r1");
  EXPECT_THAT(log(),
              HasSubstr("the picture index could not be written (No space left on device (os error 28)); the "
                        "Cam checks every picture again at the next start"));
  EXPECT_THAT(log(),
              HasSubstr("the picture folder's marker could not be written (No space left on device (os error "
                        "28)); the pictures are in place and the marker that was there stays"));
}

TEST_F(Install, ANameTheSystemCannotHoldFailsBeforeAnythingIsFetchedOrMoved) {
  std::string name;
  for (int i = 0; i < 120; ++i) name += "\xF0\x9F\x98\x80";
  ASSERT_TRUE(is_content_path("props/" + name));  // 120 characters, 480 bytes
  Pack pack = pictures("r1", 1);
  pack.files.push_back({"props/" + name, "wide"});
  auto outcome = install(pack);
  const auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->path, "props/" + name);
  EXPECT_EQ(failed->why, "the name is too long for this computer's file system");
  // The name is checked before the journal, any download or any placing: no journal, p0 not placed
  // and an empty service log.
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  EXPECT_FALSE(files::exists(root_ / pack.files[0].path));
  EXPECT_EQ(service_->log().size(), 0u);
}

TEST_F(Install, AHeldFileIsLockedUntilItIsLetGo) {
  Pack old = pictures("r1", 2);
  ASSERT_EQ(printed(install(old)), "Done { downloaded: 2, removed: 0 }");
  Pack next = pictures("r2", 2);
  {
    files::ScopedFaults held([&](files::Op op, const fs::path& p) -> std::optional<int> {
      // EBUSY on the rename over p1 makes the run report that path as Locked.
      if (op == files::Op::rename && p == root_ / next.files[1].path) return EBUSY;
      return std::nullopt;
    });
    EXPECT_EQ(printed(install(next)), "Locked { paths: [\"props/official/animals/p1.png\"] }");
    EXPECT_EQ(printed(install(next)), "Locked { paths: [\"props/official/animals/p1.png\"] }");
  }
  // The journal from the locked runs is kept.
  EXPECT_TRUE(files::exists(root_ / ".swap.json"));
  // Once the file is let go, the next run completes with nothing left to download.
  EXPECT_EQ(printed(install(next)), "Done { downloaded: 0, removed: 0 }");
  expect_files(next);
}

TEST_F(Install, TheIndexRecordsOnlyEntriesFoundOrMadeMatching) {
  Pack old = pictures("r1", 2, "props/official/animals");
  Pack other = pictures("r1", 1, "backgrounds/nature");
  old.files.push_back(other.files[0]);
  ASSERT_EQ(printed(install(old)), "Done { downloaded: 3, removed: 0 }");
  // Release 2 changes a file of each folder; only the animals are fetched.
  Pack next = pictures("r2", 2, "props/official/animals");
  PackFile lake = other.files[0];
  lake.bytes = "the new lake, same folder";
  next.files.push_back(lake);
  // The filter admits only animals. The changed lake is not fetched, and its old file no longer
  // matches the list, so it is left out of the index.
  auto outcome = install(next, [](const Entry& e) { return e.path.starts_with("props/official/animals/"); });
  EXPECT_EQ(printed(outcome), "Done { downloaded: 2, removed: 0 }");
  Index index = read_index(root_);
  EXPECT_TRUE(index.files.contains("props/official/animals/p0.png"));
  EXPECT_FALSE(index.files.contains(lake.path));
  // The quick check of the next refresh therefore sees the lake as changed.
  auto checked = compare_with_index(root_, {next.entry(lake.path)}, index);
  // The lake may count as changed or as missing; either way it is caught.
  EXPECT_EQ(checked.changed.size() + checked.missing.size(), 1u);
}

TEST_F(Install, TheContentFolderAsALinkIsRefused) {
  auto real = data_.path() / "real";
  fs::create_directories(real);
  fs::create_directories(root_.parent_path());
  // root_ itself becomes a link to real.
  fs::create_directory_symlink(real, root_);
  auto outcome = install(pictures("r1", 1));
  EXPECT_EQ(printed(outcome), "Failed { path: " + quoted_text(root_.string()) +
                                  ", why: \"the picture folder is a link or junction\" }");
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST(InstallOutcomeText, PrintedFormsAndLogTexts) {
  struct Case {
    RefreshOutcome outcome;
    std::string text;
  };
  std::vector<Case> cases{
      {UpToDate{}, "UpToDate"},
      {Skipped{}, "Skipped"},
      {NoRelease{}, "NoRelease"},
      {RefreshError{"say \"no\"\n\x01"}, "Error(\"say \\\"no\\\"\\n\\u{1}\")"},
      {Ran{Locked{{"a.png", "b\\c.png"}}}, "Ran(Locked { paths: [\"a.png\", \"b\\\\c.png\"] })"},
      {Ran{RemovalRefused{3, 8}}, "Ran(RemovalRefused { would_remove: 3, present: 8 })"},
      {Ran{WaitingForClass{}}, "Ran(WaitingForClass)"},
      {Ran{DiskFull{1, 1'048'575}},
       "not enough free disk space (needs about 1 MB, has 0 MB); nothing was changed"},
      {Ran{DiskFull{1'048'577, 2'097'152}},
       "not enough free disk space (needs about 2 MB, has 2 MB); nothing was changed"},
      {Ran{Failed{"x.png", "stalled (partial kept)"}},
       "Ran(Failed { path: \"x.png\", why: \"stalled (partial kept)\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_log_text(c.outcome), c.text);
}

}  // namespace
}  // namespace qvcam::content
