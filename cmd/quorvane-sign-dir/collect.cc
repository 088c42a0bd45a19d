#include "cmd/quorvane-sign-dir/collect.h"

#include <algorithm>
#include <array>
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

// Add takes a file that passed the name rules, or says why it is no document.
void Add(const fs::directory_entry& entry, Collection& out) {
  if (NoDocument(entry)) {
    out.unreadable.push_back(entry.path().native() + ": not a regular file");
    return;
  }
  out.files.push_back(entry.path());
}

void Walk(const fs::path& dir, const SkippedExtensions& skipped, Collection& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.unreadable.push_back(Problem(dir, ec));
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    out.unreadable.push_back(Problem(dir, ec));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().native();
    std::error_code link_ec;
    const bool link = entry.is_symlink(link_ec);
    if (link_ec) {
      out.unreadable.push_back(Problem(entry.path(), link_ec));
      continue;
    }
    if (IsFolder(entry, link_ec)) {
      if (!link && !SkippedFolder(name)) {
        Walk(entry.path(), skipped, out);
      }
      continue;
    }
    if (ShouldSign(name, skipped)) {
      Add(entry, out);
    }
  }
}

}  // namespace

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
      Walk(dir, skipped, out);
    }
  } else {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      out.unreadable.push_back(Problem(dir, ec));
    }
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (!IsFolder(*it, entry_ec) && ShouldSign(it->path().filename().native(), skipped)) {
        Add(*it, out);
      }
    }
    if (ec && out.unreadable.empty()) {
      out.unreadable.push_back(Problem(dir, ec));
    }
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::sort(out.unreadable.begin(), out.unreadable.end());  // told in path order, as the files are signed
  return out;
}

}  // namespace quorvane::signdir
