/*
 * Makes one key pair per call and puts its two halves into the given folder as separate files. The
 * three writers take the same path: generate, save the private half, call `wrote`, save the public
 * half, call `wrote`, hand the pair back. The first step that fails ends the call with its KeyStep
 * and the underlying error. The calls to `wrote` therefore tell how far a writer came: none means
 * no save succeeded, one means the private file alone, two means both.
 */
#include "cmd/quorvane-keytool/key_pairs.h"

#include <utility>

#include "cmd/quorvane-keytool/profile_files.h"
#include "internal/pemio/keyfile.h"

namespace quorvane::keytool {
namespace {

// Pair appears only in the return type, so it can't be deduced and each caller has to name it.
template <class Pair>
KeyResult<Pair> Failed(KeyStep step, errors::Error error) {
  return std::unexpected(KeyFailure{step, std::move(error)});
}

// Calling an empty std::function throws std::bad_function_call, and the header's default argument
// is an empty one, hence the test.
void Told(const std::function<void()>& wrote) {
  if (wrote) {
    wrote();
  }
}

}  // namespace

KeyResult<keygen::Ed25519KeyPair> WriteSigningPair(const std::filesystem::path& folder,
                                                   const std::function<void()>& wrote) {
  using Pair = keygen::Ed25519KeyPair;
  auto pair = keygen::GenerateEd25519();
  if (!pair) {
    return Failed<Pair>(KeyStep::kGenerate, std::move(pair.error()));
  }
  if (auto s = pemio::SaveEd25519PrivateKey(pair->private_key, folder / kSigningKey.name); !s) {
    return Failed<Pair>(KeyStep::kSavePrivate, std::move(s.error()));
  }
  Told(wrote);
  // The public half is derived from the private key just saved, so the two files belong together.
  if (auto s = pemio::SaveEd25519PublicKey(pair->private_key.PublicKey(), folder / kSigningPublic.name); !s) {
    return Failed<Pair>(KeyStep::kSavePublic, std::move(s.error()));
  }
  Told(wrote);
  // Moves the pair out of the generator's result, so this has to stay after the last use of
  // `pair`.
  return std::move(*pair);
}

KeyResult<keygen::X25519KeyPair> WriteEncryptionPair(const std::filesystem::path& folder,
                                                     const std::function<void()>& wrote) {
  using Pair = keygen::X25519KeyPair;
  auto pair = keygen::GenerateX25519();
  if (!pair) {
    return Failed<Pair>(KeyStep::kGenerate, std::move(pair.error()));
  }
  if (auto s = pemio::SaveX25519PrivateKey(pair->private_key, folder / kEncryptionKey.name); !s) {
    return Failed<Pair>(KeyStep::kSavePrivate, std::move(s.error()));
  }
  Told(wrote);
  if (auto s = pemio::SaveX25519PublicKey(pair->private_key.PublicKey(), folder / kEncryptionPublic.name); !s) {
    return Failed<Pair>(KeyStep::kSavePublic, std::move(s.error()));
  }
  Told(wrote);
  return std::move(*pair);
}

KeyResult<keygen::MLDSA44KeyPair> WritePQPair(const std::filesystem::path& folder,
                                              const std::function<void()>& wrote) {
  using Pair = keygen::MLDSA44KeyPair;
  auto pair = keygen::GenerateMLDSA44();
  if (!pair) {
    return Failed<Pair>(KeyStep::kGenerate, std::move(pair.error()));
  }
  if (auto s = pemio::SavePQPrivateKey(pair->private_key, folder / kPQKey.name); !s) {
    return Failed<Pair>(KeyStep::kSavePrivate, std::move(s.error()));
  }
  Told(wrote);
  // Unlike the other two writers, this one takes the public key from the pair itself instead of
  // deriving it from the private key.
  if (auto s = pemio::SavePQPublicKey(pair->public_key, folder / kPQPublic.name); !s) {
    return Failed<Pair>(KeyStep::kSavePublic, std::move(s.error()));
  }
  Told(wrote);
  return std::move(*pair);
}

}  // namespace quorvane::keytool
