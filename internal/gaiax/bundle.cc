// ReadBundle: credential tokens gathered from files, folders and zip archives.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/config/files.h"
#include "internal/crypto/openssl.h"
#include "internal/gaiax/wallet.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

namespace fs = std::filesystem;

using Archive = std::unique_ptr<archive, crypto::Deleter<archive_read_free>>;

void Keep(std::map<std::string, std::string>& out, std::string name, std::string_view text) {
  text = text::TrimSpace(text);
  if (std::ranges::count(text, '.') == 2 && !text.starts_with("{")) {
    out[std::move(name)] = std::string(text);
  }
}

bool IsZip(const fs::path& path) { return text::ToLowerASCII(path.extension().native()) == ".zip"; }

errors::Error ArchiveError(archive* a, std::string_view what, const fs::path& path) {
  const char* reason = archive_error_string(a);
  return errors::Newf("%s %s: %s", what, path, reason != nullptr ? reason : "unknown error");
}

// ReadZip reads the archive's file entries. An entry's declared size is only a claim: no more than the
// limit and one byte is ever read of it, and an entry that gives more is skipped like one that says so.
errors::Status ReadZip(const fs::path& path, std::map<std::string, std::string>& out) {
  auto fd = config::OpenRegularFile(path);  // outlives the reader, which leaves closing it to us
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  Archive a(archive_read_new());
  if (!a || archive_read_support_format_zip(a.get()) != ARCHIVE_OK) {
    return errors::Failf("open %s: cannot read zip archives", path);
  }
  if (archive_read_open_fd(a.get(), fd->get(), 64 * 1024) != ARCHIVE_OK) {
    return errors::Fail(ArchiveError(a.get(), "open", path));
  }
  std::string data;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      return {};
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return errors::Fail(ArchiveError(a.get(), "read", path));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string_view name = raw_name != nullptr ? raw_name : "";
    if (archive_entry_filetype(entry) == AE_IFDIR || name.ends_with("/")) {
      continue;
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(kMaxBundleFileBytes)) {
      continue;
    }
    data.clear();
    char buf[16 * 1024];
    bool too_long = false;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        return errors::Fail(ArchiveError(a.get(), "read", path));
      }
      if (n == 0) {
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxBundleFileBytes) {
        too_long = true;
        break;
      }
    }
    if (too_long) {
      continue;  // the next header skips what is left of this entry
    }
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    Keep(out, std::string(name), data);
  }
}

errors::Status ReadFolder(const fs::path& dir, std::map<std::string, std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return errors::Fail(errors::PathError("open", dir.native(), ec.value()));
  }
  for (const fs::directory_entry& entry : it) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxBundleFileBytes) {
      continue;
    }
    auto text = config::ReadFile(entry.path());
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    Keep(out, entry.path().filename().native(), *text);
  }
  return {};
}

}  // namespace

errors::Result<std::map<std::string, std::string>> ReadBundle(const std::vector<fs::path>& paths) {
  std::map<std::string, std::string> out;
  for (const fs::path& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return errors::Fail(errors::PathError("stat", path.native(), errno));
    }
    errors::Status read;
    if (S_ISDIR(st.st_mode)) {
      read = ReadFolder(path, out);
    } else if (IsZip(path)) {
      read = ReadZip(path, out);
    } else if (auto text = config::ReadFile(path); text) {
      Keep(out, path.filename().native(), *text);
    } else {
      read = std::unexpected(std::move(text.error()));
    }
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return out;
}

}  // namespace quorvane::gaiax
