// Reading a whole file, opening a document to read, and making a folder with its parents: the file chores every
// package has. Every file read from the home or from a path a user names is opened here, and only a regular
// file is ever read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/files/unique_fd.h"

namespace quorvane::files {

// kMaxHomeFileBytes is the size limit of a whole-file read whose reader names none: far above any file the
// home holds (config.json, DID documents, sidecars and their history, state files, snapshots), low enough
// that a wrong file in the place of one cannot exhaust memory.
inline constexpr std::size_t kMaxHomeFileBytes = std::size_t{16} << 20;

// OpenRegularFile opens a file of the home or a document the user named for reading, and only when it is a
// regular file. It never waits: a named pipe without a writer or a device would block or never end, and
// neither is a file, so both are refused with "open /x: not a regular file" (as are folders, sockets and
// devices of every kind; a link counts as what it leads to). A failure to open is "open /x: <reason>" with
// the system's error, found by errors::IsNotExist and the like.
errors::Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path);

// OpenRegularFileWith is the same open with the caller's `flags` (O_CLOEXEC and O_NONBLOCK are always
// added) and the `mode` of a file that O_CREAT makes; `st` gets the facts of the file opened. For a file
// the home keeps open to write or lock, such as the set-up lock.
errors::Result<UniqueFd> OpenRegularFileWith(const std::filesystem::path& path, int flags, mode_t mode,
                                             struct stat& st);

// ReadFile gives the whole content of `path`, opened with OpenRegularFile, when it holds at most `max_bytes`;
// a larger one is "read /x: larger than 16 MiB" (the limit), at once when its size says so. Other failures
// name the step: "open /x: no such file or directory", "open /x: not a regular file".
errors::Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes = kMaxHomeFileBytes);

// WriteAll writes every byte of `data` to `fd`, which `path` names in the error ("write /x: no space left on
// device"); an interrupted write goes on.
errors::Status WriteAll(int fd, const std::filesystem::path& path, std::string_view data);

// MkdirAll makes `dir` and its missing parents with `mode` (less the umask). A part that exists is fine
// when it is a folder, whatever error mkdir gave for it ("/" answers EPERM or EROFS in some sandboxes);
// `dir` itself must end up a folder ("mkdir /x: not a directory").
errors::Status MkdirAll(const std::filesystem::path& dir, mode_t mode);

// SameFile tells whether two paths name one file: the same text once made absolute and cleaned, or, when
// both exist, the same file through links.
bool SameFile(std::string_view a, std::string_view b);

// Exists tells whether `path` leads to something (a link is followed); any error reads as no.
bool Exists(const std::filesystem::path& path);
// EntryExists tells whether the folder entry `path` names is there, a link leading nowhere too.
bool EntryExists(const std::filesystem::path& path);

}  // namespace quorvane::files
