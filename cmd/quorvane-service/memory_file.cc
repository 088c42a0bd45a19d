/*
 * Creates an anonymous memory file, fills it with the caller's bytes and pairs its descriptor with
 * the /proc path that leads to it. A step that fails returns an error at once, and the UniqueFd
 * closes the half-made file.
 */
#include "cmd/quorvane-service/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "internal/config/files.h"
#include "platform/text/format.h"

namespace quorvane::service {

errors::Result<MemoryFile> MemoryFile::Create(std::string_view label, std::span<const std::uint8_t> bytes) {
  // The system call wants a terminated string, which a string_view does not promise.
  const std::string name(label);
  // MFD_CLOEXEC keeps a program this process executes from inheriting the descriptor.
  config::UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC));
  if (!fd) {
    return errors::Fail(errors::PathError("memfd_create", name, errno));
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = config::WriteAll(fd.get(), name, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  std::string path = text::Sprintf("/proc/self/fd/%d", fd.get());
  // Without /proc the verifier could not open it: the caller then keeps its copies in a folder.
  if (::access(path.c_str(), R_OK) != 0) {
    return errors::Fail(errors::PathError("access", path, errno));
  }
  return MemoryFile(std::move(fd), std::move(path));
}

errors::Result<MemoryFile> MemoryFile::Create(std::string_view label, std::string_view bytes) {
  return Create(label, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorvane::service
