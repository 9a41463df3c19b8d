#include "bundles/installed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/sha256.h"

namespace qvcam::bundles {
namespace {

namespace fs = std::filesystem;

class InstalledPacks : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("bundles-installed-" + std::to_string(getpid()));
    fs::remove_all(base_);
    packs_ = base_ / "Packs";
    fs::create_directories(packs_);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_);
  }
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::string manifest(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","type":"Props","items":[{"file":"a.png"}])" + extra + "}";
  }
  std::vector<std::string> dirs(const std::vector<PackInfo>& packs) {
    std::vector<std::string> out;
    for (const auto& p : packs) out.push_back(p.dir);
    return out;
  }

  fs::path base_;
  fs::path packs_;
};

TEST_F(InstalledPacks, ListsReadableFoldersInNameOrder) {
  EXPECT_TRUE(list_packs(base_ / "missing").empty());
  EXPECT_TRUE(list_packs(packs_).empty());
  write(packs_ / "z" / "manifest.json", manifest("zoo"));
  write(packs_ / "b" / "manifest.json", manifest("beach"));
  write(packs_ / "a" / "manifest.json", manifest("Animals"));
  // Left out: work folders, no manifest, not JSON, no items, a file. Size is no reason.
  write(packs_ / ".importing-12" / "manifest.json", manifest("Hidden"));
  write(packs_ / ".replaced-12" / "manifest.json", manifest("Hidden"));
  fs::create_directories(packs_ / "empty");
  write(packs_ / "bad" / "manifest.json", "{nope");
  write(packs_ / "noitems" / "manifest.json", R"({"name":"x","type":"props"})");
  write(packs_ / "file.json", manifest("File"));
  // Names no request could reach, so their pictures could be neither shown nor deleted.
  // A backslash is a separator to every command, and a name that is no UTF-8 comes back as another.
  for (const char* unreachable : {"Zoo.", "Zoo ", "CON", "a:b", "  ", "zoo\\x", "zoo\xff"})
    write(packs_ / unreachable / "manifest.json", manifest(unreachable));
  std::string big = manifest("Big");
  big.append(3'000'000, ' ');
  write(packs_ / "big" / "manifest.json", big);
  // A link to a pack folder elsewhere is listed.
  write(base_ / "elsewhere" / "manifest.json", manifest("middle"));
  fs::create_directory_symlink(base_ / "elsewhere", packs_ / "linked");

  auto packs = list_packs(packs_);
  EXPECT_EQ(dirs(packs), (std::vector<std::string>{"a", "b", "big", "linked", "z"}));
}

// A manifest that is a pipe (or a socket or device) would hold the listing, and with it the library
// and the shelf, for ever: it is left out like any unreadable one, on every listing.
TEST_F(InstalledPacks, AManifestThatIsNoRegularFileIsLeftOutAtOnce) {
  write(packs_ / "zoo" / "manifest.json", manifest("zoo"));
  fs::create_directories(packs_ / "stuck");
  ASSERT_EQ(::mkfifo((packs_ / "stuck" / "manifest.json").c_str(), 0600), 0);
  fs::create_directories(packs_ / "linked");
  fs::create_symlink(packs_ / "stuck" / "manifest.json", packs_ / "linked" / "manifest.json");
  for (int listing = 0; listing < 2; ++listing)
    EXPECT_EQ(dirs(list_packs(packs_)), std::vector<std::string>{"zoo"}) << listing;
}

TEST_F(InstalledPacks, ListedFormKeepsMembersAndLeavesOutAbsentOnes) {
  write(
      packs_ / "P" / "manifest.json",
      manifest(
          "P",
          R"(,"author":"Ann","files":{"b.png":"x","a.png":"y"},"bundle":{"id":"zoo","version":"2"},"format":3)"));
  auto packs = list_packs(packs_);
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(pack_info_json(packs[0]).dump(),
            R"({"dir":"P","manifest":{"name":"P","type":"Props","items":[{"file":"a.png"}],"format":3,)"
            R"("author":"Ann","files":{"a.png":"y","b.png":"x"},"bundle":{"id":"zoo","version":"2"}}})");
}

TEST_F(InstalledPacks, RemoveTreeClearsMarksButNeverFollowsLinks) {
  fs::path pack = packs_ / "P";
  write(pack / "sub" / "a.png", "a");
  write(pack / "b.png", "b");
  write(base_ / "outside" / "keep.png", "keep");
  fs::create_symlink(base_ / "outside" / "keep.png", pack / "link.png");
  fs::create_directory_symlink(base_ / "outside", pack / "junction");
  for (auto p : {pack / "sub" / "a.png", pack / "b.png", pack / "sub", base_ / "outside" / "keep.png"})
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  EXPECT_TRUE(is_read_only(pack / "sub"));

  ASSERT_TRUE(remove_tree(pack));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pack)));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep.png"));
  EXPECT_TRUE(is_read_only(base_ / "outside" / "keep.png"));
  // Nothing there: nothing to report.
  EXPECT_TRUE(remove_tree(pack));
}

// The record is hers to edit: a path in it that leaves the pack folder, or leads through a link of hers,
// names no file of the pack, however the Recycle Bin fares.
TEST_F(InstalledPacks, RemovingOwnFilesNeverReachesOutOfThePackFolder) {
  write(base_ / "Props" / "x.png", "hers");
  write(packs_ / "sibling.png", "hers");
  write(base_ / "abs.png", "hers");
  write(base_ / "outside" / "keep.png", "hers");
  const std::string absolute = (base_ / "abs.png").generic_string();
  struct Case {
    std::string named;
    fs::path kept;
  };
  for (const Case& c : std::vector<Case>{{"../../Props/x.png", base_ / "Props" / "x.png"},
                                         {"sub/../../sibling.png", packs_ / "sibling.png"},
                                         {"..", packs_},
                                         {"", packs_},
                                         {"through/keep.png", base_ / "outside" / "keep.png"},
                                         {"link.png", base_ / "outside" / "keep.png"},
                                         {absolute, base_ / "abs.png"}}) {
    SCOPED_TRACE(c.named);
    fs::path pack = packs_ / "P";
    write(pack / "manifest.json",
          R"({"name":"P","type":"Props","items":[{"file":"a.png"},{"file":")" + c.named + R"("}]})");
    write(pack / "a.png", "a");
    fs::create_directory_symlink(base_ / "outside", pack / "through");
    fs::create_symlink(base_ / "outside" / "keep.png", pack / "link.png");

    auto removed = remove_pack_own_files(pack);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(fs::exists(c.kept));
    EXPECT_FALSE(fs::exists(pack / "a.png"));
    fs::remove_all(pack);
  }
}

TEST(Sha256Hex, PiecesGiveTheSameLowerCaseText) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(pieces.hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace qvcam::bundles
