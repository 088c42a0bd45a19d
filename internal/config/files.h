// Reading a whole file and making a folder with its parents: the two file chores every package has.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::config {

// ReadFile gives the whole content of `path`, read through a large buffer; the error names the step
// ("open /x: no such file or directory", "read /x: is a directory").
errors::Result<std::string> ReadFile(const std::filesystem::path& path);

// MkdirAll makes `dir` and its missing parents with `mode` (less the umask). A part that exists is fine
// when it is a folder, whatever error mkdir gave for it ("/" answers EPERM or EROFS in some sandboxes);
// `dir` itself must end up a folder ("mkdir /x: not a directory").
errors::Status MkdirAll(const std::filesystem::path& dir, mode_t mode);

// SameFile tells whether two paths name one file: the same text once made absolute and cleaned, or, when
// both exist, the same file through links.
bool SameFile(std::string_view a, std::string_view b);

}  // namespace quorvane::config
