/*
 * Makes the random session token, stores it for local clients, compares it and deletes its file
 * again. The stored text is the bare token, so cleanup can compare the file's content directly
 * through TokenEquals and leave a different token in place.
 */
#include "internal/servicefiles/session_token.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "internal/crypto/random.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

namespace quorvane::servicefiles {

errors::Result<std::string> NewSessionToken() {
  std::array<std::uint8_t, 32> raw{};
  if (auto filled = crypto::RandomBytes(raw); !filled) {
    return std::unexpected(filled.error());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (std::uint8_t b : raw) {
    // High half first: the byte 0xa7 gives "a", then "7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

errors::Status SaveSessionToken(const std::filesystem::path& home, std::string_view token) {
  return files::WriteFileAtomic(home / kSessionTokenFile, token, 0600);
}

void CleanupSessionToken(const std::filesystem::path& home, std::string_view token) {
  const std::filesystem::path file = home / kSessionTokenFile;
  // A token file is 64 bytes; anything longer is not this service's.
  auto held = files::ReadFile(file, token.size() + 1);
  // A longer or shorter content already fails on its length, so only an exact match leads to the
  // deletion.
  if (held && TokenEquals(*held, token)) {
    ::unlink(file.c_str());
  }
}

bool TokenEquals(std::string_view given, std::string_view token) {
  if (given.empty() || token.empty() || given.size() != token.size()) {
    return false;  // the length is no secret: every token has 64 characters
  }
  // Unlike memcmp, this does not stop at the first difference, so the time taken tells nothing
  // about how many leading characters were right.
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace quorvane::servicefiles
