/*
 * Builds signed content releases in memory and serves them to a client under test. A Pack lists
 * files and archives; manifest() turns them into the list text with each entry's SHA-256 and size.
 * publish() signs that text and registers the release answer, the list and every payload under a
 * path made from its digest. ServiceTest makes a fresh FakeService per test on the suite's shared
 * CA and points the environment at it. client() then builds a ServiceClient on that service driven
 * by clock_, so it must be called after SetUp.
 */
#pragma once
// A content service on loopback TLS with signed releases made at run time, a ProgramData folder
// of the test's own, and a clock whose sleeps pass at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "content/download.h"
#include "content/service_client.h"
#include "content/tests/fixtures.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/tests/temp_folder.h"
#include "tests/service/fake_service.h"

namespace qvcam::content::testing {

// Sleeps end at once, moving the clock to their deadline.
class InstantClock final : public Clock {
 public:
  // offset_ is the only part that moves, so time passes only through advance() or wait_until().
  // After a wait with deadline base+5s, now() returns base+5s.
  MonoTime now() const override {
    std::lock_guard g(mutex_);
    return MonoTime{} + std::chrono::hours(1) + offset_;
  }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, MonoTime deadline,
                  const std::function<bool()>& ready) override {
    // A condition that already holds returns at once, without moving the clock or counting a
    // sleep.
    if (ready()) return true;
    std::lock_guard g(mutex_);
    // target is the deadline relative to the fixed base. The offset only moves forward: with
    // offset 10s and a deadline of base+3s, target is 3s and the offset stays 10s.
    auto target = deadline - (MonoTime{} + std::chrono::hours(1));
    if (target > offset_) offset_ = target;
    slept_ += 1;
    // The condition variable is never waited on. The caller gets the condition as it stands after
    // the jump, so an unchanged condition reads as a timeout.
    return ready();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mutex_);
    offset_ += d;
  }
  int slept() const {
    std::lock_guard g(mutex_);
    return slept_;
  }

 private:
  // mutable so the const now() and slept() can lock it.
  mutable std::mutex mutex_;
  std::chrono::nanoseconds offset_{0};
  int slept_ = 0;
};

inline std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

struct PackFile {
  std::string path;
  std::string bytes;
  bool code = false;
};
struct PackArchive {
  std::string name;
  std::vector<std::string> files;  // paths of PackFiles it carries
  // Records written instead of the files' own (name, data), when set.
  std::optional<std::string> raw;
};

// Little-endian records: 2-byte name length, name, 8-byte data length, data.
inline std::string archive_record(std::string_view name, std::string_view data) {
  // Example: name "a" with data "xy" gives 01 00, 'a', then 02 followed by seven zero bytes, then
  // 'x' 'y', which is 13 bytes.
  std::string out;
  out += static_cast<char>(name.size() & 0xFF);
  out += static_cast<char>(name.size() >> 8);
  out += name;
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xFF);
  out += data;
  return out;
}

struct Pack {
  std::string release;
  std::vector<PackFile> files;
  std::vector<PackArchive> archives;

  // Linear search that returns the first match. An archive naming a path that is not in files
  // makes archive_bytes() and manifest() throw.
  const PackFile& file(const std::string& path) const {
    for (const auto& f : files)
      if (f.path == path) return f;
    throw std::runtime_error("no such file " + path);
  }
  std::string archive_bytes(const PackArchive& a) const {
    // With raw set, the manifest's digest and size describe the raw bytes while its "files" still
    // names a.files. A test can use this to publish an archive whose contents disagree with its
    // listing.
    if (a.raw) return *a.raw;
    std::string out;
    for (const auto& p : a.files) out += archive_record(p, file(p).bytes);
    return out;
  }
  // ordered_json keeps key order, so the dumped text, which is exactly what gets signed and
  // served, does not depend on map ordering.
  std::string manifest() const {
    nlohmann::ordered_json files_json = nlohmann::ordered_json::array();
    for (const auto& f : files) {
      nlohmann::ordered_json e{
          {"path", f.path}, {"sha256", sha256_hex(f.bytes)}, {"size", f.bytes.size()}, {"edition", "free"}};
      if (f.code) e["engine"] = "cpu";
      files_json.push_back(e);
    }
    nlohmann::ordered_json archives_json = nlohmann::ordered_json::array();
    for (const auto& a : archives) {
      std::string bytes = archive_bytes(a);
      archives_json.push_back({{"name", a.name},
                               {"sha256", sha256_hex(bytes)},
                               {"size", bytes.size()},
                               {"edition", "free"},
                               {"files", a.files}});
    }
    return nlohmann::ordered_json{{"version", release}, {"files", files_json}, {"archives", archives_json}}
        .dump();
  }
  // Gives the path, digest, size and engine that manifest() writes for the same file, leaving out
  // the edition.
  Entry entry(const std::string& path) const {
    const auto& f = file(path);
    Entry e;
    e.path = f.path;
    e.sha256 = sha256_hex(f.bytes);
    e.size = f.bytes.size();
    if (f.code) e.engine = "cpu";
    return e;
  }
};

// Publishes `pack` on `service`: the release answer, the signed list and every file and archive.
inline void publish(::qvcam::testing::FakeService& service, const SigningKey& key, const Pack& pack,
                    const std::string& version) {
  // The signature covers this exact text, and the same string is served at the list path, so the
  // served list and the signed list are the same bytes.
  std::string list = pack.manifest();
  nlohmann::ordered_json release{{"release", pack.release},
                                 {"manifest", "/lists/" + pack.release + ".json"},
                                 {"signature", key.sign(list)}};
  service.on("/v1/content/" + version, ::qvcam::testing::file(release.dump()));
  service.on("/lists/" + pack.release + ".json", ::qvcam::testing::file(list));
  // Payloads are addressed by their digest, so equal bytes in two files land on the same path.
  for (const auto& f : pack.files) service.on("/c/" + sha256_hex(f.bytes), ::qvcam::testing::file(f.bytes));
  for (const auto& a : pack.archives) {
    std::string bytes = pack.archive_bytes(a);
    service.on("/c/" + sha256_hex(bytes), ::qvcam::testing::file(bytes));
  }
}

// Every test gets its own ProgramData, log folder and trusted signing key; the service and its
// certificate authority live for the suite.
class ServiceTest : public ::testing::Test {
 protected:
  // Static so the CA is made once per suite. Its files live in folder_, which TearDownTestSuite
  // deletes.
  static void SetUpTestSuite() {
    folder_ = new ::qvcam::testing::TempFolder;
    ca_ = ::qvcam::testing::make_test_ca(folder_->path() / "ca");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  // The key is trusted and the environment is set before any client exists, so the code under test
  // reads this service, CA and ProgramData.
  void SetUp() override {
    service_ = std::make_unique<::qvcam::testing::FakeService>(ca_);
    key_.trust();
    env::set("QVCAM_TEST_SERVICE", service_->base());
    env::set("QVCAM_TEST_CA_FILE", ca_.ca_file.string());
    env::set("ProgramData", data_.path().string());
    set_log_folder(logs_.path());
    root_ = data_.path() / "Brindlemoss Cam" / "Content";
  }
  void TearDown() override {
    set_log_folder({});
    service_->stop();
  }
  // `time_out` stands in for the program's 60 s request time-out.
  std::unique_ptr<ServiceClient> client(
      std::chrono::milliseconds time_out = std::chrono::milliseconds(5000)) {
    http::Settings s = http_settings();
    s.ca_file = ca_.ca_file;
    s.request_timeout = time_out;
    auto made = service_client(service_->base(), clock_, s);
    // A failed build throws with the client's error text, so the test stops with that message.
    if (!made) throw std::runtime_error(made.error().text);
    return std::move(*made);
  }
  std::string log() { return log_text(logs_.path()); }
  // Requests the service saw for a path.
  size_t requests(const std::string& path) const {
    size_t n = 0;
    // Counts every request to the path over the whole test, across all clients.
    for (const auto& l : service_->log()) n += l.path == path ? 1 : 0;
    return n;
  }
  std::string read(const std::filesystem::path& p) {
    auto r = files::read_all(p);
    // "<missing>" stands in for an unreadable file so tests can compare it with EXPECT_EQ.
    return r ? *r : std::string("<missing>");
  }
  void write(const std::filesystem::path& p, std::string_view bytes) {
    ASSERT_TRUE(files::create_folders(p.parent_path()));
    ASSERT_TRUE(files::write_file(p, bytes));
  }

  static inline ::qvcam::testing::TempFolder* folder_ = nullptr;
  static inline ::qvcam::testing::TestCa ca_;
  std::unique_ptr<::qvcam::testing::FakeService> service_;
  SigningKey key_;
  ::qvcam::testing::TempFolder data_;
  ::qvcam::testing::TempFolder logs_;
  InstantClock clock_;
  std::filesystem::path root_;
};

}  // namespace qvcam::content::testing
