#include "internal/servicefiles/request_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"

namespace quorvane::servicefiles {

namespace fs = std::filesystem;

fs::path SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = tmp == nullptr ? fs::path() : fs::path(tmp);
  return dir.is_absolute() ? dir : fs::path("/tmp");
}

namespace {

// A name given to the folder's writers must stay a single entry of it.
errors::Status CheckEntryName(const fs::path& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return errors::Fail(errors::PathError("open", (dir / std::string(name)).native(), EINVAL));
  }
  return {};
}

}  // namespace

errors::Result<RequestDir> RequestDir::Create(std::string_view prefix) {
  std::string pattern = (SystemTempDir() / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errors::Fail(errors::PathError("mkdtemp", pattern, errno));
  }
  return RequestDir(fs::path(std::move(pattern)));
}

RequestDir::RequestDir(RequestDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

RequestDir& RequestDir::operator=(RequestDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

RequestDir::~RequestDir() { Remove(); }

void RequestDir::Remove() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);  // links inside are removed themselves, never followed
    path_.clear();
  }
}

errors::Result<fs::path> RequestDir::CreateFile(std::string_view name, std::span<const std::uint8_t> bytes,
                                                mode_t mode) const {
  if (auto ok = CheckEntryName(path_, name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  fs::path path = path_ / std::string(name);
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    return errors::Fail(errors::PathError("open", path.native(), errno));
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = files::WriteAll(fd.get(), path, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (fd.Close() != 0 && errno != EINTR) {
    return errors::Fail(errors::PathError("close", path.native(), errno));
  }
  return path;
}

errors::Result<fs::path> RequestDir::ReplaceFile(std::string_view name, std::string_view bytes) const {
  if (auto ok = CheckEntryName(path_, name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  fs::path path = path_ / std::string(name);
  auto writer = files::AtomicFileWriter::Create(path, 0644, files::AtomicFileWriter::Durability::kVolatile);
  if (!writer) {
    return std::unexpected(std::move(writer.error()));
  }
  if (auto written = writer->Write(bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto committed = writer->Commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return path;
}

}  // namespace quorvane::servicefiles
