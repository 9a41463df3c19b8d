/*
 * Checks the parsers for the manifest, in its object and positional forms, and for the release
 * answer, the bundle list and the index record. The accepted documents show that absent members
 * take defaults and that unknown members are skipped at any depth. The refused ones show the error
 * text with its line and column, strict rules for numbers and texts, and the limit of 127 nesting
 * levels. A repeated member is refused in the manifest, while in the index record a later member
 * replaces an earlier one.
 */
#include "content/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qvcam::content {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A complete entry without an engine, reused as a valid first entry.
constexpr const char* kEntry = R"({"path":"props/a.png","sha256":"ab","size":12,"edition":"free"})";

std::string manifest_with(const std::string& entries) {
  return R"({"version":"r1","files":[)" + entries + "]}";
}

TEST(Records, ManifestReadsEntriesWithDefaults) {
  // A null engine reads as absent, so the third entry is not code. An absent archives list reads
  // as empty.
  auto m = read_manifest(manifest_with(
      std::string(kEntry) + R"(,{"path":"x.js","sha256":"cd","size":0,"edition":"e","engine":""},)" +
      R"({"path":"y","sha256":"","size":1,"edition":"e","engine":null})"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version, "r1");
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].size, 12u);
  EXPECT_FALSE(m->files[0].is_code());
  EXPECT_TRUE(m->files[1].is_code());  // an empty engine still makes a code file
  EXPECT_FALSE(m->files[2].is_code());
  EXPECT_TRUE(m->archives.empty());
}

TEST(Records, PositionalFormAndUnknownKeys) {
  // The positional form lists the version, the files and a third list, in that order. A file entry
  // may add the engine as a fifth item.
  auto m = read_manifest(R"( ["r2", [["a", "h", 5, "e"], ["b", "h", 6, "e", "cpu"]], []] )");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->files[1].engine, "cpu");
  // The comment member is skipped along with its nested objects and arrays, and absent notes read
  // as empty.
  auto r =
      read_release(R"({"release":"r","comment":{"deep":[1,{"x":null}]},"manifest":"/m","signature":"s"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->notes, "");
  // 4294967295 is the largest pictures count accepted; one more is refused at the end of
  // RefusedDocuments.
  auto l = read_bundle_list(
      R"({"bundles":[{"id":"a","version":"1","title":"T","pictures":4294967295,"size":9,"sha256":"h"}]})");
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_EQ(l->bundles[0].pictures, 4294967295u);
  EXPECT_FALSE(l->bundles[0].locked);
  EXPECT_EQ(l->bundles[0].preview, "");
}

TEST(Records, IndexLaterMemberReplacesEarlierAndSeenMayBePositional) {
  // A seen record is accepted in two forms: an object with size and mtime_ms, or a two-item array
  // in the same order.
  auto i = read_index_record(R"({"files":{"a":{"size":1,"mtime_ms":2},"a":[3,4],"b":[5,6]}})");
  ASSERT_TRUE(i) << i.error().text;
  EXPECT_EQ(i->files.at("a"), (Seen{3, 4}));
  EXPECT_EQ(i->files.at("b"), (Seen{5, 6}));
}

TEST(Records, RefusalsNameTheProblemWithLineAndColumn) {
  // Column 12 of the third line, ` "version":"s"}`, is the opening quote of the repeated member's
  // value.
  auto dup = read_manifest("{\"version\":\"r\",\n \"files\":[],\n \"version\":\"s\"}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "duplicate field `version` at line 3 column 12");
  auto missing = read_manifest(R"({"version":"r"})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, StartsWith("missing field `files` at line 1 column"));
  // An error inside an entry names the entry's own missing field.
  auto missing_in_entry = read_manifest(manifest_with(R"({"path":"a","size":1,"edition":"e"})"));
  ASSERT_FALSE(missing_in_entry);
  EXPECT_THAT(missing_in_entry.error().text, StartsWith("missing field `sha256`"));
}

// Every document here is refused as a whole.
TEST(Records, RefusedDocuments) {
  const std::string e1 = kEntry;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"negative size in the second entry",
       manifest_with(e1 + R"(,{"path":"b","sha256":"h","size":-1,"edition":"e"})")},
      {"size with a fraction", manifest_with(R"({"path":"b","sha256":"h","size":12.0,"edition":"e"})")},
      {"size with an exponent", manifest_with(R"({"path":"b","sha256":"h","size":1e3,"edition":"e"})")},
      {"size as a string", manifest_with(R"({"path":"b","sha256":"h","size":"12","edition":"e"})")},
      {"size above 64 bits",
       manifest_with(R"({"path":"b","sha256":"h","size":18446744073709551616,"edition":"e"})")},
      {"null text", manifest_with(R"({"path":null,"sha256":"h","size":1,"edition":"e"})")},
      {"engine a number", manifest_with(R"({"path":"b","sha256":"h","size":1,"edition":"e","engine":1})")},
      {"too many positional fields", R"(["r", [], [], 1])"},
      {"positional without files", R"(["r"])"},
      {"files not an array", R"({"version":"r","files":{}})"},
      {"trailing characters", manifest_with(e1) + " x"},
      {"two documents", manifest_with(e1) + manifest_with(e1)},
      {"trailing comma", R"({"version":"r","files":[],})"},
      {"single quotes", R"({'version':'r','files':[]})"},
      {"invalid UTF-8 in a text", "{\"version\":\"r\xC3\",\"files\":[]}"},
      {"overlong UTF-8", "{\"version\":\"\xC0\xAF\",\"files\":[]}"},
      {"lone surrogate escape", R"({"version":"\ud800","files":[]})"},
      {"raw control character", "{\"version\":\"a\tb\",\"files\":[]}"},
      {"record not an object", R"("r")"},
      {"empty document", ""},
      {"truncated", manifest_with(e1).substr(0, 40)},
  };
  for (const auto& [what, doc] : cases) EXPECT_FALSE(read_manifest(doc)) << what;
  EXPECT_FALSE(read_bundle_list(
      R"({"bundles":[{"id":"a","version":"1","title":"T","pictures":4294967296,"size":9,"sha256":"h"}]})"));
}

TEST(Records, NestingDeeperThan127Refused) {
  // The depth counts the outer object plus depth − 1 brackets, so nested(127) holds 126 arrays
  // inside the object.
  auto nested = [](int depth) {
    return R"({"version":"r","files":[],"x":)" + std::string(static_cast<size_t>(depth - 1), '[') +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(read_manifest(nested(127)));
  auto deep = read_manifest(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().text, HasSubstr("recursion limit"));
  // A hostile depth ends with the same refusal rather than exhausting the stack.
  EXPECT_FALSE(read_manifest(nested(100000)));
}

TEST(Records, EscapesDecodeIntoTheText) {
  // The surrogate pair decodes to a single four-byte UTF-8 sequence, and the escaped slash decodes
  // to a plain slash.
  auto m = read_manifest(R"({"version":"a\u00e9\ud83d\ude00\n\/","files":[]})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version, "a\xC3\xA9\xF0\x9F\x98\x80\n/");
}

}  // namespace
}  // namespace qvcam::content
