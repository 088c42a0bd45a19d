/*
 * Gives tests a private directory that is made in the constructor and deleted in the destructor,
 * plus helpers that write and read files inside it. TempDir and TempHome share Under, WriteFile
 * and ReadFile and differ only in the root they pass. File trouble is recorded as a gtest failure
 * and the helper still returns, whereas a directory that cannot be made aborts the process.
 */
#include "test/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

fs::path TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
}

// Tests may leave folders without write or search permission; give them back so removal can finish.
void MakeRemovable(const fs::path& root) {
  std::error_code ec;
  // The root comes first, because the iterator below has to open it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory on the next increment, so granting access here comes just in
    // time. Symlinks are left out because fs::permissions follows them and would change a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

fs::path Under(const fs::path& root, std::string_view name) {
  fs::path rel(name);
  // Joining an absolute path discards the root: root / "/etc/x" is "/etc/x".
  if (rel.is_absolute() || rel.empty()) {
    ADD_FAILURE() << "test file name must be relative: " << name;
  }
  return root / rel;
}

fs::path WriteFile(const fs::path& path, const char* data, std::size_t size) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  out.close();
  // Tested after close, so that an error in flushing the last bytes is seen as well as a failed
  // open or write.
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
  return path;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (TempRoot() / "quorvane-test-XXXXXX").native();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();  // nothing in a test can work without it
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The permission repair runs only when plain removal fails. An error in the second try is
  // dropped, since a destructor has no caller to tell.
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    MakeRemovable(path_);
    fs::remove_all(path_, ec);
  }
}

fs::path TempDir::Write(std::string_view name, std::string_view bytes) const {
  return WriteFile(Under(path_, name), bytes.data(), bytes.size());
}

fs::path TempDir::Write(std::string_view name, std::span<const std::uint8_t> bytes) const {
  return WriteFile(Under(path_, name), reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string TempDir::Read(std::string_view name) const { return ReadFile(Under(path_, name)); }

// home_ is built from dir_, so dir_ must stay declared before it in the class.
TempHome::TempHome() : home_(dir_.Path() / ".quorvane") {
  std::error_code ec;
  fs::create_directory(home_, ec);
  // Sets exactly 0700 whatever the umask. This overwrites ec, but if the directory was not made,
  // this call fails too and the check still catches it.
  fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    ADD_FAILURE() << "cannot make " << home_ << ": " << ec.message();
  }
}

fs::path TempHome::Write(std::string_view name, std::string_view bytes) const {
  return WriteFile(Under(home_, name), bytes.data(), bytes.size());
}

fs::path TempHome::Write(std::string_view name, std::span<const std::uint8_t> bytes) const {
  return WriteFile(Under(home_, name), reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string TempHome::Read(std::string_view name) const { return ReadFile(Under(home_, name)); }

std::vector<std::string> TempHome::Env() const {
  return {"QUORVANE_HOME=" + home_.native(), "HOME=" + dir_.Path().native()};
}

}  // namespace quorvane::test
