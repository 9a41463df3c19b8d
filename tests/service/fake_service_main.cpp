// Serves every file below a folder under its relative path over HTTPS, for end-to-end runs of
// the program, "{{service}}" in them replaced by the service's base address.
// Usage: fake_service_main <certificate folder> <files folder>. Prints "<base> <ca file>" once it
// listens and serves until its standard input closes; each line read from standard input serves
// the folder's files afresh (a test publishes a new release) and is answered with "reloaded".
// With FAKE_SERVICE_TRICKLE_MS set, bundle files ("/b/...", or the paths beginning with
// FAKE_SERVICE_TRICKLE_PREFIX) come in 64 KiB pieces that far apart.
// A file named "_" answers its folder's own path ("v1/bundles/_" is "/v1/bundles"), so that a
// path can have answers below it too. Files "<name>@1", "<name>@2", ... answer "<name>" in turn
// (the last one repeats), for a path asked once per bundle.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "tests/service/fake_service.h"

namespace {

qvcam::testing::Reply answer_for(const std::string& path, std::string bytes) {
  auto reply = qvcam::testing::file(std::move(bytes));
  const char* trickle = std::getenv("FAKE_SERVICE_TRICKLE_MS");
  const char* prefix = std::getenv("FAKE_SERVICE_TRICKLE_PREFIX");
  if (trickle && path.starts_with(prefix ? prefix : "/b/")) {
    reply.trickle = std::chrono::milliseconds(std::atoi(trickle));
    reply.piece = 65'536;
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_service_main <certificate folder> <files folder>\n";
    return 2;
  }
  auto ca = qvcam::testing::make_test_ca(argv[1]);
  qvcam::testing::FakeService service(ca);
  std::filesystem::path root = argv[2];
  auto serve_folder = [&] {
    std::map<std::string, std::map<int, qvcam::testing::Reply>> in_turn;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A record that names files of this service writes "{{service}}" for its base address.
      for (size_t at = bytes.find("{{service}}"); at != std::string::npos; at = bytes.find("{{service}}", at))
        bytes.replace(at, 11, service.base());
      std::string path = "/" + entry.path().lexically_relative(root).generic_string();
      if (path.ends_with("/_")) path.resize(path.size() - 2);
      auto at = path.rfind('@');
      if (at != std::string::npos && at + 1 < path.size() &&
          path.find_first_not_of("0123456789", at + 1) == std::string::npos) {
        auto name = path.substr(0, at);
        in_turn[name][std::stoi(path.substr(at + 1))] = answer_for(name, std::move(bytes));
        continue;
      }
      service.on(path, answer_for(path, std::move(bytes)));
    }
    for (auto& [path, numbered] : in_turn) {
      std::vector<qvcam::testing::Reply> replies;
      for (auto& [n, reply] : numbered) replies.push_back(std::move(reply));
      service.script(path, std::move(replies));
    }
  };
  serve_folder();
  std::cout << service.base() << " " << ca.ca_file.string() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    serve_folder();
    std::cout << "reloaded" << std::endl;
  }
  return 0;
}
