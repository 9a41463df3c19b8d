#include "content/manifest.h"
#include "content/served_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>

#include "content/root.h"
#include "content/settings.h"
#include "content/tests/fixtures.h"
#include "platform/shared_folder.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::content {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHash(64, 'a');

std::string nlohmann_quote(const std::string& s) { return nlohmann::json(s).dump(); }

std::string entry_json(const std::string& path, const std::string& extra = "") {
  return R"({"path":)" + nlohmann_quote(path) + R"(,"sha256":")" + kHash + R"(","size":1,"edition":"e")" +
         extra + "}";
}

class Manifests : public ::testing::Test {
 protected:
  void SetUp() override { key_.trust(); }

  std::variant<ReleaseManifest, ManifestError> check(const std::string& doc,
                                                     const std::string& release = "r1") {
    return verify_manifest(release, doc, key_.sign(doc));
  }
  std::string error_of(const std::string& doc, const std::string& release = "r1") {
    auto r = check(doc, release);
    auto* e = std::get_if<ManifestError>(&r);
    return e ? error_word(*e) : "accepted";
  }
  static std::string with_entries(const std::vector<std::string>& entries, const std::string& archives = "") {
    std::string doc = R"({"version":"r1","files":[)";
    for (size_t i = 0; i < entries.size(); ++i) doc += (i ? "," : "") + entries[i];
    doc += "]";
    if (!archives.empty()) doc += R"(,"archives":[)" + archives + "]";
    return doc + "}";
  }

  testing::SigningKey key_;
};

TEST_F(Manifests, SignedListIsAccepted) {
  auto doc = with_entries({entry_json("props/a.png"), entry_json("engine/x.js", R"(,"engine":"cpu")")});
  auto r = check(doc);
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(r)) << error_of(doc);
  EXPECT_EQ(std::get<ReleaseManifest>(r).files.size(), 2u);
  // White space around the signature text is not part of it.
  EXPECT_TRUE(
      std::holds_alternative<ReleaseManifest>(verify_manifest("r1", doc, "  \r\n" + key_.sign(doc) + "\n")));
}

TEST_F(Manifests, ForgedOrDamagedListsFailTheSignature) {
  const std::string doc = with_entries({entry_json("props/a.png")});
  const std::string sig = key_.sign(doc);
  testing::SigningKey other;
  std::string one_byte = doc;
  one_byte[20] ^= 1;
  std::string crlf = doc;
  crlf.insert(1, "\r\n");
  std::string lf = doc;
  lf.insert(1, "\n");
  auto raw = key_.raw_signature(doc);
  std::string unpadded = sig.substr(0, sig.find('='));
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"another key", doc, other.sign(doc)},
      {"one byte changed", one_byte, sig},
      {"line endings re-saved", crlf, sig},
      {"line break added", lf, sig},
      {"trailing line feed", doc + "\n", sig},
      {"byte-order mark", "\xEF\xBB\xBF" + doc, sig},
      {"truncated list", doc.substr(0, doc.size() - 1), sig},
      {"base64 without padding", doc, unpadded},
      {"63 bytes", doc, testing::base64(raw.substr(0, 63))},
      {"65 bytes", doc, testing::base64(raw + "x")},
      {"not base64", doc, "!" + sig.substr(1)},
      {"empty signature", doc, ""},
  };
  for (const auto& [what, bytes, signature] : cases) {
    auto r = verify_manifest("r1", bytes, signature);
    ASSERT_TRUE(std::holds_alternative<ManifestError>(r)) << what;
    EXPECT_EQ(error_word(std::get<ManifestError>(r)), "BadSignature") << what;
  }
  // A signature cut short anywhere is refused.
  for (size_t n = 0; n < sig.size(); n += 7)
    EXPECT_TRUE(std::holds_alternative<ManifestError>(verify_manifest("r1", doc, sig.substr(0, n)))) << n;
}

TEST_F(Manifests, NonCanonicalBase64AndSRefused) {
  const std::string doc = with_entries({entry_json("a.png")});
  auto raw = key_.raw_signature(doc);
  // The last character carries two spare bits: setting one gives the same bytes in a second form.
  std::string sig = testing::base64(raw);
  ASSERT_EQ(sig.substr(sig.size() - 2), "==");
  std::string loose = sig;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = loose[loose.size() - 3];
  last = alphabet[alphabet.find(last) + 1];  // its four spare bits are zero in the canonical form
  EXPECT_EQ(error_word(std::get<ManifestError>(verify_manifest("r1", doc, loose))), "BadSignature");
  // S + L verifies under a lax check; the strict one refuses it.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(raw[32 + i]) + L[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  EXPECT_EQ(error_word(std::get<ManifestError>(verify_manifest("r1", doc, testing::base64(raw)))),
            "BadSignature");
}

TEST_F(Manifests, SmallOrderKeyAndRFailEvenForAnyMessage) {
  // The identity point as key, R the identity and S zero: a lax check accepts it for every text.
  std::string identity(32, '\0');
  identity[0] = 1;
  env::set("QVCAM_TEST_CONTENT_KEY", testing::base64(identity));
  EXPECT_FALSE(content_verify_key());
  const std::string doc = with_entries({entry_json("a.png")});
  std::string forged = identity + std::string(32, '\0');
  EXPECT_EQ(error_word(std::get<ManifestError>(verify_manifest("r1", doc, testing::base64(forged)))),
            "BadSignature");
  // R the identity with a proper key, and S = h·a so that the equation holds: only a strict
  // check, one that refuses a small-order R, refuses it.
  key_.trust();
  const std::string small_r = key_.small_order_r_signature(doc);
  ASSERT_TRUE(key_.holds_with_identity_r(doc, small_r));
  EXPECT_FALSE(key_.holds_with_identity_r(doc + " ", small_r));
  EXPECT_EQ(error_word(std::get<ManifestError>(verify_manifest("r1", doc, testing::base64(small_r)))),
            "BadSignature");
}

TEST_F(Manifests, KeyFormsAndTheBuiltInKey) {
  EXPECT_TRUE(content_verify_key());
  env::set("QVCAM_TEST_CONTENT_KEY", "  " + key_.public_text() + "\n");
  EXPECT_TRUE(content_verify_key());
  env::set("QVCAM_TEST_CONTENT_KEY", key_.public_text().substr(0, 43));
  EXPECT_FALSE(content_verify_key());
  // Outside a headless run the test key is ignored and the program's own key is used.
  env::set("QVCAM_HEADLESS", "0");
  auto built_in = content_verify_key();
  ASSERT_TRUE(built_in);
  EXPECT_EQ(testing::base64({reinterpret_cast<const char*>(built_in->data()), 32}), kContentKey);
  const std::string doc = with_entries({entry_json("a.png")});
  EXPECT_EQ(error_of(doc), "BadSignature");
}

TEST_F(Manifests, OrderOfChecks) {
  EXPECT_EQ(error_of("not json at all"), "BadJson");
  EXPECT_EQ(error_of(with_entries({entry_json("a.png")}), "r2"), "WrongRelease");
  EXPECT_EQ(error_of(with_entries({entry_json("a.png")}), "r1 "), "WrongRelease");
  // A bad entry is named before a bad archive; the repeat names the second path as written.
  EXPECT_EQ(error_of(with_entries(
                {entry_json("props/a.png"), entry_json("Props/A.png")},
                R"({"name":"x.y","sha256":")" + kHash + R"(","size":1,"edition":"e","files":["p"]})")),
            R"(BadEntry("Props/A.png"))");
  std::string upper_hash =
      R"({"path":"a","sha256":")" + std::string(64, 'A') + R"(","size":1,"edition":"e"})";
  EXPECT_EQ(error_of(with_entries({upper_hash})), R"(BadEntry("a"))");
  EXPECT_EQ(error_word(BadEntry{"a\"b\\c\x01"}), R"(BadEntry("a\"b\\c\u{1}"))");
  EXPECT_EQ(signature_failure_text(WrongRelease{}),
            "the picture list failed its signature check (WrongRelease)");
}

TEST_F(Manifests, PathsThatLeaveTheFolderOrHitBookkeepingAreBadEntries) {
  const std::vector<std::string> bad = {
      "..",
      ".",
      "/x",
      "C:x",
      "props\\a.png",
      "con.png",
      "nul .png",
      "LPT9",
      "a.png:x",
      "props/a\x01.png",
      "props/a\xC2\x85.png",
      std::string(121, 'a'),
      ".swap.json",
      ".release",
      ".staging/x",
      ".qvcontent",
      "props//a.png",
      "props/",
      "a.",
      "a ",
  };
  for (const auto& path : bad) {
    EXPECT_EQ(error_of(with_entries({entry_json("ok.png"), entry_json(path)})), error_word(BadEntry{path}))
        << path;
  }
  // A dot-named file inside a picture folder is content.
  EXPECT_EQ(error_of(with_entries({entry_json("props/.thumbs/x.png")})), "accepted");
}

TEST(PathRule, Table) {
  const std::string two_byte_120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"props/a.png", true},
      {"", false},
      {"/props/a.png", false},
      {"props\\a.png", false},
      {"props//a.png", false},
      {"props/", false},
      {"./a.png", false},
      {"props/../a.png", false},
      {"props/a.png ", false},
      {"props/a.", false},
      {"props/a?.png", false},
      {"props/com1.png", false},
      {"props/LPT9", false},
      {"props/com10.png", true},
      {"com0", true},
      {"lpt0.txt", true},
      {"CON", false},
      {"Aux.tar.gz", false},
      {"nul .png", false},
      {"console.png", true},
      {" con.png", true},
      {"con\u00A0.png", false},  // any white space at the stem's end, not only the space
      {"nul\u3000.txt", false},
      {"aux\u2003", false},
      {"lpt1\u00A0\u00A0.tar.gz", false},
      {"con\u00A0x.png", true},
      {"\u00A0con.png", true},
      {std::string(120, 'a'), true},
      {std::string(121, 'a'), false},
      {two_byte_120, true},
      {two_byte_120 + "\xC3\xA9", false},
      {"a\x7F", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a*b", false},
      {"a\"b", false},
      {"bad\xFFutf8", false},
      {".hidden/x", true},  // the path rule itself is about the file system, not the bookkeeping
  };
  for (const auto& [path, accepted] : cases) EXPECT_EQ(is_content_path(path), accepted) << path;
}

TEST_F(Manifests, ArchiveRules) {
  auto archive = [](const std::string& name, uint64_t size, const std::string& files) {
    return R"({"name":")" + name + R"(","sha256":")" + kHash + R"(","size":)" + std::to_string(size) +
           R"(,"edition":"e","files":[)" + files + "]}";
  };
  auto doc = [&](const std::string& archives) { return with_entries({entry_json("p/a.png")}, archives); };
  EXPECT_EQ(error_of(doc(archive("pack-01", 104857600, R"("p/a.png")"))), "accepted");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {archive("pack.01", 1, R"("p/a.png")"), "pack.01"},
      {archive("", 1, R"("p/a.png")"), ""},
      {archive(std::string(121, 'n'), 1, R"("p/a.png")"), std::string(121, 'n')},
      {archive("big", 104857601, R"("p/a.png")"), "big"},
      {archive("zero", 0, R"("p/a.png")"), "zero"},
      {archive("none", 1, ""), "none"},
      {archive("case", 1, R"("P/a.png")"), "case"},
      {archive("twice", 1, R"("p/a.png")") + "," + archive("twice", 1, R"("p/a.png")"), "twice"},
  };
  for (const auto& [archives, name] : refused)
    EXPECT_EQ(error_of(doc(archives)), error_word(BadEntry{"archive " + name})) << name;
}

class Installed : public Manifests {
 protected:
  void SetUp() override {
    Manifests::SetUp();
    set_log_folder(logs_.path());
  }
  void TearDown() override { set_log_folder({}); }

  static std::string sha256_hex(std::string_view bytes) {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
  void install(const std::string& doc, const std::string& release, const std::string& sig) {
    ASSERT_TRUE(files::write_file(root_ / ".manifest.json", doc));
    ASSERT_TRUE(files::write_file(root_ / ".release", release));
    ASSERT_TRUE(files::write_file(root_ / ".manifest.sig", sig));
  }
  // Two code files and a picture, all on disk and listed with their true digests.
  std::string lay_out() {
    std::vector<std::string> entries;
    for (auto [path, bytes, code] : {std::tuple{"engine/a.js", "aaa", true},
                                     {"engine/b.wasm", "bbb", true},
                                     {"props/p.png", "ppp", false}}) {
      std::filesystem::create_directories((root_ / path).parent_path());
      EXPECT_TRUE(files::write_file(root_ / path, bytes));
      entries.push_back(R"({"path":")" + std::string(path) + R"(","sha256":")" + sha256_hex(bytes) +
                        R"(","size":3,"edition":"e")" + (code ? R"(,"engine":"cpu")" : "") + "}");
    }
    return with_entries(entries);
  }

  ::qvcam::testing::TempFolder logs_;
  ::qvcam::testing::TempFolder folder_;
  std::filesystem::path root_ = folder_.path();
};

TEST_F(Installed, ReleaseFileWithLineBreakMatchesAndIntactCodeIsServed) {
  auto doc = lay_out();
  install(doc, "r1\r\n", key_.sign(doc) + "\n");
  auto m = read_installed_manifest(root_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->release, "r1");
  check_installed_content(root_);
  EXPECT_TRUE(is_served_code_file("engine/a.js"));
  EXPECT_TRUE(is_served_code_file("engine/b.wasm"));
  EXPECT_FALSE(is_served_code_file("props/p.png"));  // not a code file of the list
  EXPECT_FALSE(is_served_code_file("Engine/a.js"));
  EXPECT_THAT(testing::log_text(logs_.path()), Not(HasSubstr("[content]")));
  // Every listed file is held to its digest when served, pictures too.
  EXPECT_EQ(listed_digests("props/p.png"), std::vector<SignedBytes>{testing::signed_bytes("ppp")});
  EXPECT_EQ(listed_digests("engine/a.js"), std::vector<SignedBytes>{testing::signed_bytes("aaa")});
  EXPECT_EQ(listed_digests("props/q.png"), std::nullopt);
}

TEST_F(Installed, ChangedOrMissingCodeFilesAreLeftOut) {
  auto doc = lay_out();
  install(doc, "r1", key_.sign(doc));
  ASSERT_TRUE(files::write_file(root_ / "engine/a.js", "AAA"));
  ASSERT_TRUE(files::write_file(root_ / "props/p.png", "changed picture is not read here"));
  check_installed_content(root_);
  EXPECT_FALSE(is_served_code_file("engine/a.js"));
  EXPECT_TRUE(is_served_code_file("engine/b.wasm"));
  EXPECT_THAT(
      testing::log_text(logs_.path()),
      HasSubstr("[content] 1 code files missing or changed: not served (Repair pictures fixes them)\n"));
  ASSERT_TRUE(files::remove(root_ / "engine/b.wasm"));
  check_installed_content(root_);
  EXPECT_FALSE(is_served_code_file("engine/b.wasm"));
  EXPECT_THAT(testing::log_text(logs_.path()), HasSubstr("[content] 2 code files missing or changed"));
}

// Another account's link at a code folder, leading to a folder of theirs that holds the genuine
// bytes (which they may change at any moment), is not hashed through: its files are not served.
TEST_F(Installed, CodeBehindALinkIsNeverHashedNorServed) {
  auto doc = lay_out();
  install(doc, "r1", key_.sign(doc));
  ::qvcam::testing::TempFolder theirs;
  std::filesystem::rename(root_ / "engine", theirs.path() / "engine");
  std::filesystem::create_directory_symlink(theirs.path() / "engine", root_ / "engine");
  check_installed_content(root_);
  EXPECT_FALSE(is_served_code_file("engine/a.js"));
  EXPECT_FALSE(is_served_code_file("engine/b.wasm"));
  EXPECT_THAT(testing::log_text(logs_.path()), HasSubstr("[content] 2 code files missing or changed"));
  EXPECT_EQ(served_code_digests("engine/a.js"), std::nullopt);
  // In place, each is served held to its signed digest.
  std::filesystem::remove(root_ / "engine");
  std::filesystem::rename(theirs.path() / "engine", root_ / "engine");
  check_installed_content(root_);
  EXPECT_EQ(served_code_digests("engine/a.js"), std::vector<SignedBytes>{testing::signed_bytes("aaa")});
}

TEST_F(Installed, NoTrustedListServesNoCode) {
  auto doc = lay_out();
  const std::string no_list =
      "[content] no signed picture list beside the pictures: code files are not served until Repair pictures "
      "fetches it\n";
  testing::SigningKey other;
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"forged", "r1", other.sign(doc)},
      {"another release", "r0", key_.sign(doc)},
      {"missing signature", "r1", ""},
  };
  for (const auto& [what, release, sig] : cases) {
    install(doc, release, sig);
    if (sig.empty()) {
      ASSERT_TRUE(files::remove(root_ / ".manifest.sig"));
    }
    set_served_code_files({{"engine/a.js", {}}});
    set_listed_files({{"props/p.png", {testing::signed_bytes("ppp")}}});
    check_installed_content(root_);
    EXPECT_FALSE(is_served_code_file("engine/a.js")) << what;
    EXPECT_EQ(listed_digests("props/p.png"), std::nullopt) << what;
  }
  std::string log = testing::log_text(logs_.path());
  size_t count = 0;
  for (size_t at = log.find(no_list); at != std::string::npos; at = log.find(no_list, at + 1)) ++count;
  EXPECT_EQ(count, 3u);
  // A release file that is not UTF-8 counts as no list either.
  install(doc, "r1\xFF", key_.sign(doc));
  EXPECT_FALSE(read_installed_manifest(root_));
}

// The signed lists kept beside the pictures come from files any account may write: only lists
// that pass their check are honoured, no more of each file than are ever kept (the newest), and a
// full install's forgetting leaves no copy of this account's behind, nor of the shared file that
// earlier releases wrote.
class KeptLists : public Installed {
 protected:
  static std::string list(const std::string& v) {
    return R"({"version":")" + v + R"(","files":[{"path":"props/p.png","sha256":")" + sha256_hex("p of " + v) +
           R"(","size":)" + std::to_string(("p of " + v).size()) + R"(,"edition":"e"}]})";
  }
  nlohmann::json lists(const std::vector<std::string>& versions, testing::SigningKey* signer = nullptr) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : versions)
      out.push_back({{"release", v}, {"manifest", list(v)}, {"signature", (signer ? *signer : key_).sign(list(v))}});
    return out;
  }
  void SetUp() override {
    Installed::SetUp();
    std::filesystem::create_directories(root_ / "props");
    ASSERT_TRUE(files::write_file(root_ / "props/p.png", "p of r9"));
    install(list("r9"), "r9", key_.sign(list("r9")));
  }
  // Which of `versions` the served digests of the picture hold, in order.
  std::string honoured(const std::vector<std::string>& versions) {
    check_installed_content(root_);
    auto held = listed_digests("props/p.png");
    std::string out;
    for (const auto& v : versions)
      if (held && std::find(held->begin(), held->end(), testing::signed_bytes("p of " + v)) != held->end())
        out += v + " ";
    return out;
  }
};

TEST_F(KeptLists, AreCheckedBoundedAndForgottenWithTheirBackups) {
  testing::SigningKey other;
  nlohmann::json planted = lists({"rX"}, &other);
  for (auto& l : lists({"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"})) planted.push_back(l);
  ASSERT_TRUE(files::write_file(root_ / ".lists.json", planted.dump()));
  ASSERT_TRUE(files::write_file(root_ / ".lists.json.bak", planted.dump()));
  EXPECT_EQ(honoured({"rX", "r0", "r1", "r8", "r9"}), "r1 r8 r9 ");

  keep_signed_list(root_, "r10", list("r10"), key_.sign(list("r10")));
  keep_signed_list(root_, "r11", list("r11"), key_.sign(list("r11")));
  const std::string own = ".lists." + files::account_entry_name() + ".json";
  ASSERT_TRUE(std::filesystem::exists(root_ / (own + ".bak")));
  EXPECT_EQ(honoured({"r8", "r10", "r11"}), "r8 r10 r11 ");
  forget_kept_lists(root_);
  for (const std::string name : {own, own + ".bak", std::string(".lists.json"), std::string(".lists.json.bak")})
    EXPECT_FALSE(std::filesystem::exists(root_ / name)) << name;
  EXPECT_EQ(honoured({"r8", "r10", "r11"}), "");
}

// Every account keeps its own lists beside the shared ones, and every such file counts, whoever
// wrote it; one that cannot be trusted is passed over and never keeps the others from serving.
TEST_F(KeptLists, EveryAccountsFileCountsAndNoneBlocksServing) {
  namespace fs = std::filesystem;
  keep_signed_list(root_, "r1", list("r1"), key_.sign(list("r1")));
  ASSERT_TRUE(files::write_file(root_ / ".lists.u4242.json", lists({"r2"}).dump()));
  ::qvcam::testing::TempFolder elsewhere;
  ASSERT_TRUE(files::write_file(elsewhere.path() / "lists.json", lists({"r3"}).dump()));
  testing::SigningKey other;
  const auto bad = root_ / ".lists.u4343.json";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"huge",
       [&] {
         (void)files::write_file(bad, lists({"r3"}).dump());
         fs::resize_file(bad, uint64_t{1} << 32);
       }},
      {"a link", [&] { fs::create_symlink(elsewhere.path() / "lists.json", bad); }},
      {"a second name", [&] { fs::create_hard_link(elsewhere.path() / "lists.json", bad); }},
      {"a folder",
       [&] {
         fs::create_directory(bad);
         (void)files::write_file(bad / "x", lists({"r3"}).dump());
       }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(bad.c_str(), 0666), 0); }},
      {"badly signed", [&] { (void)files::write_file(bad, lists({"r3"}, &other).dump()); }},
      {"not such a document", [&] { (void)files::write_file(bad, "{\"release\":\"r3\"}"); }},
  };
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(bad);
    plant();
    EXPECT_EQ(honoured({"r1", "r2", "r3", "r9"}), "r1 r2 r9 ");
  }
  fs::remove_all(bad);
  {
    // A file that cannot be read.
    ASSERT_TRUE(files::write_file(bad, lists({"r3"}).dump()));
    files::ScopedFaults unreadable([&](files::Op op, const fs::path& p) -> std::optional<int> {
      return op == files::Op::read && p == bad ? std::optional<int>(EACCES) : std::nullopt;
    });
    EXPECT_EQ(honoured({"r1", "r2", "r3", "r9"}), "r1 r2 r9 ");
  }
  EXPECT_EQ(honoured({"r1", "r2", "r3", "r9"}), "r1 r2 r3 r9 ");
  // Accounts' files by the dozen, each full of other lists: this account's own still count, and
  // only so many of the others are checked.
  for (int a = 0; a < 12; ++a) {
    std::vector<std::string> versions;
    for (int i = 0; i < 8; ++i) versions.push_back("q" + std::to_string(a * 8 + i));
    ASSERT_TRUE(files::write_file(root_ / (".lists.u" + std::to_string(5000 + a) + ".json"), lists(versions).dump()));
  }
  std::vector<std::string> all{"r1", "r2", "r3", "r9"};
  for (int i = 0; i < 96; ++i) all.push_back("q" + std::to_string(i));
  const std::string held = honoured(all);
  EXPECT_THAT(held, ::testing::StartsWith("r1 "));
  EXPECT_THAT(held, HasSubstr(" r9 "));
  EXPECT_LT(std::count(held.begin(), held.end(), ' '), 4 * static_cast<long>(kKeptLists) + 2);
}

// Accounts' files by the score, each long and holding no list that passes: a reading reads a few of
// them, an unchanged one is never read again, and a changed one costs one file's read.
TEST_F(KeptLists, ManyLongFilesAreReadOnceAndAFewAtATime) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(files::write_file(root_ / ".lists.u4242.json", lists({"r2"}).dump()));
  auto name = [&](int a) { return root_ / (".lists.u" + std::to_string(6000 + a) + ".json"); };
  constexpr int kFiles = 20;
  for (int a = 0; a < kFiles; ++a) {
    ASSERT_TRUE(files::write_file(name(a), "["));
    fs::resize_file(name(a), uint64_t{70} << 20);  // sparse
  }
  std::mutex m;
  std::set<fs::path> read;
  files::ScopedFaults reading([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::read && p.filename().string().starts_with(".lists.u6")) {
      std::lock_guard g(m);
      read.insert(p);
    }
    return std::nullopt;
  });
  auto reads = [&] {
    read.clear();
    EXPECT_EQ(honoured({"r2", "r9"}), "r2 r9 ");
    return read.size();
  };
  size_t total = 0;
  for (int reading = 0; reading < kFiles && total < kFiles; ++reading) {
    const size_t n = reads();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 3u);
    total += n;
  }
  EXPECT_EQ(total, static_cast<size_t>(kFiles));
  EXPECT_EQ(reads(), 0u);
  fs::resize_file(name(7), uint64_t{69} << 20);
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(read, std::set<fs::path>{name(7)});
}

// Other accounts' files, each full of one signed list written over and over with white space
// around its signature, or files named for no account of their owner's, full of lists signed by
// another key: they never use up what is checked at a read before a teacher's file is reached.
TEST_F(KeptLists, NoAccountCrowdsOutATeachersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  ASSERT_TRUE(files::write_file(root_ / ".lists.u4242.json", lists({"r2"}).dump()));
  ASSERT_EQ(::chown((root_ / ".lists.u4242.json").c_str(), 4242, 4242), 0);
  const std::string signature = key_.sign(list("r5"));
  testing::SigningKey other;
  const std::string forged = other.sign(list("r6"));
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "each file its owner's" : "files named for no account of their owner's");
    for (int f = 0; f < 4; ++f) {
      nlohmann::json crowd = nlohmann::json::array();
      for (int i = 0; i < 8; ++i)
        crowd.push_back({{"release", named ? "r5" : "r6"}, {"manifest", list(named ? "r5" : "r6")},
                         {"signature", std::string(f * 8 + i, ' ') + (named ? signature : forged)}});
      const uid_t owner = 1000 + f;
      const auto name = root_ / (named ? ".lists." + files::account_entry_name(owner) + ".json"
                                       : ".lists.a" + std::to_string(f) + ".json");
      ASSERT_TRUE(files::write_file(name, crowd.dump()));
      ASSERT_EQ(::chown(name.c_str(), owner, owner), 0);
    }
    EXPECT_EQ(honoured({"r2", "r5", "r6", "r9"}), "r2 r5 r9 ");
  }
}
}  // namespace
}  // namespace qvcam::content
