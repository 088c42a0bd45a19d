// A profile's key set made anew: its three key pairs (Ed25519 signing, X25519 encryption, ML-DSA-44)
// generated and saved as the six files of a key folder, under the names and modes config::kKeyFiles gives.
// Every writer of new keys (an installation, a rotation, a shared profile, a loose key set) makes them here.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "internal/config/key_folder.h"
#include "platform/errors/errors.h"
#include "internal/keygen/keygen.h"

namespace quorvane::keyset {

// Which step of making a pair failed: the commands word some of them apart.
enum class KeyStep { kGenerate, kSavePrivate, kSavePublic };
struct KeyFailure {
  KeyStep step;
  errors::Error error;
};
template <class Pair>
using KeyResult = std::expected<Pair, KeyFailure>;

// KeyFileSink says where each file of the set is saved and what follows each save: a key folder itself, or
// a staging folder whose files replace the folder's later.
struct KeyFileSink {
  // PathOf gives the path `file` is saved at.
  std::function<errors::Result<std::filesystem::path>(const config::KeyFile& file)> path_of;
  // Wrote, when given, is told after `file` was saved at `path`; a failure stops the set there.
  std::function<errors::Status(const config::KeyFile& file, const std::filesystem::path& path)> wrote;
};

// InFolder saves every file straight into `folder` under its name; `wrote`, when given, is told after each.
KeyFileSink InFolder(std::filesystem::path folder, std::function<void()> wrote = {});

// Each generates a pair and saves the private key (0600), then the public one (0644): signing.pem and
// signing.pub (Ed25519), encryption.pem and encryption.pub (X25519), signing_pq.pem and signing_pq.pub
// (ML-DSA-44, raw). A failure midway leaves the file saved before it.
KeyResult<keygen::Ed25519KeyPair> WriteSigningPair(const KeyFileSink& sink);
KeyResult<keygen::X25519KeyPair> WriteEncryptionPair(const KeyFileSink& sink);
KeyResult<keygen::MLDSA44KeyPair> WritePQPair(const KeyFileSink& sink);

// The three pairs of a key set as made.
struct KeySet {
  keygen::Ed25519KeyPair signing;
  keygen::X25519KeyPair encryption;
  keygen::MLDSA44KeyPair pq;
};
// WriteKeySet makes and saves the three pairs, in that order.
KeyResult<KeySet> WriteKeySet(const KeyFileSink& sink);

}  // namespace quorvane::keyset
