// The picture-list refresh against the fake service: the decision table, the answer limits and
// addresses, the quick check, the list files it leaves, and the two locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "content/index.h"
#include "content/manifest.h"
#include "content/refresh.h"
#include "content/tests/service_fixture.h"
#include "core/version.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Pack;

// Each file's text names its release, so a test can tell which release a file on disk came from.
// The model alone carries an extra true flag.
Pack release_pack(const std::string& release) {
  Pack p;
  p.release = release;
  p.files = {{"props/official/animals/cat.png", "cat of " + release},
             {"props/official/animals/dog.png", "dog of " + release},
             {"backgrounds/nature/lake.jpg", "lake of " + release},
             {"engines/cut.onnx", "model of " + release, true}};
  return p;
}

class Refresh : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service_client_ = client();
    fs::create_directories(root_);
    // By default the hooks report no watching, answer 2^40 for any path asked about, and ignore
    // progress. Tests replace single hooks as they need.
    hooks_ = {[] { return false; }, [](const fs::path&) { return uint64_t{1} << 40; },
              [](uint64_t, uint64_t) {}};
  }
  std::string version_path() const { return std::string("/v1/content/") + core::kProgramVersion; }
  void publish(const Pack& pack) { testing::publish(*service_, key_, pack, core::kProgramVersion); }
  // Returns the printed outcome, such as Ran(Done { downloaded: 4, removed: 0 }), so it can be
  // compared as text.
  std::string refresh(RefreshMode mode, Selection selection = {}, std::function<void()> on_wait = nullptr) {
    return printed(refresh_picture_list(root_, mode, selection, on_wait, *service_client_, hooks_));
  }
  // A fresh Get of the pack downloads every file and removes none. Its ASSERT ends only this
  // helper on failure, not the calling test.
  void install_release(const Pack& pack) {
    publish(pack);
    ASSERT_EQ(refresh(RefreshMode::Get),
              fmt::format("Ran(Done {{ downloaded: {}, removed: 0 }})", pack.files.size()));
  }
  // The release answer with the list at `address`.
  void release_at(const Pack& pack, const std::string& address) {
    std::string list = pack.manifest();
    nlohmann::ordered_json r{
        {"release", pack.release}, {"manifest", address}, {"signature", key_.sign(list)}};
    service_->on(version_path(), ::qvcam::testing::file(r.dump()));
  }

  std::unique_ptr<ServiceClient> service_client_;
  InstallHooks hooks_;
};

// Without an installed list, a failed release answer is an error even for Repair, and a missing
// release gives NoRelease. With an installed list, Repair runs from it and Background stays
// UpToDate.
TEST_F(Refresh, DecisionTable) {
  Pack r1 = release_pack("r1");
  struct Case {
    const char* name;
    bool installed;
    std::function<void()> service;
    RefreshMode mode;
    std::string outcome;
  };
  auto gone = [this] { service_->on(version_path(), ::qvcam::testing::status(500)); };
  auto none = [this] { service_->on(version_path(), ::qvcam::testing::status(204)); };
  auto same = [&] { publish(r1); };
  std::vector<Case> cases{
      {"error, nothing installed", false, gone, RefreshMode::Repair, "Error(\"the service answered 500\")"},
      {"error, installed, get", true, gone, RefreshMode::Get, "Error(\"the service answered 500\")"},
      {"error, installed, repair", true, gone, RefreshMode::Repair,
       "Ran(Done { downloaded: 0, removed: 0 })"},
      {"no release, nothing installed", false, none, RefreshMode::Get, "NoRelease"},
      {"no release, installed, background", true, none, RefreshMode::Background, "UpToDate"},
      {"no release, installed, repair", true, none, RefreshMode::Repair,
       "Ran(Done { downloaded: 0, removed: 0 })"},
      {"same release, get", true, same, RefreshMode::Get, "UpToDate"},
      {"same release, repair", true, same, RefreshMode::Repair, "Ran(Done { downloaded: 0, removed: 0 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty root and installs r1 only when the case says so.
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.installed) install_release(r1);
    // This is read before the service step, so the check below compares against the installed
    // state.
    auto release_before = read(root_ / ".release.bak");
    c.service();
    EXPECT_EQ(refresh(c.mode), c.outcome);
    // A repair from the installed list writes none of the list files.
    if (c.service != nullptr && c.mode == RefreshMode::Repair &&
        std::string(c.name).starts_with("same") == false)
      EXPECT_EQ(read(root_ / ".release.bak"), release_before);
  }
}

TEST_F(Refresh, ANewReleaseForOneFolderWritesTheListFilesLast) {
  install_release(release_pack("r1"));
  Pack r2 = release_pack("r2");
  publish(r2);
  Selection animals{"props/official/animals/"};
  // Only the two files under the selected folder are downloaded, yet the release marker and the
  // list already name r2.
  EXPECT_EQ(refresh(RefreshMode::Get, animals), "Ran(Done { downloaded: 2, removed: 0 })");
  EXPECT_EQ(read(root_ / ".release"), "r2");
  EXPECT_EQ(read(root_ / ".manifest.json"), r2.manifest());
  EXPECT_EQ(read(root_ / "props/official/animals/cat.png"), "cat of r2");
  EXPECT_EQ(read(root_ / "backgrounds/nature/lake.jpg"), "lake of r1");
  // The lake is stale and unknown to the index: a later get of its folder fetches it.
  EXPECT_EQ(refresh(RefreshMode::Get, Selection{"backgrounds/nature/"}),
            "Ran(Done { downloaded: 1, removed: 0 })");
  EXPECT_EQ(read(root_ / "backgrounds/nature/lake.jpg"), "lake of r2");
}

TEST_F(Refresh, TheQuickCheckLooksOnlyAtTheSelectedFilesAndTheIndex) {
  Pack r1 = release_pack("r1");
  install_release(r1);
  fs::remove(root_ / "backgrounds/nature/lake.jpg");
  // The missing lake lies outside the selection, so the quick check finds nothing to do.
  EXPECT_EQ(refresh(RefreshMode::Get, Selection{"props/official/animals/"}), "UpToDate");
  fs::remove(root_ / ".qvindex.json");
  // Without the index a run happens, even though it downloads nothing.
  EXPECT_EQ(refresh(RefreshMode::Get, Selection{"props/official/animals/"}),
            "Ran(Done { downloaded: 0, removed: 0 })");
  // A damaged code file is found by its hash even with the index intact.
  write(root_ / "engines/cut.onnx", "model of r9");
  // The index is rebuilt over the damaged file, so its recorded details match it. The two
  // downloads are the model, caught by its hash, and the lake that was removed earlier.
  ASSERT_TRUE(write_index(root_, build_index(root_, read_installed_manifest(root_)->manifest.files)));
  EXPECT_EQ(refresh(RefreshMode::Background), "Ran(Done { downloaded: 2, removed: 0 })");
  EXPECT_EQ(read(root_ / "engines/cut.onnx"), "model of r1");
}

TEST_F(Refresh, AnInstallThatDoesNotFinishLeavesTheReleaseAsItWas) {
  install_release(release_pack("r1"));
  Pack r2 = release_pack("r2");
  publish(r2);
  hooks_.watching = [] { return true; };
  // With the watching hook true, the install stops waiting and the release marker still reads r1.
  EXPECT_EQ(refresh(RefreshMode::Get), "Ran(WaitingForClass)");
  EXPECT_EQ(read(root_ / ".release"), "r1");
}

TEST_F(Refresh, AnswerLimits) {
  Pack r1 = release_pack("r1");
  std::string list = r1.manifest();
  // Spaces are inserted before the closing brace to make the document exactly `total` bytes, which
  // must not be smaller than the unpadded document.
  auto release_doc = [&](size_t total) {
    nlohmann::ordered_json r{
        {"release", "r1"}, {"manifest", "/lists/r1.json"}, {"signature", key_.sign(list)}};
    std::string doc = r.dump();
    doc.insert(doc.size() - 1, std::string(total - doc.size(), ' '));
    return doc;
  };
  auto padded_list = [&](size_t total) { return list + std::string(total - list.size(), ' '); };
  struct Case {
    std::string release;
    std::string list;
    std::string outcome;
  };
  // The release answer is accepted at 65,536 bytes and refused at 65,537. A list of 4,194,304
  // bytes passes the size limit, but its padding breaks the signature; one byte more is refused
  // for its size.
  std::vector<Case> cases{
      {release_doc(65'536), list, "Ran(Done { downloaded: 4, removed: 0 })"},
      {release_doc(65'537), list, "Error(\"the service's answer was larger than expected\")"},
      {"{\"release\":\"r1\"}", list, "Error(\"the service's answer was not understood\")"},
      {release_doc(1000), padded_list(4'194'304),
       "Error(\"the picture list failed its signature check (BadSignature)\")"},
      {release_doc(1000), padded_list(4'194'305), "Error(\"the picture list is larger than expected\")"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Publishes the pack under a version the client never asks for, then sets the release answer
    // and the list for this case.
    testing::publish(*service_, key_, r1, "unused");
    service_->on(version_path(), ::qvcam::testing::file(c.release));
    service_->on("/lists/r1.json", ::qvcam::testing::file(c.list));
    EXPECT_EQ(refresh(RefreshMode::Get), c.outcome) << c.release.size() << " " << c.list.size();
  }
  Pack r2 = release_pack("r2");
  testing::publish(*service_, key_, r2, core::kProgramVersion);
  service_->on("/lists/r2.json", ::qvcam::testing::status(404));
  EXPECT_EQ(refresh(RefreshMode::Get), "Error(\"the picture list could not be downloaded (404)\")");
  // With the service stopped, the refresh cannot connect at all.
  service_->stop();
  EXPECT_EQ(refresh(RefreshMode::Get), "Error(\"no connection\")");
}

// The client's time-out is for silence: a picture list that trickles in for longer than it is
// read whole; one that stops coming (silent until the service stops) ends the refresh at the
// limit. The gaps are far below the limit, so a busy machine does not stretch one past it.
TEST_F(Refresh, ASlowPictureListIsReadWholeAndASilentOneStops) {
  const std::chrono::milliseconds limit(1500);
  service_client_ = client(limit);
  Pack r1 = release_pack("r1");
  publish(r1);
  ::qvcam::testing::Reply slow = ::qvcam::testing::file(r1.manifest());
  slow.trickle = std::chrono::milliseconds(10);
  slow.piece = r1.manifest().size() / 200 + 1;  // about 200 pieces: at least 2 s
  ASSERT_GT(slow.trickle * (r1.manifest().size() / slow.piece), limit);
  service_->on("/lists/r1.json", slow);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh(RefreshMode::Get), "Ran(Done { downloaded: 4, removed: 0 })");
  // This uses wall-clock time because the trickle is real: the whole read outlasted the limit
  // without being ended by it.
  EXPECT_GT(std::chrono::steady_clock::now() - started, limit);

  Pack r2 = release_pack("r2");
  publish(r2);
  ::qvcam::testing::Reply silent = ::qvcam::testing::file(r2.manifest());
  // The reply goes quiet after its start, so the silence limit ends the download.
  silent.silent_after = 10;
  service_->on("/lists/r2.json", silent);
  EXPECT_EQ(refresh(RefreshMode::Get), "Error(\"the picture list download stopped\")");
}

TEST_F(Refresh, PictureListAddresses) {
  Pack r1 = release_pack("r1");
  testing::publish(*service_, key_, r1, "unused");
  std::string base = service_->base();  // https://localhost:<port>
  std::string upper = base;
  upper.replace(8, 9, "LOCALHOST");
  std::string longer = base;
  longer.replace(8, 9, "localhostx");
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  // Only the service's own base, or an absolute path on it, is accepted. A host that differs in
  // case or length, a protocol-relative address, a relative path and an empty address are refused.
  std::vector<Case> cases{
      {base + "/lists/r1.json", ""},
      {"/lists/r1.json", ""},
      {upper + "/lists/r1.json", "the picture list address is not on the Brindlemoss service"},
      {"https://localhostx" + base.substr(17) + "/lists/r1.json",
       "the picture list address is not on the Brindlemoss service"},
      {"//localhost/lists/r1.json", "the picture list address was not understood"},
      {"lists/r1.json", "the picture list address was not understood"},
      {"", "the picture list address was not understood"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fs::remove_all(root_);
    fs::create_directories(root_);
    release_at(r1, c.address);
    EXPECT_EQ(refresh(RefreshMode::Get),
              c.error.empty() ? "Ran(Done { downloaded: 4, removed: 0 })" : "Error(\"" + c.error + "\")");
  }
}

TEST_F(Refresh, ABusyFolderSkipsTheBackgroundPassAndMakesTheCommandsWait) {
  Pack r1 = release_pack("r1");
  publish(r1);
  // Another process holds ".run-lock".
  {
    auto other = files::lock_exclusive(root_ / ".run-lock");
    ASSERT_TRUE(other);
    size_t asked = requests(version_path());
    // With .run-lock held elsewhere, Background returns Skipped without asking the service, as the
    // unchanged request count shows.
    EXPECT_EQ(refresh(RefreshMode::Background), "Skipped");
    EXPECT_EQ(requests(version_path()), asked);
    // The repair waits, polling every 2 s, until the other process lets go.
    int waits = 0;
    // The lock is moved into an optional so the helper thread can release it with reset().
    std::optional<files::LockFile> held(std::move(*other));
    std::thread release([&] {
      while (clock_.slept() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held.reset();
    });
    EXPECT_EQ(refresh(RefreshMode::Repair, {}, [&] { ++waits; }), "Ran(Done { downloaded: 4, removed: 0 })");
    release.join();
    EXPECT_EQ(waits, 1);
  }
  // A refresh of this process holds the folder: the background pass gives up at once, a get waits.
  Pack r2 = release_pack("r2");
  publish(r2);
  std::promise<void> entered, go;
  auto go_future = go.get_future().share();
  bool first = true;
  // The first progress call signals that the running refresh holds the folder, then blocks until
  // go is set. This keeps the lock held while the other refreshes are tried.
  hooks_.progress = [&](uint64_t, uint64_t) {
    if (!first) return;
    first = false;
    entered.set_value();
    go_future.wait();
  };
  auto running = std::async(std::launch::async, [&] { return refresh(RefreshMode::Get); });
  entered.get_future().wait();
  auto second_client = client();
  EXPECT_EQ(
      printed(refresh_picture_list(root_, RefreshMode::Background, {}, nullptr, *second_client, hooks_)),
      "Skipped");
  int waits = 0;
  auto waiting = std::async(std::launch::async, [&] {
    return printed(refresh_picture_list(
        root_, RefreshMode::Get, {}, [&] { ++waits; }, *second_client, hooks_));
  });
  // The Get is still pending after 300 ms because it is waiting for the lock.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  go.set_value();
  EXPECT_EQ(running.get(), "Ran(Done { downloaded: 4, removed: 0 })");
  // Once the first refresh has installed r2, the waiting Get finds nothing left to do.
  EXPECT_EQ(waiting.get(), "UpToDate");
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace qvcam::content
