// SHA-256 of bytes and of files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quorvane::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

errors::Result<Sha256Digest> Sha256(std::span<const std::uint8_t> data);
errors::Result<Sha256Digest> Sha256(std::string_view data);

// Sha256Stream hashes bytes that come in parts, as they come.
class Sha256Stream {
 public:
  // New gives a stream with nothing hashed yet. Failure: the library's "EVP_DigestInit_ex" error.
  static errors::Result<Sha256Stream> New();

  errors::Status Update(std::span<const std::uint8_t> data);
  // Finish gives the digest of everything fed since New; the stream is then spent.
  errors::Result<Sha256Digest> Finish();

 private:
  struct Free {
    void operator()(::evp_md_ctx_st* ctx) const;
  };
  explicit Sha256Stream(::evp_md_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<::evp_md_ctx_st, Free> ctx_;
};

// Sha256Parts is the digest of the parts one after the other, without joining them first.
errors::Result<Sha256Digest> Sha256Parts(std::initializer_list<std::span<const std::uint8_t>> parts);

// HexLower writes bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(std::span<const std::uint8_t> bytes);

// HashFile gives the SHA-256 of the file's content as 64 lower-case hexadecimal digits. The file is read in
// 64 KiB pieces, which stay in the processor's cache, so memory stays flat whatever its size; only a regular
// file is opened (files::OpenRegularFile), so a pipe or a device in its place fails at once. Failures:
// "failed to open file for hashing", "failed to hash file", each with the system's reason as cause.
errors::Result<std::string> HashFile(const std::filesystem::path& path);

// FileDigest is the hash of an open file's bytes from its current offset to the end, and how many there were.
struct FileDigest {
  std::string hex;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// HashOpenFile reads `fd` to its end as HashFile does; `name` only names the file in errors. A caller that
// also wants the file's facts takes them from the same descriptor, so they describe the bytes hashed.
// Failure: "failed to hash file" with the system's reason as cause.
errors::Result<FileDigest> HashOpenFile(int fd, const std::filesystem::path& name);

}  // namespace quorvane::crypto
