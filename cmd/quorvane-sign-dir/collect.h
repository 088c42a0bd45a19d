// Which files of a directory quorvane-sign-dir signs: the skip rules for names and folders and the walk.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::signdir {

inline constexpr std::string_view kProgram = "quorvane-sign-dir";
inline constexpr std::string_view kVersion = "1.1.0";

// SkippedExtensions holds lower-case extensions ("." included) that are never signed.
class SkippedExtensions {
 public:
  SkippedExtensions();
  // Add normalises an --exclude value: a leading "." is supplied when missing, the result lower-cased.
  void Add(std::string_view value);
  bool Contains(std::string_view lower_extension) const { return set_.contains(lower_extension); }

 private:
  std::set<std::string, std::less<>> set_;
};

// ShouldSign says whether a file of this name is signed: not hidden, and its extension not skipped.
bool ShouldSign(std::string_view name, const SkippedExtensions& skipped);

// SkippedFolder says whether a walk does not enter a folder of this name: hidden or a tool's folder.
bool SkippedFolder(std::string_view name);

// PathList holds the files of a run compactly: each one's path relative to the directory, all of them in one
// text one after another, so that a tree of many files costs little more than the paths' own bytes.
class PathList {
 public:
  void Add(std::string_view relative);
  // Sort puts the paths in byte order (that of the full paths, which all begin with the directory).
  void Sort();
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // The i-th path relative to the directory; valid until the next Add.
  std::string_view operator[](std::size_t i) const { return std::string_view(text_.data() + starts_[i]); }

 private:
  std::string text_;                 // every path followed by a NUL (no path holds one)
  std::vector<std::size_t> starts_;  // where each path begins in text_, in list order
};

struct Collection {
  PathList files;  // relative to the directory, in byte order of the full paths
  // Unreadable names each folder or entry that could not be read: "<path>: <reason>". They are not
  // signed, but the caller says so instead of passing over them in silence.
  std::vector<std::string> unreadable;
};

// CollectFiles lists the files to sign in `dir` (absolute), its whole tree when `recursive`. Links are not
// followed into folders; a link to a folder is no file to sign. Only regular files are signed: a pipe, a
// device or a socket is named in `unreadable` as "<path>: not a regular file".
Collection CollectFiles(const std::filesystem::path& dir, bool recursive, const SkippedExtensions& skipped);

}  // namespace quorvane::signdir
