/*
 * Computes SHA-256 over memory, over a list of parts and over files, all through the OpenSSL
 * digest context that a Sha256Stream owns. The one-shot calls hand their input to Sha256Parts,
 * which makes a stream, feeds it the parts in order and finishes it; HashOpenFile does the same
 * with what read returns. Errors travel up as results, and the file functions add their own
 * context to them.
 */
#include "internal/crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/crypto/openssl.h"
#include "platform/files/files.h"

namespace quorvane::crypto {
namespace {

// A buffer that stays in the processor's cache: the kernel's copy into a larger one goes to main memory and
// costs more than the system calls a larger one saves (three times the kernel time at 1 MiB).
constexpr std::size_t kReadBufferSize = std::size_t{64} << 10;

}  // namespace

void Sha256Stream::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

errors::Result<Sha256Stream> Sha256Stream::New() {
  // The stream owns the context before anything is checked, so a failed init frees it on return.
  Sha256Stream stream(EVP_MD_CTX_new());
  if (!stream.ctx_ || EVP_DigestInit_ex(stream.ctx_.get(), EVP_sha256(), nullptr) != 1) {
    return errors::Fail(OpenSslError("EVP_DigestInit_ex"));
  }
  return stream;
}

errors::Status Sha256Stream::Update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    return errors::Fail(OpenSslError("EVP_DigestUpdate"));
  }
  return {};
}

errors::Result<Sha256Digest> Sha256Stream::Finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1 || len != digest.size()) {
    return errors::Fail(OpenSslError("EVP_DigestFinal_ex"));
  }
  return digest;
}

errors::Result<Sha256Digest> Sha256(std::span<const std::uint8_t> data) { return Sha256Parts({data}); }

errors::Result<Sha256Digest> Sha256(std::string_view data) {
  return Sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

errors::Result<Sha256Digest> Sha256Parts(std::initializer_list<std::span<const std::uint8_t>> parts) {
  auto stream = Sha256Stream::New();
  if (!stream) {
    return std::unexpected(std::move(stream.error()));
  }
  for (const auto part : parts) {
    if (auto s = stream->Update(part); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return stream->Finish();
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high four bits go first: 0xBA gives 'b' (11), then 'a' (10).
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

errors::Result<std::string> HashFile(const std::filesystem::path& path) {
  auto fd = files::OpenRegularFile(path);
  if (!fd) {
    return errors::FailWrap(std::move(fd.error()), "failed to open file for hashing");
  }
  auto digest = HashOpenFile(fd->get(), path);
  if (!digest) {
    // Passed on unwrapped, because HashOpenFile has already put "failed to hash file" in front.
    return std::unexpected(std::move(digest.error()));
  }
  return std::move(digest->hex);
}

errors::Result<FileDigest> HashOpenFile(int fd, const std::filesystem::path& name) {
  // Only a hint to the kernel's read-ahead; its failure changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto stream = Sha256Stream::New();
  if (!stream) {
    return errors::FailWrap(std::move(stream.error()), "failed to hash file");
  }
  // The buffer is left uninitialised, since only the bytes that read has filled are hashed.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kReadBufferSize);
    // A signal that arrives before any data is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errors::FailWrap(errors::PathError("read", name.native(), errno), "failed to hash file");
    }
    if (n == 0) {
      break;
    }
    // A read may return less than the buffer holds, so only the first n bytes count; the rest may
    // be left over from an earlier round.
    if (auto s = stream->Update(std::span(buf.get(), static_cast<std::size_t>(n))); !s) {
      return errors::FailWrap(std::move(s.error()), "failed to hash file");
    }
    // Counts bytes read, not the file's length: a 10-byte file whose descriptor stands at offset 3
    // gives 7.
    size += static_cast<std::uint64_t>(n);
  }
  auto digest = stream->Finish();
  if (!digest) {
    return errors::FailWrap(std::move(digest.error()), "failed to hash file");
  }
  return FileDigest{HexLower(*digest), size};
}

}  // namespace quorvane::crypto
