#pragma once
// The POSIX object name of a Windows mapping name, shared by every POSIX mapping layer (the
// program's and the camera components' native builds), so both sides always meet.
//
// QVCAM_SHM_PREFIX, when set, goes in front of every object name: a test run gives itself a
// prefix of its own and never meets a real channel or another run's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qvcam::shm {

// "Local\X" and plain "X" are "/<prefix>X"; "Global\X" is "/<prefix>Global.X". An empty text when
// the name (or the prefix) holds a slash or backslash, the name is empty, or the result would be
// longer than a POSIX name may be. Any thread.
inline std::string posix_object_name(std::string_view name) {
  constexpr std::string_view local = "Local\\";
  constexpr std::string_view global = "Global\\";
  const char* prefix = std::getenv("QVCAM_SHM_PREFIX");
  std::string out = "/";
  if (prefix != nullptr) out += prefix;
  if (out.find_first_of("/\\", 1) != std::string::npos) return {};
  if (name.starts_with(local)) {
    name.remove_prefix(local.size());
  } else if (name.starts_with(global)) {
    name.remove_prefix(global.size());
    out += "Global.";
  }
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return {};
  out += name;
  if (out.size() > 255) return {};
  return out;
}

// True when an opened object (its fstat) belongs to this user and no one else may write it. Any
// local account can make an object of the channel's name first: it would read the pictures the
// program publishes, or shrink the object under a mapped view, which kills the mapping process
// with SIGBUS. Windows keeps them out with the object's access list.
inline bool private_to_this_user(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace qvcam::shm
