// The "--remove-camera" mode on its own, so tests can run it as a separate process.
#include "frames/camera_thread.h"

int main() {
  qvcam::frames::remove_camera_mode();
  return 0;
}
