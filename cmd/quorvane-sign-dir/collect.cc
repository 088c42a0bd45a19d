#include "cmd/quorvane-sign-dir/collect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

namespace quorvane::signdir {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

std::string Problem(const fs::path& path, const std::error_code& ec) {
  return path.native() + ": " + ec.message();
}

// IsFolder tells a folder from a file without following a link into it; a link that leads to a folder is
// reported as one so that it is neither entered nor signed.
bool IsFolder(const fs::directory_entry& entry, std::error_code& ec) {
  if (entry.is_directory(ec)) {
    return true;
  }
  ec.clear();
  return false;
}

// NoDocument is an entry that exists but is not a regular file (a pipe, a device, a socket, or a link to
// one): opening it could wait for ever, reading it never end. A link that leads nowhere is left to the signer,
// which names what is missing.
bool NoDocument(const fs::directory_entry& entry) {
  std::error_code ec;
  return !entry.is_regular_file(ec) && !ec;
}

// Add takes a file that passed the name rules (`relative` to the directory signed), or says why it is no
// document.
void Add(const fs::directory_entry& entry, std::string_view relative, Collection& out) {
  if (NoDocument(entry)) {
    out.unreadable.push_back(entry.path().native() + ": not a regular file");
    return;
  }
  out.files.Add(relative);
}

// Walk takes the files of `dir`, whose path relative to the directory signed is `prefix` ("" or ending in
// "/"), then its folders in turn. Only the names of the folders still to walk are held, and no folder stays
// open while another is walked.
void Walk(const fs::path& dir, const std::string& prefix, const SkippedExtensions& skipped, Collection& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.unreadable.push_back(Problem(dir, ec));
    return;
  }
  std::vector<std::string> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().native();
    std::error_code link_ec;
    const bool link = entry.is_symlink(link_ec);
    if (link_ec) {
      out.unreadable.push_back(Problem(entry.path(), link_ec));
      continue;
    }
    if (IsFolder(entry, link_ec)) {
      if (!link && !SkippedFolder(name)) {
        folders.push_back(name);
      }
      continue;
    }
    if (ShouldSign(name, skipped)) {
      Add(entry, prefix + name, out);
    }
  }
  if (ec) {
    out.unreadable.push_back(Problem(dir, ec));
  }
  it = fs::directory_iterator();  // closed before the folders below are opened
  for (const std::string& name : folders) {
    Walk(dir / name, prefix + name + "/", skipped, out);
  }
}

}  // namespace

void PathList::Add(std::string_view relative) {
  starts_.push_back(text_.size());
  text_.append(relative);
  text_.push_back('\0');
}

void PathList::Sort() {
  // strcmp compares as unsigned bytes: the byte order of the paths.
  std::sort(starts_.begin(), starts_.end(),
            [this](std::size_t a, std::size_t b) { return std::strcmp(text_.data() + a, text_.data() + b) < 0; });
  text_.shrink_to_fit();
  starts_.shrink_to_fit();
}

SkippedExtensions::SkippedExtensions()
    : set_{".vrfy", ".meta", ".enc", ".sig", ".pem", ".pub", ".key", ".pyc", ".pyo"} {}

void SkippedExtensions::Add(std::string_view value) {
  std::string ext(value);
  if (ext.empty() || ext.front() != '.') {
    ext.insert(ext.begin(), '.');
  }
  set_.insert(Lower(ext));
}

bool ShouldSign(std::string_view name, const SkippedExtensions& skipped) {
  if (name.starts_with('.')) {
    return false;
  }
  std::string_view ext;
  const std::size_t dot = name.rfind('.');
  const std::size_t sep = name.find_last_of("/\\");
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    ext = name.substr(dot);
  }
  return ext.empty() || !skipped.Contains(Lower(ext));
}

bool SkippedFolder(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kFolders = {
      ".git", ".github", ".svn", ".hg", "__pycache__", ".venv", "venv", "node_modules", ".quorvane"};
  return name.starts_with('.') || std::find(kFolders.begin(), kFolders.end(), name) != kFolders.end();
}

Collection CollectFiles(const fs::path& dir, bool recursive, const SkippedExtensions& skipped) {
  Collection out;
  if (recursive) {
    if (!SkippedFolder(dir.filename().native())) {
      Walk(dir, "", skipped, out);
    }
  } else {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      out.unreadable.push_back(Problem(dir, ec));
    }
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (const std::string name = it->path().filename().native();
          !IsFolder(*it, entry_ec) && ShouldSign(name, skipped)) {
        Add(*it, name, out);
      }
    }
    if (ec && out.unreadable.empty()) {
      out.unreadable.push_back(Problem(dir, ec));
    }
  }
  out.files.Sort();
  std::sort(out.unreadable.begin(), out.unreadable.end());  // told in path order, as the files are signed
  return out;
}

}  // namespace quorvane::signdir
