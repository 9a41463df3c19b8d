#include "bundles/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "bundles/tests/pack_maker.h"
#include "library/tests/library_fixture.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::bundles {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::make_zip;
using testing::picture;
using testing::sha256_of;
using testing::sign;
using testing::signed_pack;

// Every path below `folder` with its kind and bytes: a folder's state to compare.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class PackImporter : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::trust_test_key();
    base_ = fs::temp_directory_path() /
            ("bundles-importer-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(base_);
    root_ = base_ / "Brindlemoss Cam";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path packs() const { return root_ / "Packs"; }

  Result<PackAdded> import(const std::string& bytes) { return import_pack(bytes, root_); }

  std::map<std::string, std::string> pictures_{{"a.png", picture(300, 1)},
                                               {"animals/cat.png", picture(5000, 2)}};
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    bool deflate = false;
    for (const auto& [p, bytes] : pictures_) out.push_back({p, bytes, deflate = !deflate});
    return out;
  }
  std::string good_pack(const std::string& name = "Zoo Animals") {
    return signed_pack(testing::props_manifest(name, pictures_), entries());
  }

  static inline std::atomic<int> counter_{0};
  fs::path base_;
  fs::path root_;
};

// The bin of a test that will not take anything, as when another program holds the entry.
class RefusingBin final : public RecycleBin {
 public:
  int calls = 0;
  TrashOutcome move_to_bin(const fs::path&) override {
    ++calls;
    return {32, false, true};
  }
};

TEST_F(PackImporter, InstallsASignedPackAndReplacesItOnTheSecondImport) {
  auto manifest =
      testing::props_manifest("Zoo Animals", pictures_, R"("bundle": {"id": "zoo", "version": "1.0"})");
  std::vector<Entry> all = {{"manifest.json", manifest}, {"manifest.sig", sign(manifest) + "\n"}};
  for (auto& e : entries()) all.push_back(e);
  all.push_back({"unlisted.png", "X"});
  auto bytes = make_zip(all);

  auto added = import(bytes);
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(pack_added_json(*added).dump(),
            R"({"dir":"Zoo Animals","name":"Zoo Animals","type":"props","count":2,"replaced":false})");
  auto installed = tree(packs());
  EXPECT_EQ(installed.size(), 5u);  // the folder, its two pictures, animals/ and the manifest
  EXPECT_EQ(installed["Zoo Animals/a.png"], pictures_["a.png"]);
  EXPECT_EQ(installed["Zoo Animals/animals/cat.png"], pictures_["animals/cat.png"]);
  EXPECT_EQ(installed.count("Zoo Animals/manifest.sig"), 0u);
  EXPECT_EQ(installed.count("Zoo Animals/unlisted.png"), 0u);
  auto m = read_pack_manifest(installed["Zoo Animals/manifest.json"]);
  ASSERT_TRUE(m);
  EXPECT_EQ(installed["Zoo Animals/manifest.json"], installed_manifest_text(*m));
  EXPECT_EQ(compact_json(*m->bundle), R"({"id":"zoo","version":"1.0"})");

  // A second import replaces the pack's own files; no work folder stays.
  auto again = import(bytes);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->replaced);
  EXPECT_EQ(again->note, "");
  EXPECT_EQ(tree(packs()), installed);
}

// The pack imported again, or updated from the shelf, with things of hers put into its folder in
// Explorer: they are in the new folder where she put them, the old pack's own pictures are not,
// and the answer says so. Her file at a name the new pack uses stays, under a free name.
TEST_F(PackImporter, WhatSheAddedToThePacksFolderIsKeptWhenItIsImportedAgain) {
  ASSERT_TRUE(import(good_pack()));
  const fs::path at = packs() / "Zoo Animals";
  std::ofstream(at / "my own lion.png") << "LION";
  std::ofstream(at / "animals" / "my cat.png") << "CAT";
  fs::create_directories(at / "Mine" / "deep");
  std::ofstream(at / "Mine" / "deep" / "x.png") << "X";
  std::ofstream(at / "b.png") << "HER B";
  fs::create_symlink(base_ / "elsewhere.png", at / "link.png");
  std::ofstream(base_ / "elsewhere.png") << "ELSEWHERE";
  // The update drops cat.png and brings b.png.
  std::map<std::string, std::string> update{{"a.png", picture(301, 3)}, {"b.png", picture(302, 4)}};
  std::vector<Entry> files;
  for (const auto& [p, bytes] : update) files.push_back({p, bytes, true});
  auto added = import(signed_pack(testing::props_manifest("Zoo Animals", update), files));
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_TRUE(added->replaced);
  EXPECT_EQ(added->note,
            "Your own \"Mine\", \"animals/my cat.png\", \"link.png\", \"my own lion.png\" in the pack's folder were "
            "kept. Your own \"b.png\" is kept as \"b (2).png\": the pack has a file of that name.");
  auto now = tree(at);
  now.erase("manifest.json");
  EXPECT_EQ(now, (std::map<std::string, std::string>{{"a.png", update["a.png"]},
                                                      {"b.png", update["b.png"]},
                                                      {"b (2).png", "HER B"},
                                                      {"animals", "folder"},
                                                      {"animals/my cat.png", "CAT"},
                                                      {"Mine", "folder"},
                                                      {"Mine/deep", "folder"},
                                                      {"Mine/deep/x.png", "X"},
                                                      {"my own lion.png", "LION"},
                                                      {"link.png", "link"}}));
  EXPECT_EQ(fs::read_symlink(at / "link.png"), base_ / "elsewhere.png");
  EXPECT_EQ(tree(base_)["elsewhere.png"], "ELSEWHERE");
  for (const auto& e : fs::directory_iterator(packs()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// The pack's name in Packs a link to a pack folder elsewhere: importing it again replaces the
// link, and what lies behind it stays where it is, hers and the old pack's alike.
TEST_F(PackImporter, ALinkAtThePacksNameIsNotFollowedWhenItIsImportedAgain) {
  const fs::path elsewhere = base_ / "Elsewhere";
  ASSERT_TRUE(import(good_pack()));
  fs::rename(packs() / "Zoo Animals", elsewhere);
  std::ofstream(elsewhere / "my own lion.png") << "LION";
  fs::create_directory_symlink(elsewhere, packs() / "Zoo Animals");
  const auto before = tree(elsewhere);
  auto added = import(good_pack());
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(added->note, "");
  EXPECT_EQ(tree(elsewhere), before);
  EXPECT_FALSE(fs::is_symlink(packs() / "Zoo Animals"));
  EXPECT_FALSE(fs::exists(packs() / "Zoo Animals" / "my own lion.png"));
}

// Her file that cannot be moved into the new folder (another program holds it): the old folder
// goes to the Recycle Bin with it, or, when the bin will not take it either, stays hidden in
// Packs under a name no later import removes. The answer says where.
TEST_F(PackImporter, HerFileThatCannotBeMovedKeepsTheOldFolderInTheBinOrInPacks) {
  const auto trash = base_ / "data";
  env::set("XDG_DATA_HOME", trash.string());
  const fs::path at = packs() / "Zoo Animals";
  for (bool bin_takes : {true, false}) {
    SCOPED_TRACE(bin_takes);
    fs::remove_all(packs());
    fs::remove_all(trash);
    ASSERT_TRUE(import(good_pack()));
    std::ofstream(at / "held.png") << "HELD";
    std::ofstream(at / "free.png") << "FREE";
    files::ScopedFaults faults([&](files::Op op, const fs::path& p) -> std::optional<int> {
      return op == files::Op::rename && p.filename() == "held.png" ? std::optional<int>(EACCES) : std::nullopt;
    });
    RefusingBin refusing;
    library::testing::InstantClock clock;
    auto added = bin_takes ? import_pack(good_pack(), root_, system_recycle_bin(), clock)
                           : import_pack(good_pack(), root_, refusing, clock);
    ASSERT_TRUE(added) << added.error().text;
    auto kept = tree(packs());
    std::string left;
    for (const auto& [rel, what] : kept)
      if (rel.starts_with(".replaced-") && rel.find('/') == std::string::npos) left = rel;
    EXPECT_EQ(kept["Zoo Animals/free.png"], "FREE");
    if (bin_takes) {
      EXPECT_EQ(added->note,
                "Your own \"free.png\" in the pack's folder was kept. Some of your own files in the old \"Zoo "
                "Animals\" could not be moved into the new one, so the old folder is in the Recycle Bin.");
      EXPECT_EQ(left, "");
      bool in_bin = false;
      for (const auto& [rel, what] : tree(trash / "Trash/files"))
        in_bin |= rel.ends_with("/held.png") && what == "HELD";
      EXPECT_TRUE(in_bin);
    } else {
      ASSERT_NE(left, "");
      EXPECT_EQ(added->note, "Your own \"free.png\" in the pack's folder was kept. Some of your own files in the "
                             "old \"Zoo Animals\" could not be moved into the new one; they are in Packs/" +
                                 left + ".");
      EXPECT_EQ(kept[left + "/held.png"], "HELD");
      // Imported once more: what was left stays where the words said.
      std::ofstream(at / "held.png") << "HELD AGAIN";
      ASSERT_TRUE(import_pack(good_pack(), root_, refusing, clock));
      EXPECT_EQ(tree(packs())[left + "/held.png"], "HELD");
    }
    ASSERT_EQ(list_packs(packs()).size(), 1u);
  }
  env::unset("XDG_DATA_HOME");
}

// The installed manifest is written out with line breaks and indents, larger than the signed one:
// a pack whose signed manifest fits the importer's limit is listed however large it grows.
TEST_F(PackImporter, EveryPackThatImportsIsListed) {
  std::string notes;
  for (int i = 0; i < 250'000; ++i) notes += i ? ",0" : "0";
  std::string manifest = R"({"name":"Many Notes","type":"props","items":[{"file":"a.png","notes":[)" + notes +
                         R"(]},{"file":"animals/cat.png"}],"files":{"a.png":")" + sha256_of(pictures_["a.png"]) +
                         R"(","animals/cat.png":")" + sha256_of(pictures_["animals/cat.png"]) + R"("}})";
  ASSERT_LT(manifest.size(), 1'048'576u);
  auto added = import(signed_pack(manifest, entries()));
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_GT(fs::file_size(packs() / "Many Notes" / "manifest.json"), 1'048'576u);
  auto listed = list_packs(packs());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].dir, "Many Notes");
  EXPECT_EQ(listed[0].manifest.items.size(), 2u);
}

// Only the folder of an earlier import of a pack of this name is replaced. Anything else of hers
// at that name goes to the Recycle Bin with words saying so, and never into the pack's place.
TEST_F(PackImporter, HerOwnThingsAtThePacksNameGoToTheBinNotAway) {
  const auto trash = base_ / "data";
  env::set("XDG_DATA_HOME", trash.string());
  auto farm = signed_pack(testing::props_manifest("Farm", pictures_), entries());
  struct Case {
    const char* what;
    std::function<void()> put;
    bool replaced;
    std::string note;
    std::string in_bin;  // the path inside the binned entry that must be there
  };
  const fs::path at = packs() / "Zoo Animals";
  const Case cases[] = {
      {"her folder",
       [&] {
         fs::create_directories(at);
         std::ofstream(at / "mine.png") << "MINE";
       },
       false,
       "Your own folder \"Zoo Animals\" in Packs was moved to the Recycle Bin to make room for this pack.",
       "Zoo Animals/mine.png"},
      {"her file", [&] { std::ofstream(at) << "MINE"; }, false,
       "Your own file \"Zoo Animals\" in Packs was moved to the Recycle Bin to make room for this pack.",
       "Zoo Animals"},
      {"another pack's folder under this name",
       [&] {
         ASSERT_TRUE(import(farm));
         fs::rename(packs() / "Farm", at);
       },
       false,
       "Your own folder \"Zoo Animals\" in Packs was moved to the Recycle Bin to make room for this pack.",
       "Zoo Animals/manifest.json"},
      {"an earlier import under a name that cleans the same",
       [&] { ASSERT_TRUE(import(good_pack(" Zoo Animals. "))); }, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(packs());
    fs::remove_all(trash);
    fs::create_directories(packs());
    c.put();
    auto added = import(good_pack());
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_EQ(added->dir, "Zoo Animals");
    EXPECT_EQ(added->replaced, c.replaced);
    EXPECT_EQ(added->note, c.note);
    EXPECT_EQ(read_pack_manifest(tree(at)["manifest.json"])->name, "Zoo Animals");
    EXPECT_EQ(tree(at).count("mine.png"), 0u);
    if (!c.in_bin.empty()) {
      EXPECT_TRUE(fs::exists(trash / "Trash/files" / c.in_bin));
    }
    EXPECT_EQ(fs::exists(trash / "Trash/files"), !c.in_bin.empty());
  }
  EXPECT_THAT(pack_added_json(*import(good_pack())).dump(), ::testing::Not(::testing::HasSubstr("note")));
  env::unset("XDG_DATA_HOME");
}

// When the bin will not take her folder it stays as it was, and the pack takes the first free
// numbered name; imported again, the pack replaces its own numbered folder.
TEST_F(PackImporter, HerFolderTheBinRefusesStaysAndThePackTakesAFreeName) {
  RefusingBin bin;
  library::testing::InstantClock clock;
  const fs::path at = packs() / "Zoo Animals";
  fs::create_directories(at);
  std::ofstream(at / "mine.png") << "MINE";
  fs::create_directories(packs() / "Zoo Animals (2)");  // hers too: the next number is taken
  const std::string note =
      "Your own folder \"Zoo Animals\" in Packs was left as it is, so this pack is in \"Zoo Animals (3)\".";
  for (bool again : {false, true}) {
    SCOPED_TRACE(again);
    auto added = import_pack(good_pack(), root_, bin, clock);
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_EQ(added->dir, "Zoo Animals (3)");
    EXPECT_EQ(added->replaced, again);
    EXPECT_EQ(added->note, note);
    EXPECT_EQ((tree(at)), (std::map<std::string, std::string>{{"mine.png", "MINE"}}));
    EXPECT_TRUE(fs::is_empty(packs() / "Zoo Animals (2)"));
    ASSERT_EQ(list_packs(packs()).size(), 1u);
    EXPECT_EQ(list_packs(packs())[0].dir, "Zoo Animals (3)");
  }
  // Asked 15 times while in use, as a delete asks; the second import finds its own folder first.
  EXPECT_EQ(bin.calls, 15);
  EXPECT_EQ(clock.elapsed, std::chrono::milliseconds(15 * 200));
}

// A pack that had to take a numbered name keeps that one folder: imported again once her folder
// is gone, or once the bin would take it, it replaces its own numbered folder, and her folder is
// left alone.
TEST_F(PackImporter, APackInANumberedFolderIsReplacedThereNotInstalledTwice) {
  const auto trash = base_ / "data";
  env::set("XDG_DATA_HOME", trash.string());
  const fs::path at = packs() / "Zoo Animals";
  for (bool hers_still_there : {false, true}) {
    SCOPED_TRACE(hers_still_there);
    fs::remove_all(packs());
    fs::remove_all(trash);
    fs::create_directories(at);
    std::ofstream(at / "mine.png") << "MINE";
    RefusingBin refusing;
    library::testing::InstantClock clock;
    ASSERT_EQ(import_pack(good_pack(), root_, refusing, clock)->dir, "Zoo Animals (2)");
    if (!hers_still_there) fs::remove_all(at);
    auto added = import_pack(good_pack(), root_);  // the system's bin, which takes anything
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_EQ(added->dir, "Zoo Animals (2)");
    EXPECT_TRUE(added->replaced);
    EXPECT_EQ(added->note, hers_still_there ? "Your own folder \"Zoo Animals\" in Packs was left as it is, so this "
                                              "pack is in \"Zoo Animals (2)\"."
                                            : "");
    auto listed = list_packs(packs());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].dir, "Zoo Animals (2)");
    EXPECT_EQ(fs::exists(at / "mine.png"), hers_still_there);
    EXPECT_FALSE(fs::exists(trash / "Trash/files"));
  }
  env::unset("XDG_DATA_HOME");
}

// The bin takes her folder, then the pack cannot go into its place: the busy words say where
// her folder went.
TEST_F(PackImporter, APackThatCannotTakeThePlaceItMadeSaysWhereHerFolderWent) {
  // Says it took the entry and leaves it, as when another program puts a folder back at once.
  struct LeavingBin final : RecycleBin {
    TrashOutcome move_to_bin(const fs::path&) override { return {}; }
  } bin;
  fs::create_directories(packs() / "Zoo Animals");
  std::ofstream(packs() / "Zoo Animals/mine.png") << "MINE";
  auto added = import_pack(good_pack(), root_, bin);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text,
            std::string(kBusy) +
                " Your own folder \"Zoo Animals\" in Packs was moved to the Recycle Bin to make room for this pack.");
  EXPECT_EQ((tree(packs() / "Zoo Animals")), (std::map<std::string, std::string>{{"mine.png", "MINE"}}));
}

TEST(InstalledRecord, OnlyAFolderWithAManifestThatReadsIsAPacks) {
  qvcam::testing::TempFolder temp;
  auto p = temp.path();
  fs::create_directories(p / "pack");
  std::ofstream(p / "pack/manifest.json") << R"({"name":"Zoo","type":"props","items":[]})";
  fs::create_directories(p / "broken");
  std::ofstream(p / "broken/manifest.json") << R"({"name":"Zoo"})";
  fs::create_directories(p / "mine");
  std::ofstream(p / "mine/mine.png") << "MINE";
  std::ofstream(p / "file") << R"({"name":"Zoo","type":"props","items":[]})";
  EXPECT_TRUE(holds_installed_pack(p / "pack"));
  for (const char* other : {"broken", "mine", "file", "none"}) EXPECT_FALSE(holds_installed_pack(p / other)) << other;
}

TEST_F(PackImporter, RefusesWhatIsNotASignedPack) {
  // A signature with "+" or "/" in it, so that its URL-safe form differs.
  std::string manifest, sig;
  for (int n = 0; sig.find_first_of("+/") == std::string::npos; ++n) {
    manifest = testing::props_manifest("Zoo", pictures_, "\"n\": " + std::to_string(n));
    sig = sign(manifest);
  }
  std::string url_safe = sig;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string changed = manifest;
  changed.insert(changed.size() - 1, " ");
  auto with = [&](const std::string& m, const std::string& s, std::vector<Entry> more = {}) {
    std::vector<Entry> all{{"manifest.json", m}, {"manifest.sig", s}};
    for (auto& e : entries()) all.push_back(e);
    for (auto& e : more) all.push_back(e);
    return make_zip(all);
  };
  std::string big(1'048'577, ' ');
  big.replace(0, manifest.size(), manifest);
  auto no_files = R"({"name":"Zoo","type":"props","items":[{"file":"a.png"}]})";
  auto wrong_digest =
      testing::props_manifest("Zoo", {{"a.png", "other"}, {"animals/cat.png", pictures_["animals/cat.png"]}});
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"empty file", "", kNotAPack},
           {"a picture", picture(100, 3), kNotAPack},
           {"manifest in a folder", make_zip({{"x/manifest.json", manifest}, {"manifest.sig", sig}}),
            kNoManifest},
           {"manifest in other case", make_zip({{"Manifest.json", manifest}, {"manifest.sig", sig}}),
            kNoManifest},
           {"no signature", make_zip({{"manifest.json", manifest}, entries()[0], entries()[1]}), kNotSigned},
           {"url-safe signature", with(manifest, url_safe), kNotSigned},
           {"unpadded signature", with(manifest, sig.substr(0, sig.size() - 2)), kNotSigned},
           {"short signature", with(manifest, sig.substr(0, 40)), kNotSigned},
           {"manifest changed by one byte", with(changed, sig), kNotSigned},
           {"manifest over 1 MiB", with(big, sign(big)), kNotSigned},
           {"no files list", with(no_files, sign(no_files)), kNotSigned},
           {"picture not as signed", with(wrong_digest, sign(wrong_digest)), kNotSigned},
           {"not JSON", with("{nope", sign("{nope")),
            "The pack's manifest.json has a mistake: key must be a string at line 1 column 2"},
       }) {
    auto added = import(c.bytes);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().text, c.want) << c.name;
  }
  // Signature with upper-case digests and a trailing newline: accepted.
  std::string upper = manifest;
  for (const auto& [p, bytes] : pictures_) {
    auto d = sha256_of(bytes);
    std::string u = d;
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.replace(upper.find(d), d.size(), u);
  }
  EXPECT_TRUE(import(with(upper, sign(upper) + "\r\n")));
}

TEST_F(PackImporter, SignatureCoverageComesBeforeTheContentRules) {
  auto run = [&](const std::string& m) {
    auto added = import(signed_pack(m, entries()));
    return added ? std::string("ok") : added.error().text;
  };
  std::string digest = sha256_of(pictures_["a.png"]);
  EXPECT_EQ(run(R"({"name":"","type":"nope","items":[{"file":"a.png"},{"file":"b.png"}],"files":{"a.png":")" +
                digest + R"("}})"),
            "Item 2 (\"b.png\") is not covered by the pack's signature.");
  EXPECT_EQ(run(R"({"name":"B","type":"banners","items":[{"file":"x.png","text":"t"}],"files":{}})"),
            "Item 1 (\"x.png\") is not covered by the pack's signature.");
  EXPECT_EQ(
      run(R"({"name":"F","type":"props","items":[{"file":"a.png","frames":["a.png","c.png"]}],"files":{"a.png":")" +
          digest + R"("}})"),
      "Item 1 (frame \"c.png\") is not covered by the pack's signature.");
  // A frames fault is left to the content rules.
  EXPECT_EQ(run(R"({"name":"F","type":"props","items":[{"file":"a.png","frames":7}],"files":{"a.png":")" +
                digest + R"("}})"),
            "Item 1: frames must be a list of pictures.");
}

TEST_F(PackImporter, HostileArchivesLeaveTheLibraryAsItWas) {
  // An older pack of the same name is installed first; every refusal must leave it untouched.
  ASSERT_TRUE(import(good_pack()));
  std::ofstream(base_ / "outside.txt") << "keep";
  const auto before = tree(base_);

  auto listing = [&](std::map<std::string, std::string> pics, std::vector<Entry> entries_in_zip) {
    return signed_pack(testing::props_manifest("Zoo Animals", pics), entries_in_zip);
  };
  auto with_name = [&](const std::string& name) { return listing({{name, "P"}}, {{name, "P"}}); };
  std::string zeros(1'000'000, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  std::vector<Case> cases = {
      {"parent", with_name("../x.png"), "\"../x.png\" has a path a pack can't use."},
      {"rooted", with_name("/x.png"), "\"/x.png\" has a path a pack can't use."},
      {"drive", with_name("C:x.png"), "\"C:x.png\" has a path a pack can't use."},
      {"share", with_name("\\\\srv\\x.png"), "\"\\\\srv\\x.png\" has a path a pack can't use."},
      {"device", with_name("CON.png"), "\"CON.png\" has a path a pack can't use."},
      {"trailing dot", with_name("a./b.png"), "\"a./b.png\" has a path a pack can't use."},
      {"NUL in a name", with_name(std::string("a\0b.png", 7)),
       std::string("\"a\0b.png\" has a path a pack can't use.", 38)},
  };
  {
    // Two entries under one name, the signed one first.
    auto zip = listing({{"a.png", "P"}}, {{"a.png", "P"}, {"a.pnX", "Q"}});
    testing::patch_bytes(zip, "a.pnX", "a.png");
    cases.push_back({"duplicate entry", zip, "\"a.png\" is in the pack twice."});
  }
  {
    auto m = testing::props_manifest("Zoo Animals", {{"a.png", "P"}});
    auto zip =
        make_zip({{"manifest.json", m}, {"manifest.sig", sign(m)}, {"a.png", "P"}, {"manifest.jsoX", "{}"}});
    testing::patch_bytes(zip, "manifest.jsoX", "manifest.json");
    cases.push_back({"duplicate manifest", zip, "\"manifest.json\" is in the pack twice."});
  }
  cases.push_back({"case twins",
                   listing({{"Cat.png", "A"}, {"cat.png", "B"}}, {{"Cat.png", "A"}, {"cat.png", "B"}}),
                   "\"cat.png\" is in the pack twice."});
  {
    Entry link{"l.png", "/etc/passwd"};
    link.link = true;
    cases.push_back({"link entry", listing({{"l.png", "/etc/passwd"}}, {link}),
                     "\"l.png\" has a path a pack can't use."});
  }
  {
    // Recorded shorter than its data: the reader must not deliver more than the record says.
    std::string data = picture(4000, 9);
    auto zip = listing({{"long.png", data}}, {{"long.png", data, true}});
    testing::patch_size(zip, "long.png", 3000);
    cases.push_back({"inflates past its size", zip, "\"long.png\" in the pack is damaged."});
    auto stored = listing({{"long.png", data}}, {{"long.png", data, false}});
    testing::patch_size(stored, "long.png", 3000);
    cases.push_back({"stored past its size", stored, "\"long.png\" in the pack is damaged."});
  }
  cases.push_back(
      {"1000:1", listing({{"z.png", zeros}}, {{"z.png", zeros, true}}), "\"z.png\" in the pack is damaged."});
  {
    auto zip = listing({{"a.png", "A"}, {"b.png", "B"}}, {{"a.png", "A"}, {"b.png", "B"}});
    testing::patch_size(zip, "a.png", 300'000'000);
    testing::patch_size(zip, "b.png", 300'000'000);
    cases.push_back({"over 400 MiB", zip, "This pack is too big (over 400 MB)."});
  }
  {
    // Changed after signing (one byte, the same length), packed again with the old signature.
    auto m = testing::props_manifest("Zoo Animals", pictures_);
    std::string changed = m;
    changed[changed.find("Zoo")] = 'z';
    auto zip = make_zip({{"manifest.json", changed}, {"manifest.sig", sign(m)}, entries()[0], entries()[1]});
    cases.push_back({"manifest changed by one byte", zip, kNotSigned});
  }
  {
    // A stored picture changed after signing, the same length: the reader's checksum or the digest
    // refuses it.
    std::string pic = picture(300, 7);
    auto zip = listing({{"p.png", pic}}, {{"p.png", pic, false}});
    std::string changed = pic;
    changed[100] = static_cast<char>(changed[100] ^ 1);
    testing::patch_bytes(zip, pic, changed);
    cases.push_back({"picture changed", zip, ""});
  }

  for (const auto& c : cases) {
    auto added = import(c.bytes);
    ASSERT_FALSE(added) << c.name;
    if (c.want.empty()) {
      EXPECT_THAT(added.error().text, ::testing::AnyOf(kNotSigned, "\"p.png\" in the pack is damaged."))
          << c.name;
    } else {
      EXPECT_EQ(added.error().text, c.want) << c.name;
    }
    EXPECT_EQ(tree(base_), before) << c.name;
  }
}

TEST_F(PackImporter, NamesPathsAndBanners) {
  pictures_ = {{"animals\\cat.png", picture(10, 4)}};
  auto added = import(signed_pack(testing::props_manifest(" . My Pack .. ", pictures_), entries()));
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(added->dir, "My Pack");
  EXPECT_EQ(added->name, " . My Pack .. ");
  EXPECT_TRUE(fs::is_regular_file(packs() / "My Pack" / "animals" / "cat.png"));

  auto dots = import(signed_pack(testing::props_manifest("...", pictures_), entries()));
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->dir, "Untitled");

  std::string banners =
      R"({"name":"Words","type":"Banners","items":[{"text":"Hi","name":"Hello"}],"files":{}})";
  auto b = import(signed_pack(banners, {}));
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(pack_added_json(*b).dump(),
            R"({"dir":"Words","name":"Words","type":"banners","count":1,"replaced":false})");
  auto t = tree(packs() / "Words");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_THAT(t["manifest.json"], ::testing::HasSubstr("\"type\": \"banners\""));
}

TEST_F(PackImporter, ImportsAtTheSameTimeTakeTurns) {
  // Their work folders carry only the process id: side by side they would share one.
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(good_pack("Pack " + std::to_string(i)));
  std::vector<std::thread> threads;
  std::vector<std::string> answers(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    threads.emplace_back([&, i] {
      auto added = import(files[i]);
      answers[i] = added ? added->dir : added.error().text;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(answers[i], "Pack " + std::to_string(i));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(packs())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Pack 0", "Pack 1", "Pack 2", "Pack 3"}));
  for (const auto& name : names)
    EXPECT_EQ(tree(packs() / name).size(), 4u) << name;  // two pictures, a folder, the manifest
}

TEST_F(PackImporter, FailedRenamesAnswerBusyAndKeepTheOldPack) {
  ASSERT_TRUE(import(good_pack()));
  const auto before = tree(base_);
  const fs::path target = packs() / "Zoo Animals";
  for (int which : {0, 1}) {
    // 0: the old pack cannot be set aside; 1: the new one cannot take its name (the way back works).
    int renames_to_target = 0;
    files::ScopedFaults faults([&](files::Op op, const fs::path& p) -> std::optional<int> {
      if (op != files::Op::rename) return std::nullopt;
      bool setaside = p.filename().string().starts_with(".replaced-");
      if (which == 0 && setaside) return EBUSY;
      if (which == 1 && p == target && renames_to_target++ == 0) return EBUSY;
      return std::nullopt;
    });
    auto added = import(good_pack());
    ASSERT_FALSE(added) << which;
    EXPECT_EQ(added.error().text, kBusy);
    EXPECT_EQ(tree(base_), before) << which;
  }
}

// A disk that fills part-way through the unpacking: the system's text, the old pack as it was and
// no staging folder left.
TEST_F(PackImporter, AFileThatCannotBeWrittenKeepsTheOldPackAndLeavesNoStaging) {
  ASSERT_TRUE(import(good_pack()));
  const auto before = tree(base_);
  struct Case {
    files::Op op;
    std::string name;
  } cases[] = {{files::Op::write, "cat.png"},
               {files::Op::create, "manifest.json"},
               {files::Op::create_folders, "animals"}};
  for (const auto& c : cases) {
    files::ScopedFaults faults([&](files::Op op, const fs::path& p) -> std::optional<int> {
      bool staged = p.parent_path().filename().string().starts_with(".importing-") ||
                    p.parent_path().parent_path().filename().string().starts_with(".importing-");
      return op == c.op && staged && p.filename() == c.name ? std::optional<int>(ENOSPC) : std::nullopt;
    });
    auto added = import(good_pack());
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(tree(base_), before) << c.name;
  }
}

}  // namespace
}  // namespace qvcam::bundles
