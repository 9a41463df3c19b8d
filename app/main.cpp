#include <cstdio>

#include "app/log.h"

int main() {
  qvcam::app::init_logging();
  qvcam::app::log_line("app", "start");
  std::puts("Brindlemoss Cam");
  return 0;
}
