// Reading a whole file, opening a document to read, and making a folder with its parents: the file chores every
// package has.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/config/unique_fd.h"
#include "internal/errors/errors.h"

namespace quorvane::config {

// ReadFile gives the whole content of `path`, read through a large buffer; the error names the step
// ("open /x: no such file or directory", "read /x: is a directory").
errors::Result<std::string> ReadFile(const std::filesystem::path& path);

// OpenRegularFile opens a document the user named for reading, and only when it is a regular file. It never
// waits: a named pipe without a writer or a device would block or never end, and neither is a document, so
// both are refused with "open /x: not a regular file" (as are folders, sockets and devices of every kind).
// A failure to open is "open /x: <reason>" with the system's error, found by errors::IsNotExist and the like.
errors::Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path);

// ReadRegularFile is ReadFile of a file that must be a regular one (OpenRegularFile): a pipe or a device
// where a document should be is refused at once instead of read forever.
errors::Result<std::string> ReadRegularFile(const std::filesystem::path& path);

// MkdirAll makes `dir` and its missing parents with `mode` (less the umask). A part that exists is fine
// when it is a folder, whatever error mkdir gave for it ("/" answers EPERM or EROFS in some sandboxes);
// `dir` itself must end up a folder ("mkdir /x: not a directory").
errors::Status MkdirAll(const std::filesystem::path& dir, mode_t mode);

// SameFile tells whether two paths name one file: the same text once made absolute and cleaned, or, when
// both exist, the same file through links.
bool SameFile(std::string_view a, std::string_view b);

}  // namespace quorvane::config
