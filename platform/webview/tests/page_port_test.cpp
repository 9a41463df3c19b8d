#include "platform/webview/page_port.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::webview {
namespace {

using namespace std::chrono_literals;

// Real loopback servers serving one page, started one after another on the same data folder as
// the program's runs are.
class PagePortTest : public ::testing::Test {
 protected:
  PagePortTest() {
    std::ofstream(pages_ / "index.html") << "<h1>main</h1>";
    loop_thread_ = std::thread([this] { loop_.run(); });
  }
  ~PagePortTest() override {
    for (auto& s : servers_) s->stop();
    loop_.quit();
    loop_thread_.join();
  }

  LoopbackServer& new_server() {
    servers_.push_back(std::make_unique<LoopbackServer>(host_, PageStore::folder(pages_.path()),
                                                        new_invoke_key(), "/index.html"));
    return *servers_.back();
  }

  // The page as the browser asks for it on `port`, under the name it has there, on the IPv4 or
  // the IPv6 loopback address.
  static int page_status(int port, int named_port, const char* address = "127.0.0.1") {
    httplib::Client c(address, port);
    c.set_read_timeout(10s);
    auto r = c.Get("/", {{"Host", "localhost:" + std::to_string(named_port)}});
    return r ? r->status : 0;
  }

  // A run as the program's: listens on the remembered port, or another, then serves there.
  Result<PagePort> start_on_remembered_port(LoopbackServer& server, const std::filesystem::path& file,
                                           const std::filesystem::path& profile = {}) {
    auto run = listen_on_remembered_port(file, profile);
    if (run.ok()) {
      EXPECT_TRUE(server.serve(run->sockets).ok());
    }
    return run;
  }

  // What a damaged remembered port held, kept beside the file ("a folder" for a folder).
  std::optional<std::string> set_aside() const {
    for (const auto& e : std::filesystem::directory_iterator(file_.parent_path())) {
      if (!e.path().filename().string().starts_with(".page-port.json.unreadable-")) continue;
      if (e.is_directory()) return "a folder";
      auto text = files::read_all(e.path());
      return text ? std::optional<std::string>(*text) : std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> file_text() const {
    auto text = files::read_all(file_);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }

  testing::TempFolder pages_, data_;
  std::filesystem::path file_ = data_ / "BrindlemossCam" / ".page-port.json";
  QueueLoop loop_;
  Host host_{loop_, {}};
  std::thread loop_thread_;
  std::vector<std::unique_ptr<LoopbackServer>> servers_;
};

// A socket listening on a loopback address (127.0.0.1, or ::1) at `port` (0: any), as a program
// that is not ours holds one.
struct Listener {
  explicit Listener(int want = 0, bool ipv6 = false) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<uint16_t>(want));
    auto* at = ipv6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a);
    socklen_t n = ipv6 ? sizeof a6 : sizeof a;
    if (::bind(fd, at, n) != 0 || ::listen(fd, 4) != 0) return;
    ::getsockname(fd, at, &n);
    port = ntohs(ipv6 ? a6.sin6_port : a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST_F(PagePortTest, TheNextRunServesOnThePortOfTheLastOne) {
  auto first = start_on_remembered_port(new_server(), file_);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_GT(first->port, 0);
  EXPECT_FALSE(first->taken);
  EXPECT_EQ(file_text(), R"({"port":)" + std::to_string(first->port) + "}");
  // The run had a visitor: its ended connection may linger on the port as the next run starts.
  EXPECT_EQ(page_status(first->port, first->port), 200);
  servers_.back()->stop();

  auto second = start_on_remembered_port(new_server(), file_);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second->port, first->port);
  EXPECT_FALSE(second->taken);
  EXPECT_EQ(page_status(second->port, second->port), 200);
  // The names it answers to stay as strict as ever.
  EXPECT_EQ(page_status(second->port, second->port + 1), 421);
}

// The remembered port held by another copy of the program (whose listener allows what ours
// allows) or by any other program, on either loopback address (the browser asks ::1 first, and
// our windows give every request there the run's key): this run serves elsewhere, on both
// addresses, and the next one tries again.
TEST_F(PagePortTest, AHeldPortLeavesThisRunOnAnotherAndStaysRemembered) {
  auto& other_copy = new_server();
  int held_by_copy = *other_copy.start();
  Listener other_program;
  ASSERT_GT(other_program.port, 0);
  Listener other_program_on_ipv6(0, true);
  ASSERT_GT(other_program_on_ipv6.port, 0);
  for (int held : {held_by_copy, other_program.port, other_program_on_ipv6.port}) {
    SCOPED_TRACE(held);
    ASSERT_TRUE(files::create_folders(file_.parent_path()));
    ASSERT_TRUE(files::write_file(file_, R"({"port":)" + std::to_string(held) + "}"));
    auto run = start_on_remembered_port(new_server(), file_);
    ASSERT_TRUE(run.ok()) << run.error().text;
    EXPECT_NE(run->port, held);
    EXPECT_EQ(run->taken, held);
    EXPECT_EQ(page_status(run->port, run->port), 200);
    EXPECT_EQ(page_status(run->port, run->port, "::1"), 200);
    EXPECT_EQ(file_text(), R"({"port":)" + std::to_string(held) + "}");
    servers_.back()->stop();
  }
  // The copy holding the port still has every connection to it, on both addresses.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(page_status(held_by_copy, held_by_copy), 200);
    EXPECT_EQ(page_status(held_by_copy, held_by_copy, "::1"), 200);
  }
}

TEST_F(PagePortTest, NothingReadableRememberedServesOnAFreePortAndRemembersIt) {
  Listener probe;  // a port that was free a moment ago
  ASSERT_GT(probe.port, 0);
  const std::string free_port = std::to_string(probe.port);
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: a folder stands where the file should be
  };
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "port=" + free_port},
      {"cut off", R"({"port":)" + free_port},
      {"a list", "[" + free_port + "]"},
      {"the port as text", R"({"port":")" + free_port + R"("})"},
      {"a fraction", R"({"port":)" + free_port + ".5}"},
      {"negative", R"({"port":-5})"},
      {"a port only an administrator may take", R"({"port":80})"},
      {"beyond the last port", R"({"port":70000})"},
      {"a folder in its place", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file_.parent_path());
    std::filesystem::create_directories(c.text ? file_.parent_path() : file_);
    if (c.text) {
      ASSERT_TRUE(files::write_file(file_, *c.text));
    }
    auto run = start_on_remembered_port(new_server(), file_);
    ASSERT_TRUE(run.ok()) << run.error().text;
    EXPECT_GT(run->port, 0);
    EXPECT_FALSE(run->taken);
    EXPECT_EQ(page_status(run->port, run->port), 200);
    if (c.text) {
      EXPECT_EQ(file_text(), R"({"port":)" + std::to_string(run->port) + "}");
    }
    // Without a browser profile to read the port from, what the file held is kept beside it.
    EXPECT_EQ(set_aside(), c.text.value_or("a folder"));
    servers_.back()->stop();
  }
}

// The remembered port is the program's own file: a link at its name to another account's file is
// not read through (had it been, the port the link reaches, held here by another program, would
// show as taken), and it is set aside and replaced by a file of its own, the file it reaches left
// alone.
TEST_F(PagePortTest, ALinkAtTheRememberedPortIsNotReadThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  Listener other;
  ASSERT_GT(other.port, 0);
  const auto outside = data_ / "outside.json";
  const std::string held = R"({"port":)" + std::to_string(other.port) + "}";
  std::filesystem::create_directories(file_.parent_path());
  ASSERT_TRUE(files::write_file(outside, held));
  ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(outside, file_);
  auto run = start_on_remembered_port(new_server(), file_);
  ASSERT_TRUE(run.ok()) << run.error().text;
  EXPECT_FALSE(run->taken);
  EXPECT_NE(run->port, other.port);
  EXPECT_FALSE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(file_text(), R"({"port":)" + std::to_string(run->port) + "}");
  EXPECT_EQ(files::read_all(outside).value(), held);
}

// A remembered port that cannot be read is found again where the browser keeps the pages'
// storage by their origin "http://localhost:<port>": an IndexedDB folder of that origin, or local
// storage records naming it, in the profile's own folder or its "Default" profile. Of several
// ports the most recently written storage wins; other names and ports that are not ours count
// for nothing.
TEST_F(PagePortTest, AnUnreadablePortIsFoundAgainInTheBrowsersStorage) {
  int a = 0, b = 0;
  {
    Listener a_probe, b_probe;  // ports that were free a moment ago
    a = a_probe.port;
    b = b_probe.port;
  }
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  const auto idb = [&](const std::filesystem::path& profile, int port) {
    auto folder = profile / "IndexedDB" / ("http_localhost_" + std::to_string(port) + ".indexeddb.leveldb");
    std::filesystem::create_directories(folder);
    return folder;
  };
  const auto local_storage = [&](const std::filesystem::path& profile, const std::string& bytes) {
    std::filesystem::create_directories(profile / "Local Storage" / "leveldb");
    auto file = profile / "Local Storage" / "leveldb" / "000003.log";
    EXPECT_TRUE(files::write_file(file, bytes));
    return file;
  };
  using namespace std::string_literals;
  const std::string records = "\x01META:http://localhost:"s + std::to_string(b) + "\x00\x08_http://localhost:"s +
                              std::to_string(b) + "\x00\x01qvcam.scene"s;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> lay_out;
    std::optional<int> found;
  };
  const Case cases[] = {
      {"an IndexedDB folder", [&](const auto& p) { idb(p, a); }, a},
      {"local storage records", [&](const auto& p) { local_storage(p, records); }, b},
      {"the Default profile", [&](const auto& p) { idb(p / "Default", a); }, a},
      {"the newest of two",
       [&](const auto& p) {
         std::filesystem::last_write_time(idb(p, a), old);
         local_storage(p, records);
       },
       b},
      {"names not ours",
       [&](const auto& p) {
         idb(p, 80);
         std::filesystem::create_directories(p / "IndexedDB" / ("http_qvcontent.localhost_" + std::to_string(a) + ".indexeddb.leveldb"));
         std::filesystem::create_directories(p / "IndexedDB" / ("https_localhost_" + std::to_string(a) + "0.indexeddb.leveldb"));
         local_storage(p, "_http://qvcontent.localhost:"s + std::to_string(a) + "\x00k_http://localhost:99999\x00k"s +
                              "_http://localhost:443\x00k"s + "META:http://localhost:"s + std::to_string(a) + "0");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto profile = data_ / "BrindlemossCam" / "EBWebView";
    std::filesystem::remove_all(data_ / "BrindlemossCam");
    std::filesystem::create_directories(profile);
    c.lay_out(profile);
    EXPECT_EQ(port_in_browser_profile(profile), c.found);
    ASSERT_TRUE(files::write_file(file_, R"({"po)"));  // cut off
    auto run = start_on_remembered_port(new_server(), file_, profile);
    ASSERT_TRUE(run.ok()) << run.error().text;
    servers_.back()->stop();
    if (c.found) {
      EXPECT_EQ(run->port, *c.found);
      EXPECT_EQ(run->recovered, c.found);
      EXPECT_EQ(file_text(), R"({"port":)" + std::to_string(*c.found) + "}");
      EXPECT_EQ(set_aside(), std::nullopt);
    } else {
      EXPECT_FALSE(run->recovered);
      EXPECT_EQ(set_aside(), R"({"po)");
    }
  }
}

// While another program holds the remembered port, the browser brings what the pages send to
// "localhost:<remembered>" and its subdomains to the port this run listens on (host rules): the
// server answers the pages under their remembered names and origins, and the port it listens on
// as before; each port only with origins of its own, and no other port.
TEST_F(PagePortTest, APageOriginKeptAtTheRememberedPortIsAnsweredOnTheOneListenedOn) {
  Listener other_program;
  ASSERT_GT(other_program.port, 0);
  const int held = other_program.port;
  ASSERT_TRUE(files::create_folders(file_.parent_path()));
  ASSERT_TRUE(files::write_file(file_, R"({"port":)" + std::to_string(held) + "}"));
  auto run = listen_on_remembered_port(file_);
  ASSERT_TRUE(run.ok()) << run.error().text;
  ASSERT_EQ(run->taken, held);
  const int on = run->port;
  EXPECT_EQ(host_rules(held, on),
            "MAP localhost:" + std::to_string(held) + " 127.0.0.1:" + std::to_string(on) +
                ", MAP *.localhost:" + std::to_string(held) + " 127.0.0.1:" + std::to_string(on));
  auto& server = new_server();
  auto served = server.serve(run->sockets, held);
  ASSERT_TRUE(served.ok()) << served.error().text;
  EXPECT_EQ(*served, held);
  EXPECT_EQ(server.port(), held);
  EXPECT_EQ(server.listening_port(), on);
  EXPECT_EQ(server.origin("ipc"), "http://ipc.localhost:" + std::to_string(held));

  const auto at = [](int port) { return ":" + std::to_string(port); };
  struct Case {
    const char* what;
    std::string host;
    std::string origin;  // empty: none
    int status;
  };
  const Case cases[] = {
      {"the page under its remembered name", "localhost" + at(held), "", 200},
      {"the page from its remembered origin", "localhost" + at(held), "http://localhost" + at(held), 200},
      {"the command host's origin at the remembered port", "localhost" + at(held),
       "http://ipc.localhost" + at(held), 200},
      {"a name not ours at the remembered port", "localhost" + at(held), "http://other.localhost" + at(held),
       403},
      {"the page at the port listened on", "localhost" + at(on), "http://localhost" + at(on), 200},
      {"the remembered origin calling the port listened on", "localhost" + at(on),
       "http://localhost" + at(held), 403},
      {"the listened-on origin calling the remembered name", "localhost" + at(held),
       "http://localhost" + at(on), 403},
      {"another port", "localhost" + at(held + 1 == on ? held + 2 : held + 1), "", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Client client("127.0.0.1", on);
    client.set_read_timeout(10s);
    httplib::Headers headers{{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto r = client.Get("/", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (r->status == 200 && c.host == "localhost" + at(held)) {
      // The page's policy lets it reach our names at the port it names.
      EXPECT_NE(r->get_header_value("Content-Security-Policy").find("http://*.localhost" + at(held)),
                std::string::npos);
    }
  }
  // The remembered port stays remembered for the next run.
  EXPECT_EQ(file_text(), R"({"port":)" + std::to_string(held) + "}");
}

TEST_F(PagePortTest, NoDataFolderRemembersNothing) {
  auto run = start_on_remembered_port(new_server(), {});
  ASSERT_TRUE(run.ok()) << run.error().text;
  EXPECT_GT(run->port, 0);
  EXPECT_EQ(page_status(run->port, run->port), 200);
}

}  // namespace
}  // namespace qvcam::webview
