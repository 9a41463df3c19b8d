#pragma once
// Addresses the program may open in the browser. They are configuration: change them here.
namespace qvcam::app {

// The maker's public problem-report form.
inline constexpr const char* kProblemReportUrl = "https://brindlemoss.example/cam/report-a-problem";
// The Visual C++ x64 run-time installer that the native cut-out engine needs.
inline constexpr const char* kRuntimeDownloadUrl = "https://aka.ms/vs/17/release/vc_redist.x64.exe";
// The program's web site; any page under it may be opened.
inline constexpr const char* kSiteHomeUrl = "https://brindlemoss.example/cam";

}  // namespace qvcam::app
