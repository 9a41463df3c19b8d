/*
 * Checks the library path rules. resolve_library_path joins a page-supplied relative path onto the
 * library root, or refuses it with "not allowed: " followed by the path written with forward
 * slashes. percent_decode and library_header turn header text into such paths. clean_library_name
 * and is_library_name_allowed are checked against cases from a JSON file shared with the pages'
 * tests. The remaining tests cover the comparison and extension helpers and the free-name helpers,
 * which number a name before its extension and create it exclusively. Tests without a fixture use
 * a made-up root, while FreeNames works in the LibraryTest fixture's real folder.
 */
#include "library/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "library/tests/library_fixture.h"
#include "platform/file_ops.h"
#include "platform/unicode_text.h"

namespace qvcam::library {
namespace {

using testing::LibraryTest;

TEST(ResolveLibraryPath, AcceptedPathsStayInsideTheRoot) {
  // The root need not exist for a path to resolve.
  const path root = "/lib/Brindlemoss Cam";
  struct Case {
    const char* in;
    path out;
  } cases[] = {
      {"Props/Animals/cat.png", root / "Props/Animals/cat.png"},
      {"/Props/Animals/cat.png/", root / "Props/Animals/cat.png"},
      {"Props\\Animals\\cat.png", root / "Props/Animals/cat.png"},
      {"Props/./cat.png", root / "Props/cat.png"},
      {"", root},
      {"///", root},
      {"\\\\server\\share\\x.png", root / "server/share/x.png"},
      {"Props/ leading space.png", root / "Props/ leading space.png"},
      {"Props/CONSOLE.png", root / "Props/CONSOLE.png"},
      {"Props/COM10.png", root / "Props/COM10.png"},
      {"Props/café.png", root / "Props/café.png"},
  };
  // Leading, trailing and doubled separators are dropped and backslashes count as separators. So
  // an empty path or "///" gives the root itself, and a path shaped like a network share becomes
  // plain folders under it. Names only resembling device names, such as CONSOLE or COM10, are
  // kept.
  for (const auto& c : cases) {
    auto r = resolve_library_path(root, c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ResolveLibraryPath, RefusesEscapesDrivesAndNamesWindowsWouldAlter) {
  const path root = "/lib/Brindlemoss Cam";
  struct Case {
    std::string in;
    std::string shown;
  } cases[] = {
      {"Props/../Recordings/x.mp4", "Props/../Recordings/x.mp4"},
      {"..", ".."},
      {"C:/Windows", "C:/Windows"},
      {"C:", "C:"},
      {"Props/a:b.png", "Props/a:b.png"},
      {"Props/x.png:stream", "Props/x.png:stream"},
      {"Props\\..\\..\\etc", "Props/../../etc"},
      {"Props/   ", "Props/   "},
      {"Props/\t", "Props/\t"},
      // Names that Windows stores under another text: "Props." is "Props", "..." is "." ...
      {"Props./x.png", "Props./x.png"},
      {"Props/...", "Props/..."},
      {"Props /x.png", "Props /x.png"},
      {"Props/cat.png.", "Props/cat.png."},
      {std::string("Props/a\0b.png", 13), std::string("Props/a\0b.png", 13)},
      {"Props/a\x1f.png", "Props/a\x1f.png"},
      // ... and device names open the device whatever their case or extension.
      {"Props/CON.png", "Props/CON.png"},
      {"Props/con", "Props/con"},
      {"nul.txt", "nul.txt"},
      {"Props/Aux.tar.gz", "Props/Aux.tar.gz"},
      {"Props/com1.png", "Props/com1.png"},
      {"Props/LPT9", "Props/LPT9"},
      {"Props/prn .png", "Props/prn .png"},
      {"Props/COM\xC2\xB9.png", "Props/COM\xC2\xB9.png"},
  };
  // The error repeats the input with backslashes turned into slashes and nothing else changed, as
  // the backslash case shows.
  for (const auto& c : cases) {
    auto r = resolve_library_path(root, c.in);
    ASSERT_FALSE(r.ok()) << c.in << " resolved to " << r->string();
    EXPECT_EQ(r.error().text, "not allowed: " + c.shown);
  }
}

TEST(ResolveLibraryPath, DecodedEscapesAreRefusedLikeTheirText) {
  const path root = "/lib/Brindlemoss Cam";
  for (const char* encoded :
       {"Props/%2E%2E/secret.png", "Props%2F..%2Fx", "Props%5C..%5Cx", "Props/a%00.png/x",
        "%2E%2E%2F%2E%2E%2Fetc", "C%3A/Windows", "Props/CON%2Epng"}) {
    // Decoding happens before resolving, so an escaped dot, slash, backslash, colon or NUL is
    // refused exactly as the plain character would be.
    auto decoded = percent_decode(encoded);
    EXPECT_FALSE(resolve_library_path(root, decoded).ok()) << encoded;
  }
  // A double-encoded escape decodes once to plain text: a harmless name, not a step up.
  auto once = percent_decode("Props/%252E%252E/x.png");
  EXPECT_EQ(once, "Props/%2E%2E/x.png");
  auto r = resolve_library_path(root, once);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, root / "Props/%2E%2E/x.png");
}

// The cases live in a file the pages' tests read too: the pages clean the names they make up
// themselves by the same rule, and a name either side cleans is one this side takes.
nlohmann::json shared_name_cases() {
  // The path comes from the QVCAM_SOURCE_DIR macro, so the JSON is read from the source tree, and
  // parse throws if the file is missing or malformed.
  std::ifstream in(std::string(QVCAM_SOURCE_DIR) + "/library/tests/clean_names.json");
  return nlohmann::json::parse(in);
}

TEST(CleanLibraryName, MakesAnyTypedTextASafeName) {
  auto cases = shared_name_cases();
  // An empty list would let the loop pass without checking anything, so it fails the test instead.
  ASSERT_FALSE(cases["cleaned"].empty());
  // Each cleaned name must be allowed, at most 80 characters, resolvable under Props, and
  // unchanged when cleaned a second time.
  for (const auto& c : cases["cleaned"]) {
    auto typed = c["typed"].get<std::string>();
    auto cleaned = c["cleaned"].get<std::string>();
    EXPECT_EQ(clean_library_name(typed), cleaned) << typed;
    EXPECT_TRUE(is_library_name_allowed(cleaned)) << cleaned;
    // The limit counts decoded code points, not bytes.
    EXPECT_LE(text::decode_utf8(cleaned).size(), 80u) << cleaned;
    EXPECT_TRUE(resolve_library_path("/r", "Props/" + cleaned).ok()) << cleaned;
    EXPECT_EQ(clean_library_name(cleaned), cleaned) << cleaned;
  }
}

TEST(IsLibraryNameAllowed, TakesOnlyNamesWindowsStoresAsWritten) {
  auto cases = shared_name_cases();
  ASSERT_FALSE(cases["allowed"].empty());
  for (const auto& c : cases["allowed"]) {
    auto name = c["name"].get<std::string>();
    EXPECT_EQ(is_library_name_allowed(name), c["allowed"].get<bool>()) << name;
  }
  // Names that are no UTF-8, which the shared cases cannot hold: a page sends them back as U+FFFD.
  for (const char* name : {"bad\xff.png", "\xc3", "a\xed\xa0\x80b", "\xc0\xafx"}) EXPECT_FALSE(is_library_name_allowed(name)) << name;
}

TEST(CleanLibraryName, CutsAtEightyCharactersWithoutLeavingATrailingDotOrSpace) {
  EXPECT_EQ(clean_library_name(std::string(100, 'a')), std::string(80, 'a'));
  // Counted in characters, not bytes.
  std::string e;
  for (int i = 0; i < 90; ++i) e += "é";
  auto cut = clean_library_name(e);
  // 90 two-byte characters cut to 80 characters leave 160 bytes.
  EXPECT_EQ(cut.size(), 160u);
  // A cut that ends at a space or dot would give a name Windows changes: it loses them.
  EXPECT_EQ(clean_library_name(std::string(79, 'b') + " c.tar"), std::string(79, 'b'));
  EXPECT_EQ(clean_library_name(std::string(79, 'b') + ".tar"), std::string(79, 'b'));
  // Every cleaned name is accepted by the path rules.
  for (const char* n : {"CON", "x.", "  ", "a\x01", "nul.png"})
    EXPECT_TRUE(resolve_library_path("/r", clean_library_name(n)).ok()) << n;
}

TEST(CleanLibraryName, LongNamesKeepTheExtensionsTheCommandsTestFor) {
  std::string stem76(76, 's');
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "é";
  std::string accents75;
  for (int i = 0; i < 75; ++i) accents75 += "é";
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(100, 's') + ".png", stem76 + ".png"},
      {std::string(100, 's') + ".JPEG", std::string(75, 's') + ".JPEG"},
      {std::string(100, 's') + ".mp4", stem76 + ".mp4"},
      {std::string(100, 's') + ".json", std::string(75, 's') + ".json"},
      // On whole characters, and a stem cut at a space or dot loses it before the extension.
      {accents + ".webp", accents75 + ".webp"},
      {std::string(75, 's') + " more words.png", std::string(75, 's') + ".png"},
      {std::string(75, 's') + "..more.png", std::string(75, 's') + ".png"},
      // Exactly 80 is not cut; an extension the library does not test for is cut like any text.
      {std::string(76, 's') + ".png", stem76 + ".png"},
      {std::string(100, 's') + ".txt", std::string(80, 's')},
  };
  // A kept extension stays whole and the stem is cut so the total is 80 characters: 100 s plus
  // ".png" keeps 76 s, while ".JPEG" or ".json" keeps 75. Likewise 90 accented characters plus
  // ".webp" keep 75. A .txt name is cut as plain text, extension and all.
  for (const auto& c : cases) {
    auto out = clean_library_name(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_LE(text::decode_utf8(out).size(), 80u) << c.in;
  }
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Props%2FMy%20face%20filters", "Props/My face filters"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"a+b", "a+b"},
      {"%C3%A9", "é"},
      {"%c3%a9", "é"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%00", std::string("\0", 1)},
  };
  // Only a percent sign followed by two hex digits decodes, in either case, and '+' stays a plus.
  // A lone %FF is not valid UTF-8 and becomes the replacement character, while %00 yields a real
  // NUL byte.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(LibraryHeader, RefusesAbsentAndNonAsciiValues) {
  // An absent value and a refused one both give "missing" followed by the header name.
  EXPECT_EQ(library_header(std::nullopt, "x-name").error().text, "missing x-name");
  EXPECT_EQ(library_header(std::string("caf\xC3\xA9"), "x-folder").error().text, "missing x-folder");
  EXPECT_EQ(library_header(std::string("a\nb"), "x-path").error().text, "missing x-path");
  // The raw value must be ASCII without a newline, though a tab passes; only then is it
  // percent-decoded, so non-ASCII text has to arrive escaped.
  EXPECT_EQ(*library_header(std::string("caf%C3%A9\t1"), "x-name"), "café\t1");
}

TEST(LibraryPathRules, ComparisonsAndExtensions) {
  const path root = "/r";
  // Comparison ignores case, non-ASCII letters included, as well as a trailing dot or space, while
  // plain path equality stays case-sensitive.
  EXPECT_TRUE(same_library_path(root / "props", root / "Props"));
  EXPECT_TRUE(same_library_path(root / "Props.", root / "Props"));
  EXPECT_TRUE(same_library_path(root / "PROPS ", root / "Props"));
  EXPECT_TRUE(same_library_path(root / "ÉTÉ", root / "été"));
  EXPECT_FALSE(same_library_path(root / "Props/x", root / "Props"));
  EXPECT_FALSE(root / "props" == root / "Props");
  // lies_inside counts the folder itself as inside and compares whole components, so Props2 is
  // outside Props; it is case-sensitive, unlike same_library_path.
  EXPECT_TRUE(lies_inside(root / "Props", root / "Props"));
  EXPECT_TRUE(lies_inside(root / "Props", root / "Props/a/b.png"));
  EXPECT_FALSE(lies_inside(root / "Props", root / "props/a.png"));
  EXPECT_FALSE(lies_inside(root / "Props", root / "Props2/a.png"));

  // The extension test ignores case, needs a non-empty stem and looks at the last extension, so
  // "a.b.webm" matches.
  EXPECT_TRUE(has_extension_in("CAT.PNG", kPictureExtensions));
  EXPECT_FALSE(has_extension_in(".png", kPictureExtensions));
  EXPECT_FALSE(has_extension_in("cat", kPictureExtensions));
  EXPECT_TRUE(has_extension_in("a.b.webm", kRecordingExtensions));

  EXPECT_EQ(relative_library_path(root, root / "Props/A/cat (2).png"), "Props/A/cat (2).png");
  EXPECT_EQ(relative_library_path(root, root), "");
  // A path outside the root comes back unchanged rather than as an error.
  EXPECT_EQ(relative_library_path(root, "/elsewhere/x"), "/elsewhere/x");
}

class FreeNames : public LibraryTest {};

TEST_F(FreeNames, NumbersBeforeTheExtension) {
  put("Props/cat.png");
  put("Props/cat (2).png");
  put("Props/.png");
  put("notes");
  put("a.b.png");
  // The number goes before the last extension, taking the first free one from 2 up: cat.png and
  // cat (2).png exist, so 3. A name that is only an extension, like .png, is numbered at its end
  // like a name without one.
  EXPECT_EQ(unique_library_path(root() / "Props/cat.png"), root() / "Props/cat (3).png");
  EXPECT_EQ(unique_library_path(root() / "Props/.png"), root() / "Props/.png (2)");
  EXPECT_EQ(unique_library_path(root() / "notes"), root() / "notes (2)");
  EXPECT_EQ(unique_library_path(root() / "a.b.png"), root() / "a.b (2).png");
  EXPECT_EQ(unique_library_path(root() / "free.png"), root() / "free.png");
}

TEST_F(FreeNames, ExclusiveCreationNeverTakesAnotherEntrysPlace) {
  put("Props/cat.png", "first");
  // The callback must fail when the name already exists, so a name taken after the free-name check
  // makes the helper move on to the next number instead of overwriting.
  auto made = make_under_free_name(root() / "Props/cat.png", [&](const path& p) -> Result<void> {
    // Someone else makes the second name between the look and the write.
    if (p.filename() == "cat (2).png") put("Props/cat (2).png", "theirs");
    return files::create_new_file(p);
  });
  ASSERT_TRUE(made.ok());
  // cat.png existed and cat (2).png appeared mid-way, so cat (3).png is made and both older files
  // keep their contents.
  EXPECT_EQ(*made, root() / "Props/cat (3).png");
  EXPECT_EQ(read(root() / "Props/cat.png"), "first");
  EXPECT_EQ(read(root() / "Props/cat (2).png"), "theirs");
}

TEST_F(FreeNames, AllNumbersTakenIsAnErrorNotAnOverwrite) {
  int tries = 0;
  auto made = make_under_free_name(root() / "x.png", [&](const path&) -> Result<void> {
    ++tries;
    return os_error(EEXIST);
  });
  EXPECT_FALSE(made.ok());
  // Creation is tried exactly 9999 times, each refused as already existing, and then the helper
  // answers an error.
  EXPECT_EQ(tries, 9999);
}

}  // namespace
}  // namespace qvcam::library
