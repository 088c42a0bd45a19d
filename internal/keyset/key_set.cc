/*
 * Makes key pairs and saves each as two files, the private key before the public one, through a
 * sink the caller supplies. Each save runs through Save, which asks the sink for a path, writes
 * there, then calls the sink's hook if it has one. The first failure ends the run and travels up
 * with the step it belongs to. Files written before it stay on disk, since nothing here removes
 * them. A sink must have path_of set, while wrote may be empty.
 */
#include "internal/keyset/key_set.h"

#include <utility>

#include "internal/pemio/keyfile.h"

namespace quorvane::keyset {
namespace {

namespace fs = std::filesystem;

// Pair occurs only in the return type and cannot be deduced, so callers spell it out.
template <class Pair>
KeyResult<Pair> Failed(KeyStep step, errors::Error error) {
  return std::unexpected(KeyFailure{step, std::move(error)});
}

// Save writes one file through the sink: where it goes, the write, then what follows it.
template <class Write>
std::expected<void, KeyFailure> Save(const KeyFileSink& sink, const config::KeyFile& file, KeyStep step,
                                     const Write& write) {
  // Path, write and hook errors all carry the caller's `step`, so kSavePrivate alone does not tell
  // whether the file was written.
  auto path = sink.path_of(file);
  if (!path) {
    return std::unexpected(KeyFailure{step, std::move(path.error())});
  }
  if (auto saved = write(*path); !saved) {
    return std::unexpected(KeyFailure{step, std::move(saved.error())});
  }
  // Calling an empty std::function throws, hence the test. A hook that fails leaves the file in
  // place at *path.
  if (sink.wrote) {
    if (auto told = sink.wrote(file, *path); !told) {
      return std::unexpected(KeyFailure{step, std::move(told.error())});
    }
  }
  return {};
}

}  // namespace

KeyFileSink InFolder(fs::path folder, std::function<void()> wrote) {
  KeyFileSink sink{.path_of = [folder = std::move(folder)](const config::KeyFile& file) -> errors::Result<fs::path> {
    return folder / file.name;
  }};
  // The lambda would make sink.wrote non-empty even around an empty `wrote`, and Save would then
  // call it and throw; so an empty one leaves the hook unset.
  if (wrote) {
    sink.wrote = [wrote = std::move(wrote)](const config::KeyFile&, const fs::path&) -> errors::Status {
      wrote();
      return {};
    };
  }
  return sink;
}

KeyResult<keygen::Ed25519KeyPair> WriteSigningPair(const KeyFileSink& sink) {
  using Pair = keygen::Ed25519KeyPair;
  auto pair = keygen::GenerateEd25519();
  if (!pair) {
    return Failed<Pair>(KeyStep::kGenerate, std::move(pair.error()));
  }
  // The lambda holds `pair` by reference, which works because Save calls it before returning,
  // ahead of the move at the end.
  if (auto s = Save(sink, config::kSigningKey, KeyStep::kSavePrivate,
                    [&](const fs::path& p) { return pemio::SaveEd25519PrivateKey(pair->private_key, p); });
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = Save(sink, config::kSigningPublic, KeyStep::kSavePublic,
                    [&](const fs::path& p) { return pemio::SaveEd25519PublicKey(pair->private_key.PublicKey(), p); });
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::move(*pair);
}

KeyResult<keygen::X25519KeyPair> WriteEncryptionPair(const KeyFileSink& sink) {
  using Pair = keygen::X25519KeyPair;
  auto pair = keygen::GenerateX25519();
  if (!pair) {
    return Failed<Pair>(KeyStep::kGenerate, std::move(pair.error()));
  }
  if (auto s = Save(sink, config::kEncryptionKey, KeyStep::kSavePrivate,
                    [&](const fs::path& p) { return pemio::SaveX25519PrivateKey(pair->private_key, p); });
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = Save(sink, config::kEncryptionPublic, KeyStep::kSavePublic,
                    [&](const fs::path& p) { return pemio::SaveX25519PublicKey(pair->private_key.PublicKey(), p); });
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::move(*pair);
}

KeyResult<keygen::MLDSA44KeyPair> WritePQPair(const KeyFileSink& sink) {
  using Pair = keygen::MLDSA44KeyPair;
  auto pair = keygen::GenerateMLDSA44();
  if (!pair) {
    return Failed<Pair>(KeyStep::kGenerate, std::move(pair.error()));
  }
  if (auto s = Save(sink, config::kPQKey, KeyStep::kSavePrivate,
                    [&](const fs::path& p) { return pemio::SavePQPrivateKey(pair->private_key, p); });
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The ML-DSA pair carries its public key as a field; the other two derive theirs from the
  // private key.
  if (auto s = Save(sink, config::kPQPublic, KeyStep::kSavePublic,
                    [&](const fs::path& p) { return pemio::SavePQPublicKey(pair->public_key, p); });
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::move(*pair);
}

KeyResult<KeySet> WriteKeySet(const KeyFileSink& sink) {
  auto signing = WriteSigningPair(sink);
  if (!signing) {
    return std::unexpected(std::move(signing.error()));
  }
  // A failure here leaves both signing files saved and the ML-DSA pair not yet generated.
  auto encryption = WriteEncryptionPair(sink);
  if (!encryption) {
    return std::unexpected(std::move(encryption.error()));
  }
  auto pq = WritePQPair(sink);
  if (!pq) {
    return std::unexpected(std::move(pq.error()));
  }
  return KeySet{*std::move(signing), *std::move(encryption), *std::move(pq)};
}

}  // namespace quorvane::keyset
