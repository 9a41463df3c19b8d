// Serves every file below a folder under its relative path over HTTPS, for end-to-end runs of
// the program. Usage: fake_service_main <certificate folder> <files folder>. Prints
// "<base> <ca file>" once it listens and serves until its standard input closes; each line read
// from standard input serves the folder's files afresh (a test publishes a new release), and is
// answered with "reloaded".
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tests/service/fake_service.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_service_main <certificate folder> <files folder>\n";
    return 2;
  }
  auto ca = qvcam::testing::make_test_ca(argv[1]);
  qvcam::testing::FakeService service(ca);
  std::filesystem::path root = argv[2];
  auto serve_folder = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      service.on("/" + entry.path().lexically_relative(root).generic_string(),
                 qvcam::testing::file(std::move(bytes)));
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
