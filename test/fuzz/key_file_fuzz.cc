// Feeds the key-file readers anything: the bytes as a key file of each kind (the first PEM block, PKCS #8
// or SubjectPublicKeyInfo DER in it, RFC 8410 key objects) and as bare DER. A key that loads must save and
// load back to the same key, and a PEM block that decodes must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/pemio/der.h"
#include "internal/pemio/keyfile.h"
#include "internal/pemio/pem.h"
#include "platform/files/atomic_file.h"
#include "test/fuzz/require.h"
#include "test/fuzz/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pemio = quorvane::pemio;

const fs::path& Dir() {
  static const quorvane::fuzz::ScratchDir dir("key-fuzz");
  return dir.Path();
}

// RoundTrip saves a loaded key and loads it again.
template <class Key, class Save, class Load>
void RoundTrip(const Key& key, Save save, Load load) {
  const fs::path again = Dir() / "again.pem";
  FUZZ_REQUIRE(save(key, again));
  auto back = load(again);
  FUZZ_REQUIRE(back && *back == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path file = Dir() / "key.pem";
  FUZZ_REQUIRE(quorvane::files::WriteFileAtomic(file, text, 0600));

  if (auto k = pemio::LoadEd25519PrivateKey(file)) {
    RoundTrip(*k, pemio::SaveEd25519PrivateKey, pemio::LoadEd25519PrivateKey);
  }
  if (auto k = pemio::LoadEd25519PublicKey(file)) {
    RoundTrip(*k, pemio::SaveEd25519PublicKey, pemio::LoadEd25519PublicKey);
  }
  if (auto k = pemio::LoadX25519PrivateKey(file)) {
    RoundTrip(*k, pemio::SaveX25519PrivateKey, pemio::LoadX25519PrivateKey);
  }
  if (auto k = pemio::LoadX25519PublicKey(file)) {
    RoundTrip(*k, pemio::SaveX25519PublicKey, pemio::LoadX25519PublicKey);
  }
  (void)pemio::LoadPQPublicKey(file);

  if (auto decoded = pemio::DecodeBlock(text)) {
    const std::string_view rest = decoded->rest;  // what follows the block: the end of the text, or nothing
    FUZZ_REQUIRE(rest.empty() || (rest.data() > text.data() && rest.data() + rest.size() == text.data() + size));
    if (auto encoded = pemio::EncodeBlock(decoded->block)) {
      auto again = pemio::DecodeBlock(*encoded);
      FUZZ_REQUIRE(again && again->block.type == decoded->block.type && again->block.bytes == decoded->block.bytes &&
                   again->block.headers == decoded->block.headers);
    }
  }
  const std::span<const std::uint8_t> der(data, size);
  if (auto key = pemio::ParsePKCS8PrivateKey(der)) {
    (void)pemio::KeyTypeName(key->get(), true);
    FUZZ_REQUIRE(pemio::MarshalPKCS8PrivateKey(key->get()));
  }
  if (auto key = pemio::ParsePKIXPublicKey(der)) {
    (void)pemio::KeyTypeName(key->get(), false);
    FUZZ_REQUIRE(pemio::MarshalPKIXPublicKey(key->get()));
  }
  return 0;
}
