#include "internal/crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/config/files.h"
#include "internal/crypto/openssl.h"

namespace quorvane::crypto {
namespace {

// Few system calls per gigabyte, and memory that does not grow with the file.
constexpr std::size_t kReadBufferSize = std::size_t{1} << 20;

// Finish turns `ctx` into its SHA-256 digest.
errors::Result<Sha256Digest> Finish(EVP_MD_CTX* ctx) {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != digest.size()) {
    return errors::Fail(OpenSslError("EVP_DigestFinal_ex"));
  }
  return digest;
}

errors::Result<MdCtx> NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return errors::Fail(OpenSslError("EVP_DigestInit_ex"));
  }
  return ctx;
}

}  // namespace

errors::Result<Sha256Digest> Sha256(std::span<const std::uint8_t> data) {
  auto ctx = NewSha256();
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  if (EVP_DigestUpdate(ctx->get(), data.data(), data.size()) != 1) {
    return errors::Fail(OpenSslError("EVP_DigestUpdate"));
  }
  return Finish(ctx->get());
}

errors::Result<Sha256Digest> Sha256(std::string_view data) {
  return Sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

errors::Result<Sha256Digest> Sha256Parts(std::initializer_list<std::span<const std::uint8_t>> parts) {
  auto ctx = NewSha256();
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  for (const auto part : parts) {
    if (EVP_DigestUpdate(ctx->get(), part.data(), part.size()) != 1) {
      return errors::Fail(OpenSslError("EVP_DigestUpdate"));
    }
  }
  return Finish(ctx->get());
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

errors::Result<std::string> HashFile(const std::filesystem::path& path) {
  auto fd = config::OpenRegularFile(path);
  if (!fd) {
    return errors::FailWrap(std::move(fd.error()), "failed to open file for hashing");
  }
  auto digest = HashOpenFile(fd->get(), path);
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  return std::move(digest->hex);
}

errors::Result<FileDigest> HashOpenFile(int fd, const std::filesystem::path& name) {
  // Only a hint to the kernel's read-ahead; its failure changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto ctx = NewSha256();
  if (!ctx) {
    return errors::FailWrap(std::move(ctx.error()), "failed to hash file");
  }
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kReadBufferSize);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errors::FailWrap(errors::PathError("read", name.native(), errno), "failed to hash file");
    }
    if (n == 0) {
      break;
    }
    if (EVP_DigestUpdate(ctx->get(), buf.get(), static_cast<std::size_t>(n)) != 1) {
      return errors::FailWrap(OpenSslError("EVP_DigestUpdate"), "failed to hash file");
    }
    size += static_cast<std::uint64_t>(n);
  }
  auto digest = Finish(ctx->get());
  if (!digest) {
    return errors::FailWrap(std::move(digest.error()), "failed to hash file");
  }
  return FileDigest{HexLower(*digest), size};
}

}  // namespace quorvane::crypto
