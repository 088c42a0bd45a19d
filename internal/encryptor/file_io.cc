/*
 * Reads input files through descriptors and looks after the paths that outputs go to. StateOf and
 * CheckUnchanged work as a pair around a streamed read: the state taken before it is compared with
 * the state and byte count after it. SweepLeftovers and NotTheInput belong before any writing,
 * while OutputFolderFault explains a failure afterwards.
 */
#include "internal/encryptor/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/console/safe_text.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::encryptor {

errors::Result<files::UniqueFd> OpenForReading(std::string_view path) {
  return files::OpenRegularFile(std::filesystem::path(path));
}

// Since read may return less than was asked for, this loops until the buffer is full or the file
// ends. A count below buf.size() therefore means end of file, which ReadSmallFile relies on.
errors::Result<std::size_t> ReadFull(int fd, std::span<std::uint8_t> buf, std::string_view path) {
  std::size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  return have;
}

errors::Result<std::string> ReadSmallFile(std::string_view path) {
  auto fd = OpenForReading(path);
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  std::string out;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    auto n = ReadFull(fd->get(), buf, path);
    if (!n) {
      return std::unexpected(std::move(n.error()));
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
    // Checked after each block, so the string goes past the limit by at most one block of 65536
    // bytes.
    if (out.size() > kMaxSmallFile) {
      return errors::Failf("read %s: larger than %d bytes", path, kMaxSmallFile);
    }
    // A file of exactly 65536 bytes fills the first block and takes a second read of 0 bytes to
    // end.
    if (*n < sizeof buf) {
      return out;
    }
  }
}

errors::Result<DocumentState> StateOf(int fd, std::string_view path) {
  struct stat st {};
  // Asks the descriptor, not the path, so a file swapped in under the same name is not mistaken
  // for the one being read.
  if (::fstat(fd, &st) != 0) {
    return errors::FailWrap(errors::PathError("stat", path, errno), "failed to read file");
  }
  return DocumentState{.size = static_cast<std::uint64_t>(st.st_size), .modified = st.st_mtim};
}

errors::Status CheckUnchanged(const DocumentState& before, int fd, std::string_view path, std::uint64_t read) {
  auto after = StateOf(fd, path);
  if (!after) {
    return std::unexpected(std::move(after.error()));
  }
  // The times catch a rewrite of equal length; the byte count catches a read that got 90 bytes of
  // a file whose size was 100 both times.
  if (after->size != before.size || after->modified.tv_sec != before.modified.tv_sec ||
      after->modified.tv_nsec != before.modified.tv_nsec || read != after->size) {
    return errors::Failf("%s changed while it was being encrypted; encrypt it again once it is complete", path);
  }
  return {};
}

errors::Status NotTheInput(std::string_view output, std::string_view input, std::string_view role) {
  if (files::SameFile(output, input)) {
    return errors::Failf("%s is the %s", output, role);
  }
  return {};
}

void SweepLeftovers(std::ostream& out, std::initializer_list<std::string_view> paths) {
  std::vector<std::filesystem::path> folders;
  for (std::string_view path : paths) {
    const std::filesystem::path p(path);
    // Outputs in the same folder share one recovery pass, which runs before temporary files there
    // are removed; the removal is done for each path.
    if (std::ranges::find(folders, p.parent_path()) == folders.end()) {
      folders.push_back(p.parent_path());
      for (const files::RecoveredPair& pair : files::RecoverInterruptedPairs(p.parent_path())) {
        out << console::Sprintf(pair.kept_new ? "  Kept %s and %s, which an interrupted run had put in place\n"
                                              : "  Put back %s and %s as they were before an interrupted run\n",
                                pair.first, pair.second);
      }
    }
    for (const std::string& name : files::RemoveStaleTempFiles(p.parent_path(), p.filename().native())) {
      out << console::Sprintf("  Removed %s, left by an interrupted run\n", name);
    }
  }
}

errors::Error OutputFolderFault(std::string_view folder, errors::Error cause) {
  // An empty folder, as for a plain a.enc, is checked as the current directory.
  const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Other stat failures, such as denied permission, do not prove the folder missing, so they
    // fall through and keep the original cause.
    if (errno == ENOENT || errno == ENOTDIR) {
      return errors::Newf("output folder %s does not exist", folder);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return errors::Newf("output folder %s is not a folder", folder);
  }
  return errors::Wrapf(std::move(cause), "output folder %s", folder);
}

}  // namespace quorvane::encryptor
