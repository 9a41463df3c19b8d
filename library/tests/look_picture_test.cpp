/*
 * Tests pick_look_picture against a FakeDialog that records the request it receives and returns a
 * preset answer. Each case sets `answer`, calls the picker, then checks the returned bytes or
 * error text, the recorded request, and the log lines the LibraryTest fixture captures. Only a
 * successfully chosen picture is logged, with its size in whole KB; refusals, cancels and dialog
 * errors leave the log empty.
 */
#include "library/look_picture.h"

#include <gtest/gtest.h>

#include "library/file_commands.h"
#include "library/tests/library_fixture.h"

namespace qvcam::library {
namespace {

using std::filesystem::path;
using testing::LibraryTest;

class FakeDialog final : public FileDialog {
 public:
  // Starts as a successful empty optional, which the picker treats as a cancelled dialog and
  // answers with an empty string.
  Result<std::optional<path>> answer = std::optional<path>{};
  // Overwritten by every open_file call, so it holds the last request made.
  OpenFileRequest seen;
  Result<std::optional<path>> open_file(const OpenFileRequest& request) override {
    seen = request;
    return answer;
  }
};

class LookPicture : public LibraryTest {};

TEST_F(LookPicture, AnswersTheChosenPicturesBytesAndLogsItsSize) {
  auto photo = put("Snapshots/Photo.JPG", std::string(1500, 'j'));
  FakeDialog dialog;
  dialog.answer = std::optional<path>(photo);
  auto r = pick_look_picture("main", dialog);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, std::string(1500, 'j'));
  EXPECT_EQ(dialog.seen.owner, "main");
  EXPECT_EQ(dialog.seen.title, "Choose the picture for this look");
  EXPECT_EQ(dialog.seen.filter_name, "Pictures");
  EXPECT_EQ(dialog.seen.patterns,
            (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.webp"}));
  EXPECT_EQ(dialog.seen.start_folder, root() / "Snapshots");
  auto small = put("x/small.avif", std::string(1000, 'a'));
  dialog.answer = std::optional<path>(small);
  ASSERT_TRUE(pick_look_picture("main", dialog).ok());
  // Sizes are bytes divided by 1024 and rounded down: 1500 bytes gives 1 KB and 1000 bytes gives 0
  // KB. The .avif file is accepted although it is not among the dialog's patterns, so the picker's
  // own check is not the dialog filter.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[page] look picture chosen: Photo.JPG (1 KB)",
                                                   "[page] look picture chosen: small.avif (0 KB)"}));
}

TEST_F(LookPicture, RefusesOtherFilesAndPassesCancelAndErrorsOn) {
  FakeDialog dialog;
  // A name with no extension, and one that is only an extension, are refused like a text file.
  for (const char* name : {"notes.txt", "noext", ".png"}) {
    dialog.answer = std::optional<path>(put(name, "x"));
    EXPECT_EQ(pick_look_picture("main", dialog).error().text, "not a picture") << name;
  }
  dialog.answer = std::optional<path>{};
  auto cancelled = pick_look_picture("main", dialog);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  dialog.answer = std::optional<path>(root() / "gone.png");
  // A path the dialog returns that no longer exists fails with the operating system's not-found
  // text.
  EXPECT_EQ(pick_look_picture("main", dialog).error().text, "No such file or directory (os error 2)");
  dialog.answer = Error{"the dialog could not be shown"};
  EXPECT_EQ(pick_look_picture("main", dialog).error().text, "the dialog could not be shown");
  EXPECT_TRUE(log_lines().empty());
}

// A picture's name on a file larger than the library keeps (sparse: no disk is used) is refused
// unread; one at the limit is read.
TEST_F(LookPicture, AFileLargerThanAPictureIsRefusedUnread) {
  FakeDialog dialog;
  auto big = put("Snapshots/big.png", "");
  dialog.answer = std::optional<path>(big);
  // One byte over kMaxPictureBytes is refused on its size alone, so the size check has to come
  // before any read.
  std::filesystem::resize_file(big, kMaxPictureBytes + 1);
  EXPECT_EQ(pick_look_picture("main", dialog).error().text, "the picture is too large (more than 64 MB)");
  std::filesystem::resize_file(big, kMaxPictureBytes);
  auto r = pick_look_picture("main", dialog);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The answer holds the whole file, so the limit is inclusive.
  EXPECT_EQ(r->size(), kMaxPictureBytes);
}

TEST(SystemFileDialog, WithoutAWindowShellEveryRequestIsCancelled) {
  // With no window shell, open_file answers a successful empty optional, the same shape a user
  // cancel has.
  auto r = system_file_dialog().open_file({});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace qvcam::library
