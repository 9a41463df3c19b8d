#include "library/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "library/paths.h"
#include "library/tests/library_fixture.h"
#include "platform/files.h"

namespace qvcam::library {
namespace {

using std::filesystem::path;
using testing::LibraryTest;

std::vector<std::string> names(const std::vector<LibraryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

// Moves a file's last-write time `seconds` into the future.
void touch_later(const path& p, int seconds) {
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class Listing : public LibraryTest {};

TEST_F(Listing, AFreshLibraryListsNothingAndGetsItsPropsFolder) {
  auto l = library_list(clock_);
  EXPECT_EQ(l.root, root().string());
  EXPECT_TRUE(l.props.empty());
  EXPECT_TRUE(l.backgrounds.empty());
  auto j = listing_json(l);
  EXPECT_EQ(j["packs"], webview::Json::array());
  EXPECT_EQ(j["props"], webview::Json::array());
  EXPECT_TRUE(files::exists(root() / "Props"));
}

TEST_F(Listing, ListsPicturesOfPropFoldersAndBackgroundsOnly) {
  for (const char* f : {"cat.PNG", "photo.jpeg", "icon.svg", "notes.txt", "movie.mp4", ".png", "cat"})
    put(std::string("Props/Animals/") + f);
  put("Props/loose.png");
  put("Props/My face filters/fox.png");
  put("Props/My face filters/_parts/ear.png");
  put("Backgrounds/sky.webp");
  put("Snapshots/s.png");
  std::filesystem::create_directories(root() / "Props/Animals/deeper.png");  // a folder with a picture's name
  auto l = library_list(clock_);
  ASSERT_EQ(l.props.size(), 2u);
  std::map<std::string, std::vector<std::string>> by_dir;
  for (const auto& f : l.props) {
    auto n = names(f.files);
    std::sort(n.begin(), n.end());
    by_dir[f.dir] = n;
  }
  EXPECT_EQ(by_dir["Animals"], (std::vector<std::string>{"cat.PNG", "icon.svg", "photo.jpeg"}));
  EXPECT_EQ(by_dir["My face filters"], (std::vector<std::string>{"fox.png"}));
  EXPECT_EQ(names(l.backgrounds), (std::vector<std::string>{"sky.webp"}));
}

// Every entry shown can be reached by the path rules: names they refuse are left out rather than
// shown as a tile that cannot be opened or deleted.
TEST_F(Listing, LeavesOutNamesThePathRulesRefuse) {
  const std::vector<std::string> refused = {"con.png",    "AUX.jpg",     "lpt1.webp", "dot.png.",
                                            "space.png ", "ctl\x01.png", "a:b.png"};
  for (const auto& f : refused) put("Props/Animals/" + f);
  put("Props/Animals/cat.png");
  for (const char* dir : {"Aux", "nul", "Trailing.", "Trailing ", "  "})
    put(std::string("Props/") + dir + "/x.png");
  put("Backgrounds/prn.png");
  put("Backgrounds/sky.png");
  auto l = library_list(clock_);
  ASSERT_EQ(l.props.size(), 1u);
  EXPECT_EQ(l.props[0].dir, "Animals");
  EXPECT_EQ(names(l.props[0].files), (std::vector<std::string>{"cat.png"}));
  EXPECT_EQ(names(l.backgrounds), (std::vector<std::string>{"sky.png"}));
  // the check is the path rules' own
  for (const auto& f : refused) {
    EXPECT_FALSE(is_library_name_allowed(f)) << f;
    EXPECT_FALSE(resolve_library_path(root(), "Props/Animals/" + f).ok()) << f;
  }
  EXPECT_TRUE(is_library_name_allowed("cat.png"));
  EXPECT_TRUE(resolve_library_path(root(), "Props/Animals/cat.png").ok());
}

// A backslash inside a name is a separator to every command, and a name that is no UTF-8 comes back
// from the pages as U+FFFD: shown, either would lead a delete or a thumbnail to another entry.
// Every name listed resolves to that very entry.
TEST_F(Listing, ShowsOnlyNamesEveryCommandReachesAsThatEntry) {
  put("Props/Animals/x\\y.png");
  put("Props/Animals/x/y.png");  // what the backslash name would reach
  put("Props/Animals/bad\xff.png");
  put("Props/Animals/cat.png");
  put("Props/Week 1\\2/a.png");
  put("Props/Old\xe9/a.png");
  put("Backgrounds/sky\\night.png");
  put("Backgrounds/sky.png");
  auto l = library_list(clock_);
  ASSERT_EQ(l.props.size(), 1u);
  EXPECT_EQ(l.props[0].dir, "Animals");
  EXPECT_EQ(names(l.props[0].files), (std::vector<std::string>{"cat.png"}));
  EXPECT_EQ(names(l.backgrounds), (std::vector<std::string>{"sky.png"}));
  for (const auto& folder : l.props)
    for (const auto& f : folder.files) {
      auto resolved = resolve_library_path(root(), "Props/" + folder.dir + "/" + f.name);
      ASSERT_TRUE(resolved.ok());
      EXPECT_EQ(*resolved, root() / "Props" / folder.dir / f.name);
    }
}

TEST_F(Listing, PicturesSortByTheLaterOfBirthAndLastWrite) {
  put("Backgrounds/a.png");
  put("Backgrounds/b.png");
  put("Backgrounds/c.png");
  touch_later(root() / "Backgrounds/a.png", 100);  // written again: newest
  touch_later(root() / "Backgrounds/c.png", 50);
  auto l = library_list(clock_);
  EXPECT_EQ(names(l.backgrounds), (std::vector<std::string>{"b.png", "c.png", "a.png"}));
  EXPECT_GE(l.backgrounds.back().added, l.backgrounds.front().added + 90'000);
}

TEST_F(Listing, FollowsLinksAndSkipsBrokenOnes) {
  put("elsewhere/real.png");
  std::filesystem::create_directories(root() / "Backgrounds");
  std::filesystem::create_symlink(root() / "elsewhere/real.png", root() / "Backgrounds/linked.png");
  std::filesystem::create_symlink(root() / "nowhere.png", root() / "Backgrounds/broken.png");
  EXPECT_EQ(names(library_list(clock_).backgrounds), (std::vector<std::string>{"linked.png"}));
}

TEST_F(Listing, JsonKeepsThePagesShape) {
  put("Props/A/x.png");
  auto j = listing_json(library_list(clock_));
  EXPECT_EQ(j["root"], root().string());
  ASSERT_EQ(j["props"].size(), 1u);
  EXPECT_EQ(j["props"][0]["dir"], "A");
  EXPECT_EQ(j["props"][0]["files"][0]["name"], "x.png");
  EXPECT_TRUE(j["props"][0]["files"][0]["added"].is_number_unsigned());
}

// The command's answer carries the packs; work that ends abnormally answers the root with three
// empty lists rather than a rejected call.
TEST_F(Listing, TheAnswerFallsBackToTheRootWithEmptyLists) {
  put("Props/A/x.png");
  auto packs = webview::Json::array({webview::Json{{"dir", "Zoo"}}});
  auto j = library_list_answer([&] { return packs; }, clock_);
  EXPECT_EQ(j["props"].size(), 1u);
  EXPECT_EQ(j["packs"], packs);
  for (auto failure : {std::function<webview::Json()>([]() -> webview::Json { throw std::bad_alloc(); }),
                       std::function<webview::Json()>([]() -> webview::Json {
                         throw std::filesystem::filesystem_error("listing",
                                                                 std::make_error_code(std::errc::io_error));
                       })}) {
    auto fallback = library_list_answer(failure, clock_);
    EXPECT_EQ(fallback.dump(), webview::Json({{"root", root().string()},
                                              {"props", webview::Json::array()},
                                              {"backgrounds", webview::Json::array()},
                                              {"packs", webview::Json::array()}})
                                   .dump());
  }
}

}  // namespace
}  // namespace qvcam::library
