#pragma once
// The program's name and version as the pages, the log, the window titles and backups show them.
namespace qvcam::core {

inline constexpr const char* kProductName = "Brindlemoss Cam";
inline constexpr const char* kProgramVersion = "0.2.155";

}  // namespace qvcam::core
