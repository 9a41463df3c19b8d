/*
 * Tests a page store that maps request paths to bytes, a content type and a gzip flag. An embedded
 * store is built from an asset table that points into one compressed blob. A folder store reads
 * files from disk, and mount adds a folder under a path prefix to an embedded store. Each case
 * checks that stored files come back intact and that every path reaching outside is refused.
 */
#include "platform/webview/pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/temp_folder.h"

namespace qvcam::webview {
namespace {

TEST(Pages, EmbeddedFilesComeBackAsStoredAndOnlyThose) {
  std::string page = "<h1>hello</h1>";
  std::string blob = gzip(page);
  // The 0 and blob.size() make this one asset span the whole blob.
  const PageAsset assets[] = {{"/camera/index.html", "text/html; charset=utf-8", 0, blob.size()}};
  auto store = PageStore::embedded(assets, reinterpret_cast<const unsigned char*>(blob.data()));

  // "/camera/" is answered with the stored "/camera/index.html", still compressed, so the check
  // unpacks it.
  auto found = store.find("/camera/");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->gzip);
  EXPECT_EQ(found->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(gunzip(found->bytes), page);

  // A near-miss extension, a missing leading slash, a ".." detour back to the same file and an
  // empty path all find nothing.
  for (const char* path : {"/camera/index.htm", "camera/index.html", "/camera/../camera/index.html", ""}) {
    EXPECT_FALSE(store.find(path)) << path;
  }
}

TEST(Pages, FolderStoreNeverLeavesItsFolder) {
  testing::TempFolder root;
  std::filesystem::create_directories(root / "pages");
  std::ofstream(root / "pages" / "a.js") << "x";
  std::ofstream(root / "secret.txt") << "s";
  auto store = PageStore::folder(root / "pages");
  ASSERT_TRUE(store.find("/a.js"));
  EXPECT_EQ(store.find("/a.js")->content_type, "text/javascript; charset=utf-8");
  const std::string secret = (root / "secret.txt").string();
  // Parent steps, an encoded slash, backslashes, an absolute path, "." steps and doubled slashes
  // are all refused.
  const std::vector<std::string> outside = {
      "/../secret.txt", "/..%2fsecret.txt", "/a.js/..", "/\\..\\secret.txt",
      "/" + secret,     "/./a.js",          "//a.js",
  };
  for (const auto& path : outside) {
    EXPECT_FALSE(store.find(path)) << path;
  }
}

TEST(Pages, MountedFolderAnswersItsPrefixOnlyAndStaysInside) {
  testing::TempFolder root;
  std::filesystem::create_directories(root / "models" / "wasm");
  std::ofstream(root / "models" / "wasm" / "v.wasm") << "w";
  std::ofstream(root / "secret.txt") << "s";
  std::string page = "<h1>hello</h1>";
  std::string blob = gzip(page);
  const PageAsset assets[] = {{"/camera/index.html", "text/html; charset=utf-8", 0, blob.size()}};
  auto store = PageStore::embedded(assets, reinterpret_cast<const unsigned char*>(blob.data()));
  store.mount("/mediapipe", root / "models");

  // Mounted files come from disk as they are: gzip is false and the type follows the extension.
  auto found = store.find("/mediapipe/wasm/v.wasm");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->gzip);
  EXPECT_EQ(found->bytes, "w");
  EXPECT_EQ(found->content_type, "application/wasm");
  EXPECT_TRUE(store.find("/camera/index.html"));
  const std::string secret = (root / "secret.txt").string();
  const std::vector<std::string> not_found = {
      "/mediapipe/../secret.txt", "/mediapipe/missing.task",  "/wasm/v.wasm",
      "/mediapipe",               "/mediapipe" + secret,      "/mediapipe/" + secret,
      "/mediapipe/wasm//v.wasm",  "/mediapipe/./wasm/v.wasm",
  };
  for (const auto& path : not_found) {
    EXPECT_FALSE(store.find(path)) << path;
  }
}

TEST(Pages, GzipRoundTripsAndRefusesDamage) {
  std::string big(100000, 'q');
  // Varying every seventh byte keeps the data from being one run, yet it still shrinks.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  auto packed = gzip(big);
  EXPECT_LT(packed.size(), big.size());
  EXPECT_EQ(gunzip(packed), big);
  // A cut stream and non-gzip text both give no result rather than partial bytes.
  EXPECT_FALSE(gunzip(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(gunzip("not gzip"));
}

}  // namespace
}  // namespace qvcam::webview
