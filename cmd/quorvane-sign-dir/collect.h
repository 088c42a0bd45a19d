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

struct Collection {
  std::vector<std::filesystem::path> files;  // in byte order of the full paths
  // Unreadable names each folder or entry that could not be read: "<path>: <reason>". They are not
  // signed, but the caller says so instead of passing over them in silence.
  std::vector<std::string> unreadable;
};

// CollectFiles lists the files to sign in `dir` (absolute), its whole tree when `recursive`. Links are not
// followed into folders; a link to a folder is no file to sign. Only regular files are signed: a pipe, a
// device or a socket is named in `unreadable` as "<path>: not a regular file".
Collection CollectFiles(const std::filesystem::path& dir, bool recursive, const SkippedExtensions& skipped);

}  // namespace quorvane::signdir
