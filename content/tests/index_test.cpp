/*
 * Tests the content folder's index of file sizes and times. file_seen gives a regular file's size
 * and whole-millisecond time, and refuses links, folders and times before 1970. build_index and
 * write_index store the listed entries that match the disk as compact JSON, going through a
 * temporary name. read_index treats a link, a pipe or a record without a time as no index.
 * compare_with_index and check_files_by_hash sort listed entries into missing and changed, the
 * first by recorded size and time and the second by SHA-256, while drop_dot_names is checked on
 * its own.
 */
#include "content/index.h"

#include <unistd.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::content {
namespace {

// Builds a listed entry from a path and size. Only the hash comparison test passes a real digest;
// the other tests never look at the hash.
Entry entry(const std::string& path, uint64_t size, std::string sha = std::string(64, '0')) {
  return Entry{path, std::move(sha), size, "e", std::nullopt};
}

void set_mtime_ns(const std::filesystem::path& p, int64_t ns) {
  timespec times[2];
  // A negative count becomes one second before the epoch with zero nanoseconds. Splitting a
  // negative count with / and % would give a negative tv_nsec, which utimensat rejects.
  times[0].tv_sec = times[1].tv_sec = ns >= 0 ? ns / 1'000'000'000 : -1;
  times[0].tv_nsec = times[1].tv_nsec = ns >= 0 ? ns % 1'000'000'000 : 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class LocalIndex : public ::testing::Test {
 protected:
  // Creates any missing parent folders first, so nested paths such as props/a.png can be written.
  void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories((root_ / path).parent_path());
    ASSERT_TRUE(files::write_file(root_ / path, bytes));
  }
  testing::TempFolder folder_;
  // Members are built in declaration order, so this initialiser relies on folder_ being declared
  // above it.
  std::filesystem::path root_ = folder_.path();
};

TEST_F(LocalIndex, FileSeenRoundsNanosecondsDownToMilliseconds) {
  put("a", "12345");
  // 1'700'000'000'123'999'999 ns is 1'700'000'000'123 ms plus 999'999 ns. The expected time ends
  // in 123, not 124, so the remainder is dropped rather than rounded.
  set_mtime_ns(root_ / "a", 1'700'000'000'123'999'999);
  auto s = file_seen(root_, "a");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Seen{5, 1'700'000'000'123}));
  // The folder is shared by every account: a link is nobody's file of ours, whatever it leads to.
  std::filesystem::create_symlink(root_ / "a", root_ / "link");
  EXPECT_FALSE(file_seen(root_, "link"));
  std::filesystem::create_directory_symlink(root_, root_ / "linked");
  // The link here is a leading folder, not the file itself, and the path is still refused.
  EXPECT_FALSE(file_seen(root_, "linked/a"));
  std::filesystem::create_symlink(root_ / "gone", root_ / "dangling");
  EXPECT_FALSE(file_seen(root_, "dangling"));
  std::filesystem::create_directories(root_ / "folder");
  EXPECT_FALSE(file_seen(root_, "folder"));
  set_mtime_ns(root_ / "a", -1);  // before 1970
  // The file exists with size 5, but a time before 1970 still makes file_seen return nothing.
  EXPECT_FALSE(file_seen(root_, "a"));
}

TEST_F(LocalIndex, WrittenIndexReadsBackCompactAndWithoutTemporary) {
  put("props/a.png", "aa");
  // The quotes in this name check that the JSON escapes them and reads back the same path.
  put("props/\"q\".png", "qqq");
  // "missing" has no file, so build_index leaves it out and only two files are indexed.
  std::vector<Entry> entries = {entry("props/a.png", 2), entry("props/\"q\".png", 3), entry("missing", 1)};
  Index built = build_index(root_, entries);
  EXPECT_EQ(built.files.size(), 2u);
  ASSERT_TRUE(write_index(root_, built));
  // The write goes through this temporary name, which must be gone once the write succeeds.
  EXPECT_FALSE(files::exists(root_ / ".qvindex.json.tmp"));
  auto text = *files::read_all(root_ / ".qvindex.json");
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"files":{)"));
  // A record starts with size and then mtime_ms; size 2 can only be props/a.png's.
  EXPECT_NE(text.find(R"({"size":2,"mtime_ms":)"), std::string::npos);
  EXPECT_EQ(read_index(root_).files, built.files);
}

// The index lies in the folder every account writes into: a link at its name, even this
// account's own to a good index, reads as none; a plain index reads whichever account wrote it
// last (it only spares hashing files whose size and time still match).
TEST_F(LocalIndex, ALinkAtTheIndexReadsAsNone) {
  put("props/a.png", "aa");
  testing::TempFolder elsewhere;
  // The index describes root_'s file but lies in another folder, and it reads back fine there with
  // one file.
  ASSERT_TRUE(write_index(elsewhere.path(), build_index(root_, {entry("props/a.png", 2)})));
  ASSERT_EQ(read_index(elsewhere.path()).files.size(), 1u);
  std::filesystem::create_symlink(elsewhere / ".qvindex.json", root_ / ".qvindex.json");
  // Read through the link, the same valid index yields no files.
  EXPECT_TRUE(read_index(root_).files.empty());
  std::filesystem::remove(root_ / ".qvindex.json");
  std::filesystem::copy_file(elsewhere / ".qvindex.json", root_ / ".qvindex.json");
  // Run as root, the copy is handed to another owner id to show that a plain file is read whoever
  // owns it. Without root the step is skipped.
  if (::geteuid() == 0) ASSERT_EQ(::chown((root_ / ".qvindex.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_index(root_).files.size(), 1u);
}

TEST_F(LocalIndex, FailedWriteKeepsTheOldIndex) {
  put("a", "1");
  ASSERT_TRUE(write_index(root_, build_index(root_, {entry("a", 1)})));
  auto before = *files::read_all(root_ / ".qvindex.json");
  // One pass fails the temporary's write with ENOSPC, and the next fails its rename over the
  // index.
  for (auto failing : {files::Op::write, files::Op::rename}) {
    files::ScopedFaults faults([failing](files::Op op, const std::filesystem::path&) -> std::optional<int> {
      if (op == failing) return ENOSPC;
      return std::nullopt;
    });
    // An empty Index would visibly change the file if it were written, so an unchanged file
    // afterwards shows that neither failed pass reached it.
    auto r = write_index(root_, Index{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOSPC);
  }
  EXPECT_EQ(*files::read_all(root_ / ".qvindex.json"), before);
}

TEST_F(LocalIndex, QuickComparison) {
  put("same", "aaaa");
  put("touched", "bbbb");
  put("swapped", "cccc");
  put("resized", "dddd");
  std::filesystem::create_directories(root_ / "folder");
  std::vector<Entry> entries = {entry("same", 4),      entry("touched", 4), entry("swapped", 4),
                                entry("resized", 4),   entry("folder", 0),  entry("gone", 1),
                                entry("wrong-size", 9)};
  // The file holds 4 bytes but is listed as 9, so its size never matches and it ends up changed.
  put("wrong-size", "eeee");
  Index index = build_index(root_, entries);
  // Touched without a change; replaced by bytes of the same length with the old time restored.
  auto touched = *files::metadata(root_ / "touched", true);
  // Only the time moves, by 5 ms, with the size kept. The quick check needs size and time to match
  // exactly, so this alone counts as changed.
  set_mtime_ns(root_ / "touched", touched.mtime_ns + 5'000'000);
  auto swapped = *files::metadata(root_ / "swapped", true);
  put("swapped", "CCCC");
  // Same-length bytes with the old time restored pass the quick check: swapped appears in neither
  // list. Only the hash check can catch this.
  set_mtime_ns(root_ / "swapped", swapped.mtime_ns);
  put("resized", "ddddd");
  auto r = compare_with_index(root_, entries, index);
  // Both lists keep the order of the listed entries.
  EXPECT_EQ(r.missing, (std::vector<std::string>{"folder", "gone"}));
  EXPECT_EQ(r.changed, (std::vector<std::string>{"touched", "resized", "wrong-size"}));
  // Without members every present file counts as changed.
  auto empty = compare_with_index(root_, {entry("same", 4)}, Index{});
  EXPECT_EQ(empty.changed, (std::vector<std::string>{"same"}));
  // A record without mtime_ms makes read_index drop the whole index, not just that record.
  ASSERT_TRUE(files::write_file(root_ / ".qvindex.json", R"({"files":{"same":{"size":4}}})"));
  EXPECT_TRUE(read_index(root_).files.empty());
}

TEST_F(LocalIndex, HashComparison) {
  std::string big(600'000, 'x');  // more than two read pieces
  put("big", big);
  put("small", "abc");
  put("unreadable", "zzz");
  std::filesystem::create_directories(root_ / "folder");
  // Hex SHA-256 through libsodium: 32 digest bytes become 64 characters, plus the terminator that
  // sodium_bin2hex writes.
  auto sha = [](const std::string& bytes) {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return std::string(hex);
  };
  // small holds abc but is listed with the hash of abd, so it is changed. big is correct and must
  // hash the same across several reads.
  std::vector<Entry> entries = {entry("big", big.size(), sha(big)), entry("small", 3, sha("abd")), entry("folder", 0),
                                entry("gone", 0), entry("unreadable", 3, sha("zzz"))};
  // The listed hash of unreadable is right, yet a read error makes it changed, not missing.
  files::ScopedFaults faults([](files::Op op, const std::filesystem::path& p) -> std::optional<int> {
    if (op == files::Op::read && p.filename() == "unreadable") return EIO;
    return std::nullopt;
  });
  auto r = check_files_by_hash(root_, entries);
  EXPECT_EQ(r.missing, (std::vector<std::string>{"folder", "gone"}));
  EXPECT_EQ(r.changed, (std::vector<std::string>{"small", "unreadable"}));
}

// A pipe in the content folder, in a picture's place or the index's, is never waited on: the
// picture counts as changed (the install puts a real one there) and the index as empty.
TEST_F(LocalIndex, APipeIsChangedContentAndAnEmptyIndex) {
  put("props/cat.png", "cat");
  ASSERT_EQ(::mkfifo((root_ / "props/pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ / ".qvindex.json").c_str(), 0600), 0);
  EXPECT_TRUE(read_index(root_).files.empty());
  // The pipe in the picture's place is listed with size 0 and counts as changed, never as missing.
  auto r = check_files_by_hash(root_, {entry("props/pipe.png", 0), entry("props/cat.png", 3)});
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.changed, (std::vector<std::string>{"props/pipe.png", "props/cat.png"}));
}

TEST(DotNames, OnlyTheFirstCharacterOfTheWholePathCounts) {
  std::vector<std::string> paths = {".release", "props/.thumbs/x.png", ".staging/a", "",
                                    "a",        ".qvindex.json.tmp"};
  // Only a dot as the path's very first character drops it: props/.thumbs/x.png and the empty path
  // stay.
  drop_dot_names(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"props/.thumbs/x.png", "", "a"}));
}

}  // namespace
}  // namespace qvcam::content
