// Test writer: the program's frame channel writer, publishing the known picture about 30 times a
// second until it is ended or its time runs out (first argument, seconds, default 60). Waits for
// a camera to create the channel, as the program does.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "camera/common/camera_clock.h"
#include "camera/dshow/tests/test_picture.h"
#include "frames/frame_channel_writer.h"

int main(int argc, char** argv) {
  const ULONGLONG limit_ms = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60) * 1000;
  const ULONGLONG begin = GetTickCount64();
  std::vector<std::byte> picture(qvcam::channel::kFrameBytes);
  qvcam::dshow::testing::FillTestPicture(reinterpret_cast<uint8_t*>(picture.data()));

  const std::vector<std::string> names = {qvcam::channel::kLocalName};
  std::optional<qvcam::frames::OpenChannel> channel;
  while (!channel && GetTickCount64() - begin < limit_ms) {
    channel = qvcam::frames::open_frame_channel(names);
    if (!channel) Sleep(10);
  }
  if (!channel) return 1;

  while (GetTickCount64() - begin < limit_ms) {
    // Stamped with the clock the camera reads, as the program stamps its pictures.
    qvcam::frames::publish_frame(*channel, picture.data(),
                                 [] { return qvcam::camera::system_camera_clock().mf_time(); });
    Sleep(33);
  }
  return 0;
}
