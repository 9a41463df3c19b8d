/*
 * Tests for pack manifests: which paths and picture names a pack may use, how manifest parsing
 * reports faults with a line and column, how the installed manifest text is written, and how a
 * manifest is checked against a zip archive built in memory. The content tests run through
 * check(), which opens the archive, reads the manifest and checks it, then turns each result into
 * one string. That lets every case compare a single expected text.
 */
#include "bundles/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundles/tests/pack_maker.h"

namespace qvcam::bundles {
namespace {

using testing::Entry;
using ::testing::HasSubstr;
using testing::make_zip;
using testing::patch_size;
using ::testing::StartsWith;

// Either slash separates components, and spaces inside a name or a leading dot are allowed.
TEST(PackPaths, SafeAndUnsafePaths) {
  for (const char* p :
       {"cat.png", "Cat.PNG", "animals/cat.webp", "animals\\cat.gif", "a b/c d.png", ".hidden.png"})
    EXPECT_TRUE(is_safe_pack_path(p)) << p;
  // The last five are names Windows stores or opens as another: "a./cat.png" is "a/cat.png",
  // "CON.png" is the console, a NUL ends the name.
  for (const std::string& p : std::vector<std::string>{
           "", "/cat.png", "\\cat.png", "C:cat.png", "\\\\srv\\x.png", "animals/../cat.png", "./cat.png",
           "animals//cat.png", "animals/", "   /cat.png", "a/\u3000/cat.png", "..", "a./cat.png", "cat.png ",
           "CON.png", "lpt1/x.png", std::string("a\0b.png", 7), "tab\there.png"})
    EXPECT_FALSE(is_safe_pack_path(p)) << p;
}

// The extension is taken after the last dot and compared without regard to case. It needs a stem
// before it, and it must end the last component. Either slash ends a component, so "dir.png\\x"
// has no picture extension.
TEST(PackPaths, PictureExtensions) {
  for (const char* p : {"Cat.PNG", "a.jpg", "a.JPEG", "b/c.webp", "d\\e.gif", "x.y.png"})
    EXPECT_TRUE(is_picture_path(p)) << p;
  for (const char* p : {".png", "cat.", "cat.bmp", "cat.png ", "cat", "a.png/b", "cat..", "dir.png\\x"})
    EXPECT_FALSE(is_picture_path(p)) << p;
}

TEST(ManifestReading, FaultsNameTheFieldAndPlace) {
  struct Case {
    const char* doc;
    const char* starts;
  };
  // "format" must be a whole number that fits in 32 bits without a sign. 4294967296 is 2^32, one
  // past the largest such value, so it fails like -1 and 1.5 do.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"a","type":"props","items":[],"name":"b"})", "duplicate field `name`"},
           {R"({"name":"a","type":"props","items":[],"x":1,"x":2})", "duplicate field `x`"},
           {R"({"name":"a","type":"props"})", "missing field `items`"},
           {R"({"name":5,"type":"props","items":[]})", "invalid type"},
           {R"({"name":"a","type":"props","items":[],"format":1.5})", "invalid value"},
           {R"({"name":"a","type":"props","items":[],"format":-1})", "invalid value"},
           {R"({"name":"a","type":"props","items":[],"format":4294967296})", "invalid value"},
           {R"({"name":"a","type":"props","items":{}})", "invalid type"},
           {R"({"name":"a","type":"props","items":[],"files":{"a.png":1}})", "invalid type"},
           {R"({"name":"a","type":"props","items":[]} x)", "trailing characters"},
           {"not json", "expected value"},
       }) {
    auto m = read_pack_manifest(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_THAT(m.error().text, StartsWith(c.starts)) << c.doc;
    EXPECT_THAT(m.error().text, HasSubstr(" at line 1 column ")) << c.doc;
  }
  auto lines = read_pack_manifest("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().text, "duplicate field `name` at line 3 column 11");
}

// A null optional field reads as if it were missing, not as a type fault.
TEST(ManifestReading, NullCountsAsAbsent) {
  auto m = read_pack_manifest(
      R"({"name":"a","type":"props","items":[],"format":null,"id":null,"files":null,"bundle":null})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_FALSE(m->format);
  EXPECT_FALSE(m->id);
  EXPECT_FALSE(m->files);
  EXPECT_FALSE(m->bundle);
}

TEST(InstalledManifest, IsWrittenByteExactWithValuesAsRead) {
  // The input has repeated keys, a field the reader does not know (zzz), numbers such as 8.50 and
  // 1e0, escapes, and fields in an unusual order.
  auto m = read_pack_manifest(R"({"zzz":1,"bundle":{"version":"1.2","id":"zoo","n":[1,2.50]},
    "files":{"b.png":"AB","a.png":"cd","b.png":"EF"},"author":"Mé \"Q\"\n","version":"3","id":"x",
    "format":7,"items":[{"name":"Cat","file":"a.png","fps":8.50,"headScale":1e0,"x":null,"x":true},"t",[]],
    "type":"Props","name":"Zoo"})");
  ASSERT_TRUE(m) << m.error().text;
  // Changing type after reading shows that the writer uses the struct's value, not the source
  // text.
  m->type = "props";
  // The expected text puts name, type and items first, then format, id, version, author, files and
  // bundle, indented by two spaces. Keys inside objects are sorted, and a repeated key keeps its
  // last value (b.png is "EF", x is true). Numbers keep their source spelling, and zzz is dropped.
  EXPECT_EQ(installed_manifest_text(*m), R"({
  "name": "Zoo",
  "type": "props",
  "items": [
    {
      "file": "a.png",
      "fps": 8.50,
      "headScale": 1e0,
      "name": "Cat",
      "x": true
    },
    "t",
    []
  ],
  "format": 7,
  "id": "x",
  "version": "3",
  "author": "Mé \"Q\"\n",
  "files": {
    "a.png": "cd",
    "b.png": "EF"
  },
  "bundle": {
    "id": "zoo",
    "n": [
      1,
      2.50
    ],
    "version": "1.2"
  }
})");
  // Read back, the installed form gives itself again.
  auto again = read_pack_manifest(installed_manifest_text(*m));
  ASSERT_TRUE(again);
  // Writing, reading and writing again gives the same text, so the form is stable.
  EXPECT_EQ(installed_manifest_text(*again), installed_manifest_text(*m));
}

TEST(InstalledManifest, LeavesOutAbsentFields) {
  // The null bundle is left out, but the empty files object is written: null and empty are not
  // treated the same.
  auto m =
      read_pack_manifest(R"({"name":"B","type":"banners","items":[{"text":"Hi"}],"bundle":null,"files":{}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(installed_manifest_text(*m),
            "{\n  \"name\": \"B\",\n  \"type\": \"banners\",\n  \"items\": [\n    {\n      \"text\": "
            "\"Hi\"\n    }\n  ],\n"
            "  \"files\": {}\n}");
}

// The content rules against an archive holding a.png, b.png, c.png and animals/cat.png.
std::string check(const std::string& manifest, std::vector<Entry> entries = {}) {
  // The default archive also holds "animals\\cat.gif", so a path written with a backslash can be
  // found.
  if (entries.empty())
    entries = {
        {"a.png", "A"}, {"b.png", "B"}, {"c.png", "C"}, {"animals/cat.png", "D"}, {"animals\\cat.gif", "E"}};
  auto zip = make_zip(entries);
  auto archive = PackArchive::open(zip);
  // Each stage labels its own failure, so an archive or JSON fault can never match an expected
  // content-rule text.
  if (!archive) return "archive: " + archive.error().text;
  auto m = read_pack_manifest(manifest);
  if (!m) return "json: " + m.error().text;
  auto checked = check_pack_manifest(*m, *archive);
  if (!checked) return checked.error().text;
  // A success gives the type as checked (lower case) and then each checked path in item order,
  // repeats included.
  std::string out = "ok " + checked->type + ":";
  for (const auto& p : checked->paths) out += " " + p;
  return out;
}

// The type and name are spliced in raw, so cases can add spaces or JSON escapes to them.
std::string pack(const std::string& items, const std::string& type = "props", const std::string& name = "P") {
  return R"({"name":")" + name + R"(","type":")" + type + R"(","items":)" + items + "}";
}

// For example, many(2, "7") gives "[7,7]".
std::string many(int n, const std::string& item) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST(PackContentRules, TextsInOrder) {
  struct Case {
    std::string manifest;
    std::string want;
  };
  const std::string frames2 = R"("frames":["a.png","b.png"])";
  // Type is matched without regard to case but with its spaces. It is checked before the name:
  // "stickers" with a blank name reports the type. " \\t" is a JSON tab, so a name that is only
  // blank counts as none. Banner items need no file, and items that are not objects pass there.
  // Frames take 2 to 16 pictures, and the first must equal file. The fps and headScale ranges
  // include their ends (1 and 30, 0.2 and 6). A file listed twice is accepted and listed twice.
  for (const auto& c : std::vector<Case>{
           {pack(R"([{"file":"a.png"}])", "Props"), "ok props: a.png"},
           {pack(R"([{"file":"a.png"}])", " props"),
            "Unknown pack type \" props\": use backgrounds, props or banners."},
           {pack("[]", "stickers", " "),
            "Unknown pack type \"stickers\": use backgrounds, props or banners."},
           {pack(R"([{"file":"a.png"}])", "props", " \\t"), "The pack has no name (manifest.json \"name\")."},
           {pack("[]"), "A pack needs between 1 and 500 items."},
           {pack(many(501, R"({"file":"a.png"})")), "A pack needs between 1 and 500 items."},
           {pack(R"([{"text":"Hello"},7,null])", "banners"), "ok banners:"},
           {pack(R"([{"file":"a.png"},{"name":"x"}])"), "Item 2 has no \"file\"."},
           {pack(R"([{"file":null}])"), "Item 1 has no \"file\"."},
           {pack(R"(["a.png"])"), "Item 1 has no \"file\"."},
           {pack(R"([{"file":"cat.bmp"}])"), "\"cat.bmp\" is not a picture (png, jpg, webp or gif)."},
           {pack(R"([{"file":"cat."}])"), "\"cat.\" is not a picture (png, jpg, webp or gif)."},
           {pack(R"([{"file":"C:cat.png"}])"), "\"C:cat.png\" has a path a pack can't use."},
           {pack(R"([{"file":"CON.png"}])"), "\"CON.png\" has a path a pack can't use."},
           {pack(R"([{"file":"a./b.png"}])"), "\"a./b.png\" has a path a pack can't use."},
           {pack(R"([{"file":"a\u0000.png"}])"), std::string("\"a\0.png\" has a path a pack can't use.", 37)},
           {pack(R"([{"file":"a.png","frames":["a.png"]}])"), "Item 1: frames needs 2 to 16 pictures."},
           {pack(R"([{"file":"a.png","frames":null}])"), "Item 1: frames must be a list of pictures."},
           {pack(R"([{"file":"a.png","frames":["a.png",3]}])"),
            "Item 1: frames must be a list of picture file names."},
           {pack(R"([{"file":"a.png","frames":["b.png","a.png"]}])"),
            "Item 1: the first frame must be the item's \"file\"."},
           {pack(R"([{"file":"a.png","frames":["a.png","x.bmp"]}])"),
            "Item 1: \"x.bmp\" is not a picture (png, jpg, webp or gif)."},
           {pack(R"([{"file":"a.png","frames":["a.png","../x.png"]}])"),
            "Item 1: \"../x.png\" has a path a pack can't use."},
           {pack(R"([{"file":"a.png",)" + frames2 +
                 R"(,"fps":30,"headScale":0.2},{"file":"c.png","fps":1,"headScale":6}])"),
            "ok props: a.png b.png c.png"},
           {pack(R"([{"file":"a.png","fps":0.5}])"), "Item 1: fps must be a number from 1 to 30."},
           {pack(R"([{"file":"a.png","fps":"8"}])"), "Item 1: fps must be a number from 1 to 30."},
           {pack(R"([{"file":"a.png","fps":null}])"), "Item 1: fps must be a number from 1 to 30."},
           {pack(R"([{"file":"a.png","headScale":0.1}])"),
            "Item 1: headScale must be a number from 0.2 to 6."},
           {pack(R"([{"file":"a.png","headScale":6.5}])"),
            "Item 1: headScale must be a number from 0.2 to 6."},
           {pack(R"([{"file":"a.png"},{"file":"z.png"}])"),
            "\"z.png\" is listed in manifest.json but isn't in the pack."},
           {pack(R"([{"file":"a.png"},{"file":"a.png"}])"), "ok props: a.png a.png"},
           {pack(R"([{"file":"animals/cat.png"},{"file":"animals\\cat.gif"}])"),
            "ok props: animals/cat.png animals\\cat.gif"},
       }) {
    EXPECT_EQ(check(c.manifest), c.want) << c.manifest;
  }
  // 500 items and 16 frames pass; 17 frames do not.
  EXPECT_EQ(check(pack(many(500, R"({"file":"a.png"})"))).substr(0, 9), "ok props:");
  // "a.png" followed by fifteen "b.png" makes sixteen frames. The list is left open, so the next
  // lines close it as is or add a seventeenth.
  std::string sixteen = R"(["a.png")";
  for (int i = 1; i < 16; ++i) sixteen += R"(,"b.png")";
  EXPECT_EQ(check(pack(R"([{"file":"a.png","frames":)" + sixteen + "]}]")).substr(0, 9), "ok props:");
  EXPECT_EQ(check(pack(R"([{"file":"a.png","frames":)" + sixteen + R"(,"b.png"]}])")),
            "Item 1: frames needs 2 to 16 pictures.");
}

TEST(PackContentRules, ArchiveCasesLeftOpenByTheReader) {
  // Two entries under one stored name: written under a stand-in name, then renamed in the bytes.
  auto zip_twice = [] {
    auto zip = make_zip({{"a.png", "A"}, {"a.pnX", "B"}});
    // Both names are five bytes long, so the patch moves no other byte of the archive.
    testing::patch_bytes(zip, "a.pnX", "a.png");
    return zip;
  };
  auto run = [](const std::string& zip, const std::string& manifest) {
    auto archive = PackArchive::open(zip);
    EXPECT_TRUE(archive);
    auto m = read_pack_manifest(manifest);
    EXPECT_TRUE(m);
    auto checked = check_pack_manifest(*m, *archive);
    return checked ? std::string("ok") : checked.error().text;
  };
  EXPECT_EQ(run(zip_twice(), pack(R"([{"file":"a.png"}])")), "\"a.png\" is in the pack twice.");
  // Names that differ only in case collide, and the error names the later entry.
  EXPECT_EQ(
      run(make_zip({{"Cat.png", "A"}, {"cat.png", "B"}}), pack(R"([{"file":"Cat.png"},{"file":"cat.png"}])")),
      "\"cat.png\" is in the pack twice.");
  // A slash and a backslash count as the same separator, so these two names collide.
  EXPECT_EQ(run(make_zip({{"a/b.png", "A"}, {"a\\b.png", "B"}}),
                pack(R"([{"file":"a/b.png"},{"file":"a\\b.png"}])")),
            "\"a\\b.png\" is in the pack twice.");
  // The entry's name is itself safe. Being stored as a link is what makes it refused.
  Entry link{"l.png", "/etc/passwd"};
  link.link = true;
  EXPECT_EQ(run(make_zip({link}), pack(R"([{"file":"l.png"}])")), "\"l.png\" has a path a pack can't use.");
}

TEST(PackContentRules, SizeLimitCountsRecordedSizes) {
  // Recorded sizes patched to 200 MiB each: the limit is met exactly, then passed by one byte.
  auto zip = make_zip({{"a.png", "A"}, {"b.png", "B"}, {"c.png", "C"}});
  // 209,715,200 is 200 × 1,048,576. With b one byte smaller and c one byte long, a + b + c is
  // exactly 419,430,400, which passes.
  patch_size(zip, "a.png", 209'715'200);
  patch_size(zip, "b.png", 209'715'199);
  auto archive = PackArchive::open(zip);
  ASSERT_TRUE(archive);
  auto m = read_pack_manifest(pack(R"([{"file":"a.png"},{"file":"b.png"},{"file":"c.png"}])"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(check_pack_manifest(*m, *archive));
  // Here a is listed twice and b not at all. That gives 2 × 209,715,200 + 1 = 419,430,401, one
  // byte over. The limit adds up the recorded sizes of the items listed, counting repeats, rather
  // than those of the whole archive.
  auto twice = read_pack_manifest(pack(R"([{"file":"a.png"},{"file":"a.png"},{"file":"c.png"}])"));
  auto checked = check_pack_manifest(*twice, *archive);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "This pack is too big (over 400 MB).");
}

}  // namespace
}  // namespace qvcam::bundles
