// ReadBundle: credential tokens gathered from files, folders and zip archives, within one budget.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "internal/crypto/openssl.h"
#include "internal/gaiax/wallet.h"
#include "platform/files/files.h"
#include "platform/handle/handle.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

namespace fs = std::filesystem;

using Archive = std::unique_ptr<archive, handle::Deleter<archive_read_free>>;

constexpr std::size_t kChunk = std::size_t{64} << 10;
// The first read of a file or entry is small: what is plainly no token (a page, a PDF) then costs little of
// the budget.
constexpr std::size_t kFirstRead = std::size_t{4} << 10;
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

bool IsTokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '=' || c == '.';
}

// TokenText follows one file's or entry's text while it can still be a compact token: the base64url
// alphabet with "=" and at most two dots, with white space and double quotes around it (a token written
// as a JSON string, a file's final newline). Only the token itself is kept.
class TokenText {
 public:
  // Add takes the next bytes; false as soon as the text cannot be a token.
  bool Add(std::string_view bytes) {
    for (char c : bytes) {
      const bool around = c == '"' || text::IsSpaceASCII(c);
      if (IsTokenByte(c) && place_ != Place::kAfter) {
        place_ = Place::kIn;
        if (c == '.' && ++dots_ > 2) {
          return false;
        }
      } else if (around) {
        place_ = place_ == Place::kBefore ? Place::kBefore : Place::kAfter;
      } else {
        return false;
      }
    }
    const auto first = std::ranges::find_if(bytes, IsTokenByte);
    const auto last = std::ranges::find_if(bytes.rbegin(), bytes.rend(), IsTokenByte).base();
    if (first < last) {
      token_.append(first, last);
    }
    return true;
  }

  // Token is the token when it has exactly two dots.
  std::optional<std::string> Token() && {
    if (dots_ != 2) {
      return std::nullopt;
    }
    return std::move(token_);
  }

 private:
  enum class Place { kBefore, kIn, kAfter };
  Place place_ = Place::kBefore;
  std::string token_;
  int dots_ = 0;
};

errors::Error ArchiveError(archive* a, std::string_view what, const fs::path& path) {
  const char* reason = archive_error_string(a);
  return errors::Newf("%s %s: %s", what, path, reason != nullptr ? reason : "unknown error");
}

bool IsZip(const fs::path& path) { return text::ToLowerASCII(path.extension().native()) == ".zip"; }

// BundleReader reads the paths of one ReadBundle and keeps the budget of them all.
class BundleReader {
 public:
  errors::Status Read(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return errors::Fail(errors::PathError("stat", path.native(), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      return ReadFolder(path);
    }
    if (IsZip(path)) {
      return ReadZip(path);
    }
    return ReadFile(path, path.filename().native(), kNoLimit);
  }

  std::map<std::string, std::string> Take() && { return std::move(tokens_); }

 private:
  // Count takes one more file or entry from the budget.
  errors::Status Count(const fs::path& where) {
    if (++entries_ > kMaxBundleEntries) {
      return errors::Failf("%s: more than %d files or zip entries in one import", where, kMaxBundleEntries);
    }
    return {};
  }

  // Drain reads one file or entry through `read` (bytes into the buffer, 0 at the end) while it can still
  // be a token and stays within `limit` bytes, and keeps it under `name` when it is one. What cannot be a
  // token, or is too long to be a credential, is left unread from there on.
  template <typename ReadFn>
  errors::Status Drain(ReadFn read, std::size_t limit, const fs::path& where, std::string name) {
    TokenText text;
    std::size_t size = 0;
    for (;;) {
      auto n = read(buf_.data(), size == 0 ? kFirstRead : buf_.size());
      if (!n) {
        return std::unexpected(std::move(n.error()));
      }
      if (*n == 0) {
        break;
      }
      bytes_ += *n;
      if (bytes_ > kMaxBundleBytes) {
        return errors::Failf("%s: more than %d MiB to read in one import", where, kMaxBundleBytes >> 20);
      }
      size += *n;
      if (size > limit || !text.Add(std::string_view(buf_.data(), *n))) {
        return {};
      }
    }
    if (auto token = std::move(text).Token()) {
      tokens_[std::move(name)] = std::move(*token);
    }
    return {};
  }

  // ReadFile reads a regular file (never a pipe or a device, which could block or never end).
  errors::Status ReadFile(const fs::path& path, std::string name, std::size_t limit) {
    if (auto counted = Count(path); !counted) {
      return counted;
    }
    auto fd = files::OpenRegularFile(path);
    if (!fd) {
      return std::unexpected(std::move(fd.error()));
    }
    auto read = [&](char* into, std::size_t room) -> errors::Result<std::size_t> {
      for (;;) {
        const ssize_t n = ::read(fd->get(), into, room);
        if (n >= 0) {
          return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
          return errors::Fail(errors::PathError("read", path.native(), errno));
        }
      }
    };
    return Drain(read, limit, path, std::move(name));
  }

  // ReadFolder reads the regular files of a folder (not its subfolders) of at most 1 MiB; links and
  // larger files are skipped.
  errors::Status ReadFolder(const fs::path& dir) {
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
      if (auto read = ReadFile(entry.path(), entry.path().filename().native(), kMaxBundleFileBytes); !read) {
        return read;
      }
    }
    return {};
  }

  // ReadZip reads the archive's file entries. An entry's declared size is only a claim: no more than the
  // limit and one chunk is ever read of it, and an entry that gives more is skipped like one that says so.
  errors::Status ReadZip(const fs::path& path) {
    auto fd = files::OpenRegularFile(path);
    if (!fd) {
      return std::unexpected(std::move(fd.error()));
    }
    Archive a(archive_read_new());
    if (!a || archive_read_support_format_zip(a.get()) != ARCHIVE_OK) {
      return errors::Failf("open %s: cannot read zip archives", path);
    }
    if (archive_read_open_fd(a.get(), fd->get(), kChunk) != ARCHIVE_OK) {
      return errors::Fail(ArchiveError(a.get(), "open", path));
    }
    auto read = [&](char* into, std::size_t room) -> errors::Result<std::size_t> {
      const la_ssize_t n = archive_read_data(a.get(), into, room);
      if (n < 0) {
        return errors::Fail(ArchiveError(a.get(), "read", path));
      }
      return static_cast<std::size_t>(n);
    };
    for (;;) {
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) {
        return {};
      }
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        return errors::Fail(ArchiveError(a.get(), "read", path));
      }
      if (auto counted = Count(path); !counted) {
        return counted;
      }
      const char* raw_name = archive_entry_pathname(entry);
      std::string_view name = raw_name != nullptr ? raw_name : "";
      if (archive_entry_filetype(entry) == AE_IFDIR || name.ends_with("/")) {
        continue;
      }
      if (archive_entry_size_is_set(entry) &&
          archive_entry_size(entry) > static_cast<la_int64_t>(kMaxBundleFileBytes)) {
        continue;
      }
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
      }
      // What Drain leaves unread of an entry, the next header skips.
      if (auto drained = Drain(read, kMaxBundleFileBytes, path, std::string(name)); !drained) {
        return drained;
      }
    }
  }

  std::map<std::string, std::string> tokens_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  std::vector<char> buf_ = std::vector<char>(kChunk);
};

}  // namespace

errors::Result<std::map<std::string, std::string>> ReadBundle(const std::vector<fs::path>& paths) {
  BundleReader reader;
  for (const fs::path& path : paths) {
    if (auto read = reader.Read(path); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return std::move(reader).Take();
}

}  // namespace quorvane::gaiax
