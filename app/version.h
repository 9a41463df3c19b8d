#pragma once
// The program's version, shown in the main window's title and written into backups.
namespace qvcam::app {

inline constexpr const char* kProgramVersion = "0.2.155";

}  // namespace qvcam::app
