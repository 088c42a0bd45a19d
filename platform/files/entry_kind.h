// What a folder entry is, in the words of a message that refuses it ("... is not a file but a pipe").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

namespace quorvane::files {

// EntryKind names the kind of entry `mode` (an lstat's st_mode) says: "a file", "a folder", "a pipe",
// "a symbolic link", "a socket", else "a device".
inline std::string_view EntryKind(mode_t mode) {
  if (S_ISREG(mode)) {
    return "a file";
  }
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a pipe";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a device";
}

}  // namespace quorvane::files
