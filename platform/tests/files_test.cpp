#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "platform/file_ops.h"
#include "platform/folder_tree.h"
#include "platform/tests/file_size_cap.h"
#include "platform/tests/temp_folder.h"
#include "platform/write_road_posix.h"

namespace qvcam {
namespace {

TEST(Files, WriteReadAppendRoundTrip) {
  testing::TempFolder dir;
  auto file = dir / "a.txt";
  ASSERT_TRUE(files::write_file(file, "one", true));
  ASSERT_TRUE(files::append(file, "+two"));
  auto text = files::read_all(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one+two");
  ASSERT_TRUE(files::write_file(file, "x"));
  EXPECT_EQ(*files::read_all(file), "x");
}

// A bounded read refuses a longer file before reading any of it: a huge file standing at a small
// state file's name costs nothing.
TEST(Files, ABoundedReadTakesOnlyAFileWithinItsBound) {
  testing::TempFolder dir;
  auto file = dir / "state.json";
  ASSERT_TRUE(files::write_file(file, "0123456789"));
  EXPECT_EQ(*files::read_all(file, 10), "0123456789");
  EXPECT_EQ(files::read_all(file, 9).error().code, EFBIG);
  std::filesystem::resize_file(file, 4ull << 30);  // sparse: reading it whole would take 4 GiB
  EXPECT_EQ(files::read_all(file, 1024).error().code, EFBIG);
}

TEST(Files, ErrorsReadAsSystemMessageAndCode) {
  testing::TempFolder dir;
  auto r = files::read_all(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().code, 2);
}

TEST(Files, RenameReplacesTarget) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "new", "new"));
  ASSERT_TRUE(files::write_file(dir / "old", "old"));
  ASSERT_TRUE(files::rename_replace(dir / "new", dir / "old"));
  EXPECT_EQ(*files::read_all(dir / "old"), "new");
  EXPECT_FALSE(files::exists(dir / "new"));
}

TEST(Files, ListGivesNamesWithoutDots) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "b", ""));
  ASSERT_TRUE(files::create_folders(dir / "sub" / "deeper"));
  auto names = files::list(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "sub"}));
}

TEST(Files, CreateFoldersFailsOverAFile) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "plain", ""));
  EXPECT_FALSE(files::create_folders(dir / "plain"));
  EXPECT_FALSE(files::create_folders(dir / "plain" / "below"));
}

TEST(Files, InjectedFaultFailsOnlyTheChosenStep) {
  testing::TempFolder dir;
  auto file = dir / "f";
  files::ScopedFaults faults([](files::Op op, const files::path&) -> std::optional<int> {
    if (op == files::Op::flush) return 28;  // ENOSPC
    return std::nullopt;
  });
  ASSERT_TRUE(files::write_file(file, "not durable"));
  auto r = files::write_file(file, "durable", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 28);
  EXPECT_NE(r.error().text.find("(os error 28)"), std::string::npos);
}

// Log lines from several processes share one file. An append that fails cuts off only its own
// torn bytes: a line another writer added meanwhile stays, whether the failed append wrote
// nothing (a full disk) or stopped part-way (a file-size cap).
TEST(Files, AFailedAppendKeepsWhatAnotherWriterAddedMeanwhile) {
  struct Case {
    const char* name;
    std::optional<int> fault;
    size_t cap;
  } cases[] = {{"nothing written", ENOSPC, 0}, {"part-way", std::nullopt, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    auto file = dir / "shared.log";
    ASSERT_TRUE(files::append(file, "mine 1\n"));
    std::optional<testing::FileSizeCap> cap;
    files::ScopedFaults faults([&](files::Op op, const files::path& p) -> std::optional<int> {
      if (op != files::Op::write || p != file) return std::nullopt;
      std::ofstream(p, std::ios::binary | std::ios::app) << "theirs\n";
      if (c.cap) cap.emplace(c.cap);
      return c.fault;
    });
    auto r = files::append(file, "mine 2, a line longer than the room that is left\n");
    cap.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(*files::read_all(file), "mine 1\ntheirs\n");
  }
}

}  // namespace
}  // namespace qvcam

namespace qvcam {
namespace {

TEST(Files, MetadataWithAndWithoutFollowingLinks) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "a", "abc"));
  std::filesystem::create_symlink(dir / "a", dir / "link");
  auto followed = files::metadata(dir / "link", true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->kind, files::Kind::file);
  EXPECT_EQ(followed->size, 3u);
  EXPECT_EQ(files::metadata(dir / "link", false)->kind, files::Kind::link);
  EXPECT_EQ(files::metadata(dir.path(), true)->kind, files::Kind::folder);
  EXPECT_EQ(files::metadata(dir / "none", true).error().code, ENOENT);
  EXPECT_GT(*files::free_space(dir.path()), 0u);
}

TEST(Files, WalkListsEverythingBelowWithoutEnteringLinkedFolders) {
  testing::TempFolder dir;
  std::filesystem::create_directories(dir / "p/q");
  ASSERT_TRUE(files::write_file(dir / "p/q/x", ""));
  std::filesystem::create_directory_symlink(dir / "p", dir / "loop");
  auto entries = files::walk(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> seen;
  for (const auto& e : *entries) seen.push_back(e.relative);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"loop", "p", "p/q", "p/q/x"}));
}

TEST(Files, LockFileIsExclusiveUntilDropped) {
  testing::TempFolder dir;
  auto first = files::lock_exclusive(dir / ".run-lock");
  ASSERT_TRUE(first);
  auto second = files::lock_exclusive(dir / ".run-lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  { auto released = std::move(*first); }
  EXPECT_TRUE(files::lock_exclusive(dir / ".run-lock"));
  // Made readable by every account whatever the umask: their programs take the same lock.
  const mode_t was = ::umask(077);
  auto made = files::lock_exclusive(dir / "other-lock");
  ::umask(was);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "other-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Files, NewOperationsPassTheFaultHook) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "a", "abc"));
  for (auto failing : {files::Op::metadata, files::Op::free_space, files::Op::walk, files::Op::open, files::Op::lock,
                       files::Op::read}) {
    files::ScopedFaults faults([failing](files::Op op, const files::path&) -> std::optional<int> {
      if (op == failing) return ENOSPC;
      return std::nullopt;
    });
    bool failed = !files::metadata(dir / "a", true) || !files::free_space(dir.path()) || !files::walk(dir.path()) ||
                  !files::lock_exclusive(dir / "l");
    auto reader = files::open_read(dir / "a");
    char buffer[8];
    failed = failed || !reader || !reader->read(buffer, sizeof buffer);
    EXPECT_TRUE(failed) << static_cast<int>(failing);
  }
}

// Whatever a folder holds under a file's name, every way of reading it answers at once: only a
// regular file opens. A pipe nobody writes to would hold a waiting open for ever.
TEST(Files, ReadersOpenOnlyRegularFilesAndNeverWait) {
  testing::TempFolder dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe.json", dir / "link to pipe.png");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socket_path = (dir / "socket.png").string();
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(files::create_folders(dir / "folder.png"));
  struct Case {
    std::filesystem::path entry;
    int code;
  };
  for (const auto& [entry, code] : {Case{dir / "pipe.json", ENXIO}, Case{dir / "link to pipe.png", ENXIO},
                                    Case{dir / "socket.png", ENXIO}, Case{"/dev/null", ENXIO},
                                    Case{dir / "folder.png", EISDIR}, Case{dir / "none", ENOENT}}) {
    SCOPED_TRACE(entry.string());
    EXPECT_EQ(files::read_all(entry).error().code, code);
    EXPECT_EQ(files::open_read(entry).error().code, code);
    EXPECT_EQ(files::MappedFile::open(entry).error().code, code);
  }
  ::close(sock);

  // A regular file, through a link too, reads whole, from the start and at any offset.
  ASSERT_TRUE(files::write_file(dir / "a.png", "0123456789"));
  std::filesystem::create_symlink(dir / "a.png", dir / "link.png");
  EXPECT_EQ(*files::read_all(dir / "link.png"), "0123456789");
  EXPECT_EQ(files::MappedFile::open(dir / "link.png")->size(), 10u);
  auto reader = files::open_read(dir / "link.png");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), 10u);
  char buffer[16];
  ASSERT_EQ(*reader->read_at(3, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(*reader->read_at(10, buffer, 4), 0u);
  ASSERT_EQ(*reader->read(buffer, sizeof buffer), 10u);  // read_at left the position alone
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

// A copy replaces what stands at its name: a link there keeps the file it leads to untouched,
// and a pipe there never holds the copy.
TEST(Files, CopyReplacesALinkOrPipeAtItsNameAndWritesNothingThrough) {
  namespace fs = std::filesystem;
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "settings.json", "{\"new\":1}"));
  ASSERT_TRUE(files::write_file(dir / "outside.txt", "keep"));
  fs::create_symlink(dir / "outside.txt", dir / "link.bak");
  ASSERT_EQ(::mkfifo((dir / "pipe.bak").c_str(), 0600), 0);
  ASSERT_TRUE(files::write_file(dir / "old.bak", "old"));
  for (const char* name : {"link.bak", "pipe.bak", "old.bak", "none.bak"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(files::copy_replace(dir / "settings.json", dir / name));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
    EXPECT_EQ(*files::read_all(dir / name), "{\"new\":1}");
  }
  EXPECT_EQ(*files::read_all(dir / "outside.txt"), "keep");
}

// What a name may hold when a write comes, besides nothing or a plain file of its own.
enum class Odd { link, hard_link, pipe, folder };

// Makes `odd` at `name`; the links lead to `outside`, which no write may change.
void make_odd(Odd odd, const std::filesystem::path& name, const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  switch (odd) {
    case Odd::link:
      fs::create_symlink(outside, name);
      break;
    case Odd::hard_link:
      fs::create_hard_link(outside, name);
      break;
    case Odd::pipe:
      ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
      break;
    case Odd::folder:
      fs::create_directory(name);
      break;
  }
}

// Runs a write that must answer at once. Should it wait after all (on a pipe), the test fails
// instead of hanging: the pipe is then opened at both ends, which lets any waiting open go on.
Result<void> at_once(const std::filesystem::path& name, const std::function<Result<void>()>& write) {
  auto done = std::async(std::launch::async, write);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "the write waited at " << name;
  int release = ::open(name.c_str(), O_RDWR | O_NONBLOCK);
  auto r = done.get();
  if (release >= 0) ::close(release);
  return r;
}

// The reads of names anyone may have placed: only a regular file of its own is read or copied,
// at once, whatever else stands at the name. The teacher's own link to a file of her own (dotfile
// managers and sync tools keep files so) is read through; a link to anything else is not.
TEST(Files, OwnReadsAndCopiesTakeOnlyARegularFileOfItsOwn) {
  namespace fs = std::filesystem;
  struct Road {
    const char* name;
    std::function<Result<std::string>(const fs::path& from, const fs::path& dir)> read;
  };
  const Road roads[] = {
      {"read_own", [](const fs::path& from, const fs::path&) { return files::read_own(from, 1024); }},
      {"copy_replace",
       [](const fs::path& from, const fs::path& dir) -> Result<std::string> {
         if (auto r = files::copy_replace(from, dir / "x.bak"); !r) return r.error();
         return files::read_all(dir / "x.bak");
       }},
  };
  const bool root = ::geteuid() == 0;
  enum class At { link_to_file, link_to_link, link_up_and_back, link_to_folder, link_to_pipe, link_to_device,
                  link_to_other_account, link_through_other_accounts_link, link_through_other_accounts_folder,
                  link_loop, dangling_link, pipe, folder };
  struct Case {
    At at;
    int code;  // 0: reads "secret"
  };
  const Case cases[] = {
      {At::link_to_file, 0},           {At::link_to_link, 0},         {At::link_up_and_back, 0},
      {At::link_to_folder, EISDIR},    {At::link_to_pipe, ENXIO},     {At::link_to_device, ENXIO},
      {At::link_to_other_account, ELOOP}, {At::link_through_other_accounts_link, ELOOP},
      {At::link_through_other_accounts_folder, ELOOP}, {At::link_loop, ELOOP},
      {At::dangling_link, ENOENT},     {At::pipe, ENXIO},             {At::folder, EISDIR},
  };
  for (const auto& road : roads) {
    for (auto [at, code] : cases) {
      SCOPED_TRACE(std::string(road.name) + ", entry " + std::to_string(static_cast<int>(at)));
      // Another account's file needs the right to give a file away: the owner rule itself is
      // covered for every account by the table of the next test.
      const bool other_account = at == At::link_to_other_account || at == At::link_through_other_accounts_link ||
                                 at == At::link_through_other_accounts_folder;
      if (other_account && !root) continue;
      testing::TempFolder dir;
      const auto name = dir / "x.json";
      const auto outside = dir / "outside.txt";
      ASSERT_TRUE(files::write_file(outside, "secret"));
      switch (at) {
        case At::link_to_file:
          fs::create_symlink(outside, name);
          break;
        case At::link_to_link:
          fs::create_symlink(outside, dir / "hop");
          fs::create_symlink(dir / "hop", name);
          break;
        case At::link_up_and_back:
          // Relative text with "..", taken from the folder the link lies in.
          fs::create_directory(dir / "inside");
          fs::create_symlink("inside/../outside.txt", name);
          break;
        case At::link_to_folder:
          fs::create_directory(dir / "inside");
          fs::create_symlink(dir / "inside", name);
          break;
        case At::link_to_pipe:
          ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
          fs::create_symlink(dir / "fifo", name);
          break;
        case At::link_to_device:
          fs::create_symlink("/dev/zero", name);
          break;
        case At::link_to_other_account:
          ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
          fs::create_symlink(outside, name);
          break;
        case At::link_through_other_accounts_link:
          // Her link to a link another account placed in a shared folder, on to a file of hers:
          // that account chooses where her link leads.
          fs::create_symlink(outside, dir / "hop");
          ASSERT_EQ(::lchown((dir / "hop").c_str(), 65534, 65534), 0);
          fs::create_symlink(dir / "hop", name);
          break;
        case At::link_through_other_accounts_folder:
          fs::create_symlink(dir.path(), dir / "via");
          ASSERT_EQ(::lchown((dir / "via").c_str(), 65534, 65534), 0);
          fs::create_symlink(dir / "via" / "outside.txt", name);
          break;
        case At::link_loop:
          fs::create_symlink(name, dir / "hop");
          fs::create_symlink(dir / "hop", name);
          break;
        case At::dangling_link:
          fs::create_symlink(dir / "gone.txt", name);
          break;
        case At::pipe:
          ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
          break;
        case At::folder:
          fs::create_directory(name);
          break;
      }
      Result<std::string> got = Error{"not run"};
      auto r = at_once(name, [&]() -> Result<void> {
        got = road.read(name, dir.path());
        return {};
      });
      ASSERT_TRUE(r);
      if (code == 0) {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, "secret");
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, code);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "x.bak")));
      }
      // A save that keeps her link is led to the same file the read took, and only to it.
      auto target = files::own_link_target(name);
      if (code == 0) {
        ASSERT_TRUE(target);
        EXPECT_EQ(*target, fs::canonical(outside));
      } else {
        EXPECT_EQ(target, std::nullopt);
      }
      // Nothing read changes what it reached, nor the link.
      EXPECT_EQ(*files::read_all(outside), "secret");
    }
  }
  // A regular file of its own reads and copies whole, within the bound.
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "x.json", "0123456789"));
  EXPECT_EQ(*files::read_own(dir / "x.json", 10), "0123456789");
  EXPECT_EQ(files::read_own(dir / "x.json", 9).error().code, EFBIG);
  ASSERT_TRUE(files::copy_replace(dir / "x.json", dir / "x.bak"));
  EXPECT_EQ(*files::read_own(dir / "x.bak", 10), "0123456789");
  // A private file's copy stays private, whatever the process's file-creation mask lets through.
  for (auto bits : {0600u, 0640u}) {
    fs::permissions(dir / "x.json", static_cast<fs::perms>(bits));
    ASSERT_TRUE(files::copy_replace(dir / "x.json", dir / "x.bak"));
    EXPECT_EQ(files::metadata(dir / "x.bak", false)->permissions, bits);
  }
  // A link on the way to the name is the folder's own business: only the entry itself counts.
  fs::create_directory_symlink(dir.path(), dir / "via");
  EXPECT_EQ(*files::read_own(dir / "via" / "x.json", 10), "0123456789");
}

// Dedup tools and linked snapshots give this account's own settings and their backup one file
// under two names: both still read and copy. Another account's file with a second name does not.
TEST(Files, OwnReadsTakeThisAccountsHardLinkedFile) {
  namespace fs = std::filesystem;
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "settings.json", R"({"a":1})"));
  fs::create_hard_link(dir / "settings.json", dir / "settings.json.bak");
  EXPECT_EQ(*files::read_own(dir / "settings.json", 100), R"({"a":1})");
  EXPECT_EQ(*files::read_own(dir / "settings.json.bak", 100), R"({"a":1})");
  ASSERT_TRUE(files::copy_replace(dir / "settings.json", dir / "copy.json"));
  EXPECT_EQ(*files::read_own(dir / "copy.json", 100), R"({"a":1})");
  // The bound still holds for a linked file.
  EXPECT_EQ(files::read_own(dir / "settings.json.bak", 3).error().code, EFBIG);
  // The write road keeps refusing it: a write would change both names.
  EXPECT_EQ(files::write_file(dir / "settings.json", "{}").error().code, ELOOP);

  struct Case {
    nlink_t links;
    uid_t owner;
    bool own;
  };
  for (auto [links, owner, own] : {Case{1, 1000, true}, Case{1, 2000, true}, Case{2, 1000, true}, Case{3, 1000, true},
                                   Case{2, 2000, false}, Case{2, 0, false}}) {
    SCOPED_TRACE(std::to_string(links) + " links, owner " + std::to_string(owner));
    EXPECT_EQ(files::road::own_for_reading(links, owner, 1000), own);
  }
  // Through a symbolic link both the link and the file must be this account's, however many
  // names the file has.
  struct Linked {
    uid_t link_owner;
    nlink_t links;
    uid_t owner;
    bool own;
  };
  for (auto [link_owner, links, owner, own] :
       {Linked{1000, 1, 1000, true}, Linked{1000, 2, 1000, true}, Linked{1000, 1, 2000, false},
        Linked{1000, 1, 0, false}, Linked{2000, 1, 1000, false}, Linked{0, 1, 1000, false}}) {
    SCOPED_TRACE("link of " + std::to_string(link_owner) + " to a file of " + std::to_string(owner));
    EXPECT_EQ(files::road::own_for_reading(links, owner, 1000, link_owner), own);
  }
}

// Every write road with a link, a second hard link, a pipe and a folder at the name it writes:
// nothing is written through a link, nothing waits, and where the write cannot be done the error
// says why. Work names (written, then renamed or resumed) are cleared and written instead.
TEST(Files, EveryWriteRoadRefusesOrClearsWhatIsNotItsOwnFileAtTheName) {
  namespace fs = std::filesystem;
  using Write = std::function<Result<void>(const fs::path& dir)>;
  // What a road gives for each odd entry: an errno, or 0 for a write done over a cleared name.
  struct Expect {
    int link, hard_link, pipe, folder;
  };
  constexpr Expect kRefused{ELOOP, ELOOP, ENXIO, EISDIR};
  constexpr Expect kCleared{0, 0, 0, EISDIR};
  struct Road {
    const char* name;
    const char* odd_at;  // the name that gets the odd entry
    Write write;
    Expect expect;
  };
  const std::vector<Road> roads = {
      {"write_file", "x.json", [](const fs::path& d) { return files::write_file(d / "x.json", "new", true); },
       kRefused},
      {"write_private_file", "x.json",
       [](const fs::path& d) { return files::write_private_file(d / "x.json", "new"); }, kRefused},
      {"append", "x.json", [](const fs::path& d) { return files::append(d / "x.json", "new"); }, kRefused},
      {"open_append", "x.json",
       [](const fs::path& d) -> Result<void> {
         auto out = files::open_append(d / "x.json");
         if (!out) return out.error();
         return out->write("new");
       },
       kRefused},
      {"OutputFile::create", "x.json",
       [](const fs::path& d) -> Result<void> {
         auto out = files::OutputFile::create(d / "x.json");
         if (!out) return out.error();
         if (auto w = out->write_all("new", 3); !w) return w;
         return out->sync_and_close();
       },
       kRefused},
      {"lock_exclusive", "x.json",
       [](const fs::path& d) -> Result<void> {
         auto held = files::lock_exclusive(d / "x.json");
         if (!held) return held.error();
         return {};
       },
       kRefused},
      {"open_lock_file", "x.json",
       [](const fs::path& d) -> Result<void> {
         auto fd = files::open_lock_file(d / "x.json");
         if (!fd) return fd.error();
         ::close(*fd);
         return {};
       },
       kRefused},
      // Forcing to the disk writes nothing: another hard link and a folder are fine.
      {"sync_path",
       "x.json",
       [](const fs::path& d) { return files::sync_path(d / "x.json"); },
       {ELOOP, 0, ENXIO, 0}},
      {"create_new_file",
       "x.json",
       [](const fs::path& d) { return files::create_new_file(d / "x.json", "new"); },
       {EEXIST, EEXIST, EEXIST, EEXIST}},
      {"write_work_file", "x.json.tmp",
       [](const fs::path& d) { return files::write_work_file(d / "x.json.tmp", "new", true); }, kCleared},
      {"OutputFile::create_work", "x.mp4.part",
       [](const fs::path& d) -> Result<void> {
         auto out = files::OutputFile::create_work(d / "x.mp4.part");
         if (!out) return out.error();
         if (auto w = out->write_all("new", 3); !w) return w;
         return out->sync_and_close();
       },
       kCleared},
      {"open_resume", "x.part",
       [](const fs::path& d) -> Result<void> {
         auto out = files::open_resume(d / "x.part");
         if (!out) return out.error();
         return out->write("new");
       },
       kCleared},
      {"copy_replace", "x.bak",
       [](const fs::path& d) { return files::copy_replace(d / "source", d / "x.bak"); }, kCleared},
      {"replace_file (work name)", "x.json.tmp",
       [](const fs::path& d) { return files::replace_file(d / "x.json", d / "x.json.tmp", "new"); },
       kCleared},
      // The rename takes the target's name, whatever entry held it; a folder keeps its place.
      {"replace_file (target)", "x.json",
       [](const fs::path& d) { return files::replace_file(d / "x.json", d / "x.json.tmp", "new"); },
       kCleared},
  };
  for (const auto& road : roads) {
    for (Odd odd : {Odd::link, Odd::hard_link, Odd::pipe, Odd::folder}) {
      const int expected = std::array{road.expect.link, road.expect.hard_link, road.expect.pipe,
                                      road.expect.folder}[static_cast<int>(odd)];
      SCOPED_TRACE(std::string(road.name) + ", odd entry " + std::to_string(static_cast<int>(odd)));
      testing::TempFolder dir;
      ASSERT_TRUE(files::write_file(dir / "outside.txt", "keep"));
      ASSERT_TRUE(files::write_file(dir / "source", "new"));
      const fs::path at = dir / road.odd_at;
      make_odd(odd, at, dir / "outside.txt");
      auto r = at_once(at, [&] { return road.write(dir.path()); });
      EXPECT_EQ(*files::read_all(dir / "outside.txt"), "keep");
      if (expected != 0) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, expected);
        continue;
      }
      ASSERT_TRUE(r) << r.error().text;
      if (odd == Odd::folder || std::string(road.name) == "sync_path") continue;
      // The name now holds a plain file of its own, written, or renamed away (a work name).
      auto status = fs::symlink_status(at);
      if (status.type() == fs::file_type::not_found) continue;
      EXPECT_EQ(status.type(), fs::file_type::regular);
      EXPECT_EQ(fs::hard_link_count(at), 1u);
    }
  }
}

// A plain file of its own is still written in place by the plain roads, and a resumed work file
// keeps what it held.
TEST(Files, OwnFilesAreWrittenInPlaceAndResumed) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "log.txt", "one"));
  ASSERT_TRUE(files::append(dir / "log.txt", "+two"));
  auto out = files::open_append(dir / "log.txt");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write("+three"));
  EXPECT_EQ(*files::read_all(dir / "log.txt"), "one+two+three");
  ASSERT_TRUE(files::write_file(dir / "part", "kept"));
  auto resumed = files::open_resume(dir / "part");
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(resumed->write("+more"));
  EXPECT_EQ(*files::read_all(dir / "part"), "kept+more");
  ASSERT_TRUE(files::replace_file(dir / "state.json", dir / "state.json.tmp", "{}"));
  EXPECT_EQ(*files::read_all(dir / "state.json"), "{}");
  EXPECT_FALSE(files::exists(dir / "state.json.tmp"));
  ASSERT_TRUE(files::write_private_file(dir / "key", "secret"));
  EXPECT_EQ(std::filesystem::status(dir / "key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A link given as the folder to remove goes alone: what lies behind it is neither listed, nor has
// its read-only marks cleared, nor removed.
TEST(Files, RemoveTreeOfALinkRemovesTheLinkOnly) {
  namespace fs = std::filesystem;
  testing::TempFolder dir;
  ASSERT_TRUE(files::create_folders(dir / "target"));
  ASSERT_TRUE(files::write_file(dir / "target" / "keep.png", "keep"));
  fs::permissions(dir / "target" / "keep.png", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directory_symlink(dir / "target", dir / "link");
  std::vector<fs::path> removed, listed;
  files::ScopedFaults watch([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::remove) removed.push_back(p);
    if (op == files::Op::list) listed.push_back(p);
    return std::nullopt;
  });
  ASSERT_TRUE(files::remove_tree(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(*files::read_all(dir / "target" / "keep.png"), "keep");
  EXPECT_TRUE(files::is_read_only(dir / "target" / "keep.png"));
  EXPECT_EQ(removed, std::vector<fs::path>{dir / "link"});
  EXPECT_TRUE(listed.empty());
}

}  // namespace
}  // namespace qvcam

namespace qvcam {
namespace {

// Each kind of lock another open holds is seen, and asking neither takes nor drops it: a record
// lock of this process survives the question (closing any descriptor of the file would drop it).
TEST(LockedElsewhere, SeesEveryKindOfLockWithoutTouchingIt) {
  testing::TempFolder dir;
  auto file = dir / "LOCK";
  EXPECT_FALSE(files::locked_elsewhere(file));  // never made
  ASSERT_TRUE(files::write_file(file, ""));
  EXPECT_FALSE(files::locked_elsewhere(file));

  struct Case {
    const char* name;
    int command;  // fcntl command, or 0 for a whole-file lock
  };
  for (const Case& c : {Case{"record lock", F_SETLK}, Case{"open-file lock", F_OFD_SETLK}, Case{"whole-file lock", 0}}) {
    SCOPED_TRACE(c.name);
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.command == 0) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    } else {
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(fd, c.command, &whole), 0);
    }
    EXPECT_TRUE(files::locked_elsewhere(file));
    EXPECT_TRUE(files::locked_elsewhere(file)) << "the first question dropped the lock";
    ::close(fd);
    EXPECT_FALSE(files::locked_elsewhere(file));
  }

  // A link to a locked file is not the file.
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::filesystem::create_symlink(file, dir / "link");
  EXPECT_FALSE(files::locked_elsewhere(dir / "link"));
  ::close(fd);
}

// The table names a file by device and inode: the same inode number on another file system is
// another file, and only a holder's line counts.
TEST(LockedElsewhere, TheTableNamesAFileByDeviceAndInode) {
  const std::vector<files::LockKey> lock_file{{0xfe, 0x00, 5678}};
  struct Case {
    const char* table;
    bool listed;
  };
  for (const Case& c : {
           Case{"1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF\n", true},
           Case{"1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF\n", true},
           Case{"1: OFDLCK ADVISORY  READ  -1 fe:00:5678 0 EOF\n", true},
           Case{"1: POSIX  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n", false},  // another device, same inode
           Case{"1: POSIX  ADVISORY  WRITE 1234 08:00:5678 0 EOF\n", false},
           Case{"1: POSIX  ADVISORY  WRITE 1234 fe:00:56789 0 EOF\n", false},
           Case{"1: POSIX  ADVISORY  WRITE 1234 fe:00:567 0 EOF\n", false},
           Case{"1: POSIX  ADVISORY  WRITE 1234 00:2f:12 0 EOF\n"
                "1: -> POSIX  ADVISORY  WRITE 99 fe:00:5678 0 EOF\n",
                false},  // only a waiter
           Case{"1: POSIX  ADVISORY  WRITE 1234 00:2f:12 0 EOF\n"
                "2: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF",
                true},  // a second line without a line end
           Case{"", false},
           Case{"garbage fe:00:5678\n", false},
       }) {
    EXPECT_EQ(files::lock_table_lists(c.table, lock_file), c.listed) << c.table;
  }
  // A file system whose files stat gives a device of their own (btrfs) is listed by its mount's.
  EXPECT_TRUE(files::lock_table_lists("1: POSIX  ADVISORY  WRITE 1 00:1f:5678 0 EOF\n",
                                      {{0, 0x2d, 5678}, {0, 0x1f, 5678}}));
}

TEST(LockedElsewhere, TheMountHoldingAFileGivesItsDevice) {
  const std::string mountinfo =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "30 22 0:31 / /home rw shared:2 - btrfs /dev/vdb rw\n"
      "31 30 0:40 /sub /home/my\\040data rw shared:3 - btrfs /dev/vdb rw\n"
      "32 22 0:50 / /tmp rw - tmpfs tmpfs rw\n"
      "33 22 0:51 / /tmp rw - tmpfs tmpfs rw\n";
  using Device = std::optional<std::pair<unsigned, unsigned>>;
  struct Case {
    const char* file;
    Device device;
  };
  for (const Case& c : {
           Case{"/var/LOCK", Device{{254, 0}}},
           Case{"/home/me/LOCK", Device{{0, 31}}},
           Case{"/home/my data/LOCK", Device{{0, 40}}},
           Case{"/home/my datax/LOCK", Device{{0, 31}}},
           Case{"/tmp/x/LOCK", Device{{0, 51}}},  // mounted over the first
           Case{"/tmpx/LOCK", Device{{254, 0}}},
       }) {
    EXPECT_EQ(files::mount_device(mountinfo, c.file), c.device) << c.file;
  }
  EXPECT_EQ(files::mount_device("30 22 0:31 / /home rw - btrfs /dev/vdb rw\n", "/var/LOCK"), std::nullopt);
}

}  // namespace
}  // namespace qvcam
