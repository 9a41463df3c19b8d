/*
 * Tests for the Bundles shelf: fetching and checking the bundle list, joining it with installed
 * packs into the shelf answer, and adding a bundle by download. Everything runs against a
 * FakeService that uses a test CA. The suite setup creates a per-process temporary folder, trusts
 * the test signing key and the CA through environment variables, and sends logs to a folder that
 * log_text reads back. Each test gets a fresh service and its own library root. It also gets a
 * signed "Zoo" pack whose manifest names bundle zoo 1.2, matching what serve lists.
 */
#include "bundles/shelf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "bundles/importer.h"
#include "bundles/tests/pack_maker.h"
#include "platform/log.h"
#include "tests/service/fake_service.h"

namespace qvcam::bundles {
namespace {

namespace fs = std::filesystem;
using qvcam::testing::FakeService;
using qvcam::testing::Reply;
using ::testing::HasSubstr;

// These are the user-facing error texts that several cases expect verbatim.
constexpr const char* kListLater = "The bundle list could not be loaded just now. Try again in a minute.";
constexpr const char* kListUnreadable = "The bundle list could not be read.";
constexpr const char* kGone = "This bundle is not on the list any more.";
constexpr const char* kLater = "The bundle could not be downloaded just now. Try again in a minute.";

// Builds one list entry with pictures fixed at 2. extra is pasted raw before the closing brace, so
// it must start with a comma. It can repeat a member, as the "member twice" case does with title.
std::string listed(const std::string& id, const std::string& version, uint64_t size, const std::string& sha,
                   const std::string& extra = "") {
  return R"({"id":")" + id + R"(","version":")" + version + R"(","title":"T","pictures":2,"size":)" +
         std::to_string(size) + R"(,"sha256":")" + sha + "\"" + extra + "}";
}

// A reply carrying body with an arbitrary HTTP status, used for refusals that include a JSON
// error.
Reply answer(int status, std::string body) {
  Reply r = qvcam::testing::file(std::move(body));
  r.status = status;
  return r;
}

class BundleShelf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps parallel test runs from sharing a folder.
    folder_ = fs::temp_directory_path() / ("bundles-shelf-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    // This is a raw pointer because the CA lives for the whole suite; TearDownTestSuite deletes
    // it.
    ca_ = new qvcam::testing::TestCa(qvcam::testing::make_test_ca(folder_ / "ca"));
    bundles::testing::trust_test_key();
    setenv("QVCAM_TEST_CA_FILE", ca_->ca_file.c_str(), 1);
    set_log_folder(folder_ / "logs");
  }
  static void TearDownTestSuite() {
    delete ca_;
    fs::remove_all(folder_);
  }
  void SetUp() override {
    service_ = std::make_unique<FakeService>(*ca_);
    // Each test gets a distinct root, so packs installed by one test never show up in another.
    root_ = folder_ / ("root-" + std::to_string(counter_++));
    fs::create_directories(root_);
    pictures_ = {{"a.png", bundles::testing::picture(2000, 1)},
                 {"b.png", bundles::testing::picture(300'000, 2)}};
    std::vector<bundles::testing::Entry> entries;
    for (const auto& [p, bytes] : pictures_) entries.push_back({p, bytes});
    // The bundle member gives the id and version the shelf expects; the added folder "Zoo" comes
    // from the manifest name.
    pack_ = bundles::testing::signed_pack(
        bundles::testing::props_manifest("Zoo", pictures_, R"("bundle": {"id": "zoo", "version": "1.2"})"),
        entries);
  }

  // The list with one bundle "zoo" 1.2 for `file`, its link and the file itself.
  void serve(const std::string& file, const std::string& listed_sha = "") {
    // With no digest given, serve_bundles serves a consistent list, link and file. Otherwise the
    // list and link carry listed_sha, which may not match the file.
    if (listed_sha.empty()) return qvcam::testing::serve_bundles(*service_, {{"zoo", "1.2", file}});
    std::string sha = listed_sha.empty() ? bundles::testing::sha256_of(file) : listed_sha;
    service_->on("/v1/bundles",
                 qvcam::testing::file(R"({"bundles":[)" + listed("zoo", "1.2", file.size(), sha) + "]}"));
    service_->on("/v1/bundles/link",
                 qvcam::testing::file(R"({"url":"/b/zoo-1.2.qvpack?t=1","sha256":")" + sha + "\"}"));
    service_->on("/b/zoo-1.2.qvpack", qvcam::testing::file(file));
  }

  Result<PackAdded> add(const std::string& id, std::vector<webview::Json>* events = nullptr) {
    // The mutex serializes the progress callback, so pushes into events never overlap. Every event
    // must be named bundle-progress.
    std::mutex m;
    return add_bundle(
        service_->base(), id,
        [&](const std::string& name, const webview::Json& payload) {
          std::lock_guard lock(m);
          EXPECT_EQ(name, "bundle-progress");
          if (events) events->push_back(payload);
        },
        root_);
  }

  std::string log_text() {
    std::string out;
    // Concatenates every file in the log folder, so a line written by any test in the suite can
    // match.
    for (const auto& e : fs::directory_iterator(folder_ / "logs")) {
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // Counts requests the fake service received for exactly this path, ignoring any query string
  // differences only if the log strips them.
  size_t requests(const std::string& path) {
    size_t n = 0;
    for (const auto& l : service_->log()) n += l.path == path;
    return n;
  }

  static inline fs::path folder_;
  static inline qvcam::testing::TestCa* ca_ = nullptr;
  static inline int counter_ = 0;
  std::unique_ptr<FakeService> service_;
  fs::path root_;
  std::map<std::string, std::string> pictures_;
  std::string pack_;
};

TEST_F(BundleShelf, ListFailuresHaveTheirTexts) {
  const std::string sha(64, 'a');
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  // The padding alone is 2,100,000 bytes, which is over 2 MiB (2,097,152), so the body must be
  // refused as unreadable even though its list is valid.
  std::string big = R"({"bundles":[)" + listed("zoo", "1", 1, sha) + "]," + R"("pad":")" +
                    std::string(2'100'000, 'x') + "\"}";
  // Busy and not-found statuses ask the user to retry. Malformed, oversized, duplicated or wrongly
  // typed content is reported as unreadable.
  for (const auto& c : std::vector<Case>{
           {"busy", qvcam::testing::status(503), kListLater},
           {"not found", qvcam::testing::status(404), kListLater},
           {"over 2 MiB", qvcam::testing::file(big), kListUnreadable},
           {"not JSON", qvcam::testing::file("<html>"), kListUnreadable},
           {"no bundles", qvcam::testing::file("{}"), kListUnreadable},
           {"bundles twice", qvcam::testing::file(R"({"bundles":[],"bundles":[]})"), kListUnreadable},
           {"missing size",
            qvcam::testing::file(
                R"({"bundles":[{"id":"a","version":"1","title":"T","pictures":1,"sha256":"x"}]})"),
            kListUnreadable},
           {"member twice",
            qvcam::testing::file(R"({"bundles":[)" + listed("a", "1", 1, sha, R"(,"title":"U")") + "]}"),
            kListUnreadable},
           {"size not a number",
            qvcam::testing::file(
                R"({"bundles":[{"id":"a","version":"1","title":"T","pictures":1,"size":"1","sha256":"x"}]})"),
            kListUnreadable},
       }) {
    // Each case replaces only the list route; the service is otherwise shared.
    service_->on("/v1/bundles", c.reply);
    auto list = fetch_bundle_list(service_->base());
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error().text, c.want) << c.name;
  }
  // Port 1 on localhost is expected to refuse the connection, which has its own text about the
  // internet connection.
  auto closed = fetch_bundle_list("https://localhost:1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "The bundle list could not be loaded. Check the internet connection.");
}

TEST_F(BundleShelf, AnswerJoinsTheListTheInstalledPacksAndTheService) {
  const std::string sha(64, 'b');
  // Unknown top-level and entry members must be ignored. A root-relative preview is kept, while
  // "@host" and "//host" previews are emptied.
  service_->on(
      "/v1/bundles",
      qvcam::testing::file(
          R"({"extra":1,"bundles":[)" + listed("zoo", "1.2", 10, sha, R"(,"preview":"/p/zoo.png","x":[])") +
          "," + listed("sea", "2", 20, sha, R"(,"description":null,"preview":"@evil.example/x.png")") + "," +
          listed("sky", "3", 30, sha, R"(,"preview":"//evil.example/x.png")") + "]}"));
  auto list = fetch_bundle_list(service_->base());
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].preview, "/p/zoo.png");
  EXPECT_EQ((*list)[1].preview, "");
  EXPECT_EQ((*list)[2].preview, "");

  auto pack = [](const std::string& dir, const std::string& m) {
    auto read = read_pack_manifest(m);
    EXPECT_TRUE(read) << m;
    return PackInfo{dir, *read};
  };
  const std::string head = R"({"name":"n","type":"props","items":[])";
  // Installed versions are keyed by bundle id, taken from the bundle member or else from the
  // top-level id. The version comes from the bundle member or the top-level version. A pack with
  // no version, or with a bundle member that is not an object, adds nothing.
  std::vector<PackInfo> packs = {
      pack("a", head + R"(,"id":"own","version":"1","bundle":{"id":"zoo","version":"1.0"}})"),
      pack("b", head + R"(,"id":"zoo","version":"1.1"})"),  // the later one gives the version
      pack("c", head + R"(,"id":"lonely"})"),               // no version: not listed
      pack("d", head + R"(,"id":"sea","bundle":{"version":"7"}})"),
      pack("e", head + R"(,"bundle":"odd"})"),
  };
  auto answer = shelf_answer(*list, packs, service_->base());
  EXPECT_EQ(answer["installed"].dump(), R"({"sea":"7","zoo":"1.1"})");
  EXPECT_EQ(answer["service"], service_->base());
  // A null description comes out as an empty string, and members appear in a fixed order.
  EXPECT_EQ(answer["bundles"][1].dump(),
            R"({"id":"sea","version":"2","title":"T","description":"","pictures":2,"size":20,"sha256":")" +
                sha + R"(","preview":""})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bundles", "installed", "service"}));

  service_->on("/v1/bundles", qvcam::testing::file(R"({"bundles":[]})"));
  auto none = fetch_bundle_list(service_->base());
  ASSERT_TRUE(none);
  EXPECT_EQ(shelf_answer(*none, {}, "https://s").dump(),
            R"({"bundles":[],"installed":{},"service":"https://s"})");
}

TEST_F(BundleShelf, AddsASlowlyServedBundleWithProgress) {
  serve(pack_);
  // This overrides the routes set by serve with a trickled copy. Pieces of about a tenth of the
  // pack, sent every 100 ms, make the download last long enough to send several progress events.
  qvcam::testing::Bundle slow{"zoo", "1.2", pack_};
  slow.trickle = std::chrono::milliseconds(100);
  slow.piece = pack_.size() / 10 + 1;
  qvcam::testing::serve_bundles(*service_, {slow, {"sea", "1", "other"}});
  std::vector<webview::Json> events;
  auto added = add("zoo", &events);
  ASSERT_TRUE(added) << added.error().text;
  // count is 2 for a.png and b.png; replaced is false because the root is new.
  EXPECT_EQ(pack_added_json(*added).dump(),
            R"({"dir":"Zoo","name":"Zoo","type":"props","count":2,"replaced":false})");
  EXPECT_TRUE(fs::exists(root_ / "Packs" / "Zoo" / "b.png"));
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e["id"], "zoo");
    EXPECT_EQ(e["total"], pack_.size());
    EXPECT_LE(e["done"].get<uint64_t>(), pack_.size());
  }
  // done must grow between the first and last event.
  EXPECT_LT(events.front()["done"].get<uint64_t>(), events.back()["done"].get<uint64_t>());
  EXPECT_THAT(log_text(), HasSubstr("[app] bundle zoo 1.2: added from the Bundles shelf"));

  // The link request carried the id; a fast download sends no event.
  for (const auto& l : service_->log())
    if (l.path == "/v1/bundles/link") {
      EXPECT_EQ(l.body, R"({"id":"zoo"})");
    }
  std::vector<webview::Json> none;
  // A second add without trickle must replace the pack in place and send no progress event.
  serve(pack_);
  auto again = add("zoo", &none);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replaced);
  EXPECT_TRUE(none.empty());
}

TEST_F(BundleShelf, RefusalsLeaveTheLibraryUnchanged) {
  std::string sha = bundles::testing::sha256_of(pack_);
  std::string upper = sha;
  // The digest in upper case must not match, so digest comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string id;
    std::function<void()> script;
    std::string want;
  };
  auto link = [&](Reply r) {
    // r is copied into the lambda, because the parameter is gone by the time the script runs.
    return [&, r] {
      serve(pack_);
      service_->on("/v1/bundles/link", r);
    };
  };
  auto file = [&](Reply r) {
    return [&, r] {
      serve(pack_);
      service_->on("/b/zoo-1.2.qvpack", r);
    };
  };
  Reply cut = qvcam::testing::file(pack_);
  // The connection closes after half the pack has been sent.
  cut.close_after = pack_.size() / 2;
  // A pack with no manifest.sig, so the importer's own refusal text must come through unchanged.
  std::string unsigned_pack = bundles::testing::make_zip({{"manifest.json", "{}"}});
  std::vector<Case> cases = {
      {"upper case id", "Zoo", [&] { serve(pack_); }, "unknown bundle"},
      {"leading hyphen", "-zoo", [&] { serve(pack_); }, "unknown bundle"},
      {"trailing hyphen", "zoo-", [&] { serve(pack_); }, "unknown bundle"},
      {"empty id", "", [&] { serve(pack_); }, "unknown bundle"},
      {"61 characters", std::string(61, 'a'), [&] { serve(pack_); }, "unknown bundle"},
      {"not listed", "sea", [&] { serve(pack_); }, kGone},
      {"list down", "zoo", [&] { service_->on("/v1/bundles", qvcam::testing::status(503)); }, kListLater},
      {"no_bundle", "zoo", link(answer(404, R"({"error":"no_bundle"})")), kGone},
      {"other refusal", "zoo", link(answer(403, R"({"error":"later"})")), kLater},
      {"refusal not JSON", "zoo", link(answer(500, "oops")), kLater},
      {"link for another version", "zoo",
       link(qvcam::testing::file(R"({"url":"/b/zoo-1.1.qvpack?t=1","sha256":")" + sha + "\"}")), kLater},
      {"link without ?", "zoo",
       link(qvcam::testing::file(R"({"url":"/b/zoo-1.2.qvpack","sha256":")" + sha + "\"}")), kLater},
      {"link digest in other case", "zoo",
       link(qvcam::testing::file(R"({"url":"/b/zoo-1.2.qvpack?t","sha256":")" + upper + "\"}")), kLater},
      {"link not an object", "zoo", link(qvcam::testing::file("[]")), kLater},
      {"file gone", "zoo", file(qvcam::testing::status(404)), kLater},
      {"file one byte longer", "zoo", file(qvcam::testing::file(pack_ + "x")),
       "The bundle did not download completely. Check the internet connection and try again."},
      {"file one byte shorter", "zoo", file(qvcam::testing::file(pack_.substr(1))),
       "The bundle did not download completely. Check the internet connection and try again."},
      {"cut off", "zoo", file(cut), "The download stopped. Check the internet connection and try again."},
      {"another file", "zoo", [&] { serve(pack_, std::string(64, 'c')); },
       "The downloaded bundle is not the one we published, so it was not added. Try again; if it happens "
       "again, "
       "tell us."},
      {"too big", "zoo",
       [&] {
         // 536,870,913 is one byte over 512 MiB (536,870,912), so the listed size alone must cause
         // a refusal.
         service_->on("/v1/bundles", qvcam::testing::file(R"({"bundles":[)" +
                                                          listed("zoo", "1.2", 536'870'913, sha) + "]}"));
       },
       "This bundle is too big to add."},
      {"huge size", "zoo",
       [&] {
         service_->on("/v1/bundles",
                      qvcam::testing::file(R"({"bundles":[)" + listed("zoo", "1.2", UINT64_MAX, sha) + "]}"));
       },
       "This bundle is too big to add."},
      {"importer refuses", "zoo", [&] { serve(unsigned_pack); }, kNotSigned},
  };
  for (const auto& c : cases) {
    // A fresh service per case drops the routes and request log left by the previous case.
    service_ = std::make_unique<FakeService>(*ca_);
    c.script();
    auto added = add(c.id);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().text, c.want) << c.name;
    // No refusal may leave a partly written pack in the library.
    EXPECT_FALSE(fs::exists(root_ / "Packs" / "Zoo")) << c.name;
    // Malformed ids must be refused before any request is made.
    if (c.want == "unknown bundle") {
      EXPECT_TRUE(service_->log().empty()) << c.name;
    }
    // An oversized bundle must be refused from the list alone, before a link is requested.
    if (c.want == "This bundle is too big to add.") {
      EXPECT_EQ(requests("/v1/bundles/link"), 0u) << c.name;
    }
  }
  // At least one refusal must be logged with the bundle id and version.
  EXPECT_THAT(log_text(), HasSubstr("[app] bundle zoo 1.2: refused"));
}

}  // namespace
}  // namespace qvcam::bundles
