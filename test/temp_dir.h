// Temporary directories for tests, removed with everything in them when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::test {

// TempDir is a fresh directory under $TMPDIR (or /tmp).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Write puts `bytes` in the file `name` (relative, may contain folders, which are made) and gives its path.
  std::filesystem::path Write(std::string_view name, std::string_view bytes) const;
  std::filesystem::path Write(std::string_view name, std::span<const std::uint8_t> bytes) const;
  // Read gives the content of the file `name`; a missing file fails the test and gives "".
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// TempHome is a TempDir laid out as a user's home: HOME is its root and the Quorvane home directory
// (QUORVANE_HOME) is .quorvane in it, made with mode 0700.
class TempHome {
 public:
  TempHome();

  // Path is the Quorvane home directory; Write and Read are relative to it.
  const std::filesystem::path& Path() const { return home_; }
  const std::filesystem::path& UserHome() const { return dir_.Path(); }
  std::filesystem::path Write(std::string_view name, std::string_view bytes) const;
  std::filesystem::path Write(std::string_view name, std::span<const std::uint8_t> bytes) const;
  std::string Read(std::string_view name) const;
  // Env gives the entries a child process needs to use this home: "QUORVANE_HOME=...", "HOME=...".
  std::vector<std::string> Env() const;

 private:
  TempDir dir_;
  std::filesystem::path home_;
};

}  // namespace quorvane::test
