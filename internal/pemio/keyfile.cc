#include "internal/pemio/keyfile.h"

#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "internal/pemio/der.h"
#include "internal/pemio/pem.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

namespace quorvane::pemio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrivateKeyType = "PRIVATE KEY";
constexpr std::string_view kPublicKeyType = "PUBLIC KEY";
// Key files are a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxKeyFileSize = std::size_t{1} << 20;

errors::Result<std::string> ReadKeyFile(const fs::path& path) { return files::ReadFile(path, kMaxKeyFileSize); }

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

errors::Status WritePem(const fs::path& path, std::string_view type, std::vector<std::uint8_t> der, mode_t mode) {
  Block block{.type = std::string(type), .headers = {}, .bytes = std::move(der)};
  auto text = EncodeBlock(block);
  OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
  if (!text) {
    return errors::FailWrap(std::move(text.error()), "failed to write PEM file");
  }
  auto written = files::WriteFileAtomic(path, *text, mode);
  OPENSSL_cleanse(text->data(), text->size());
  if (!written) {
    return errors::FailWrap(std::move(written.error()), "failed to write PEM file");
  }
  return {};
}

// ReadPemBlock gives the bytes of the file's first PEM block, which must be of `type`.
errors::Result<std::vector<std::uint8_t>> ReadPemBlock(const fs::path& path, std::string_view type) {
  auto text = ReadKeyFile(path);
  if (!text) {
    return errors::FailWrap(std::move(text.error()), "failed to read PEM file");
  }
  auto decoded = DecodeBlock(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!decoded) {
    return errors::Failf("no PEM block found in %s", path);
  }
  if (decoded->block.type != type) {
    return errors::Failf("expected %s block, got %q in %s", type, decoded->block.type, path);
  }
  return std::move(decoded->block.bytes);
}

errors::Result<crypto::PKey> LoadPrivatePKey(const fs::path& path) {
  auto der = ReadPemBlock(path, kPrivateKeyType);
  if (!der) {
    return std::unexpected(std::move(der.error()));
  }
  auto key = ParsePKCS8PrivateKey(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "failed to parse PKCS8 private key");
  }
  return key;
}

errors::Result<crypto::PKey> LoadPublicPKey(const fs::path& path) {
  auto der = ReadPemBlock(path, kPublicKeyType);
  if (!der) {
    return std::unexpected(std::move(der.error()));
  }
  auto key = ParsePKIXPublicKey(*der);
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "failed to parse PKIX public key");
  }
  return key;
}

// SavePrivate and SavePublic marshal a key object into its container and write it as PEM.
template <class Key>
errors::Status SavePrivate(const Key& key, const fs::path& path, std::string_view what) {
  auto fail = [&](errors::Error cause) {
    return errors::FailWrap(std::move(cause), text::Sprintf("failed to marshal %s private key", what));
  };
  auto pkey = key.ToPKey();
  if (!pkey) {
    return fail(std::move(pkey.error()));
  }
  auto der = MarshalPKCS8PrivateKey(pkey->get());
  if (!der) {
    return fail(std::move(der.error()));
  }
  return WritePem(path, kPrivateKeyType, *std::move(der), kPrivateKeyMode);
}

template <class Key>
errors::Status SavePublic(const Key& key, const fs::path& path, std::string_view what) {
  auto fail = [&](errors::Error cause) {
    return errors::FailWrap(std::move(cause), text::Sprintf("failed to marshal %s public key", what));
  };
  auto pkey = key.ToPKey();
  if (!pkey) {
    return fail(std::move(pkey.error()));
  }
  auto der = MarshalPKIXPublicKey(pkey->get());
  if (!der) {
    return fail(std::move(der.error()));
  }
  return WritePem(path, kPublicKeyType, *std::move(der), kPublicKeyMode);
}

// LoadAs turns the key object of a file into Key, or says what the file holds instead.
template <class Key>
errors::Result<Key> LoadAs(errors::Result<crypto::PKey> pkey, int want, const fs::path& path, std::string_view what,
                           bool is_private) {
  if (!pkey) {
    return std::unexpected(std::move(pkey.error()));
  }
  if (EVP_PKEY_get_base_id(pkey->get()) != want) {
    return errors::Failf("key in %s is not %s (got %s)", path, what, KeyTypeName(pkey->get(), is_private));
  }
  return Key::FromPKey(pkey->get());
}

errors::Status WriteRaw(std::span<const std::uint8_t> key, const fs::path& path, mode_t mode, std::string_view what) {
  const std::string_view data(reinterpret_cast<const char*>(key.data()), key.size());
  if (auto s = files::WriteFileAtomic(path, data, mode); !s) {
    return errors::FailWrap(std::move(s.error()), text::Sprintf("failed to write %s", what));
  }
  return {};
}

errors::Result<std::vector<std::uint8_t>> ReadRaw(const fs::path& path, std::string_view what) {
  auto data = ReadKeyFile(path);
  if (!data) {
    return errors::FailWrap(std::move(data.error()), text::Sprintf("failed to read %s", what));
  }
  auto bytes = AsBytes(*data);
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  OPENSSL_cleanse(data->data(), data->size());
  return out;
}

}  // namespace

errors::Status SaveEd25519PrivateKey(const crypto::Ed25519PrivateKey& key, const fs::path& path) {
  return SavePrivate(key, path, "Ed25519");
}

errors::Result<crypto::Ed25519PrivateKey> LoadEd25519PrivateKey(const fs::path& path) {
  return LoadAs<crypto::Ed25519PrivateKey>(LoadPrivatePKey(path), EVP_PKEY_ED25519, path, "Ed25519", true);
}

errors::Status SaveEd25519PublicKey(const crypto::Ed25519PublicKey& key, const fs::path& path) {
  return SavePublic(key, path, "Ed25519");
}

errors::Result<crypto::Ed25519PublicKey> LoadEd25519PublicKey(const fs::path& path) {
  return LoadAs<crypto::Ed25519PublicKey>(LoadPublicPKey(path), EVP_PKEY_ED25519, path, "Ed25519", false);
}

errors::Status SaveX25519PrivateKey(const crypto::X25519PrivateKey& key, const fs::path& path) {
  return SavePrivate(key, path, "X25519");
}

errors::Result<crypto::X25519PrivateKey> LoadX25519PrivateKey(const fs::path& path) {
  return LoadAs<crypto::X25519PrivateKey>(LoadPrivatePKey(path), EVP_PKEY_X25519, path, "X25519", true);
}

errors::Status SaveX25519PublicKey(const crypto::X25519PublicKey& key, const fs::path& path) {
  return SavePublic(key, path, "X25519");
}

errors::Result<crypto::X25519PublicKey> LoadX25519PublicKey(const fs::path& path) {
  return LoadAs<crypto::X25519PublicKey>(LoadPublicPKey(path), EVP_PKEY_X25519, path, "X25519", false);
}

errors::Status SavePQPrivateKey(std::span<const std::uint8_t> key, const fs::path& path) {
  return WriteRaw(key, path, kPrivateKeyMode, "PQ private key");
}

errors::Result<std::vector<std::uint8_t>> LoadPQPrivateKey(const fs::path& path) {
  return ReadRaw(path, "PQ private key");
}

errors::Status SavePQPublicKey(std::span<const std::uint8_t> key, const fs::path& path) {
  return WriteRaw(key, path, kPublicKeyMode, "PQ public key");
}

errors::Result<std::vector<std::uint8_t>> LoadPQPublicKey(const fs::path& path) {
  return ReadRaw(path, "PQ public key");
}

}  // namespace quorvane::pemio
