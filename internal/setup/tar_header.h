// The POSIX ustar header of one tar entry, written here rather than by libarchive's tar writers, which add a
// "/" to every folder's name; the key backups name their folders without one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::setup {

inline constexpr std::size_t kTarBlock = 512;
using TarBlock = std::array<char, kTarBlock>;

struct TarEntry {
  std::string_view name;  // "/"-separated; at most 255 bytes, split at a "/" into prefix and name past 100
  bool directory = false;
  unsigned mode = 0;  // permission bits
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

// TarHeader gives the header block of `entry`; a name that does not fit, or a size or time past what the
// octal fields hold, fails naming the entry.
errors::Result<TarBlock> TarHeader(const TarEntry& entry);

}  // namespace quorvane::setup
