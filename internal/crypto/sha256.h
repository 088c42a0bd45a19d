// SHA-256 of bytes and of files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

errors::Result<Sha256Digest> Sha256(std::span<const std::uint8_t> data);
errors::Result<Sha256Digest> Sha256(std::string_view data);

// HexLower writes bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(std::span<const std::uint8_t> bytes);

// HashFile gives the SHA-256 of the file's content as 64 lower-case hexadecimal digits. The file is read in
// 1 MiB pieces, so memory stays flat whatever its size. Failures: "failed to open file for hashing",
// "failed to hash file", each with the system's reason as cause.
errors::Result<std::string> HashFile(const std::filesystem::path& path);

}  // namespace quorvane::crypto
