// The payload of an encrypted file streamed through the cipher in large pieces, for the bundle form and the
// raw form alike: sealing writes E || nonce || ciphertext || tag, opening checks the tag after the last
// piece. Reading, the cipher and writing each run on a thread of their own (RunPipeline).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "internal/crypto/x25519.h"
#include "internal/encryptor/pipeline.h"
#include "internal/encryptor/session.h"
#include "platform/errors/errors.h"
#include "platform/files/atomic_file.h"

namespace quorvane::encryptor {

// Step names the part of a sealing or opening that failed; the raw form words its message by it.
enum class Step { kKey, kRead, kCipher, kWrite };

struct StepFailure {
  Step step;
  errors::Error error;
};
template <class T>
using StepResult = std::expected<T, StepFailure>;
using StepStatus = std::expected<void, StepFailure>;

inline std::unexpected<StepFailure> FailAt(Step step, errors::Error error) {
  return std::unexpected(StepFailure{step, std::move(error)});
}

// Wording is what a form puts before a failure to read its input or write its output ("failed to read
// file: ..."); the raw form leaves both empty, since its messages come from the step.
struct Wording {
  std::string_view read_failed;
  std::string_view write_failed;
};

// PayloadFrame is what goes around the document in the plaintext: for a bundle its text before and after
// the content string, with the document in base64 between; for the raw form nothing, the document as it is.
struct PayloadFrame {
  std::string_view prefix;
  std::string_view suffix;
  bool base64 = false;
};

struct SealedDocument {
  files::AtomicFileWriter file;  // not yet in place
  std::uint64_t document_size = 0;
};

// SealDocument streams the open document, framed, under `key` into a temporary file for `enc_path` (mode
// 0644, not flushed to disk: it can be made again from the document) and gives it, not yet in place. A
// document written to while it was read would be sealed as a state it never had: that is refused
// (CheckUnchanged), as signing does. Memory does not grow with the document.
StepResult<SealedDocument> SealDocument(int document_fd, std::string_view document, const PayloadFrame& frame,
                                        const SessionKey& key, const std::string& enc_path, const Wording& wording);

// SealedInput is an encrypted file opened for one key: its header read, its session key derived.
struct SealedInput {
  int fd = -1;
  std::uint64_t size = 0;  // at least kMinSealedSize
  std::string path;
  SessionKey key;
};

// OpenSealedInput reads the header of the encrypted file `fd` of `size` bytes and derives the session key.
// Failures: crypto::TooShort for fewer than kMinSealedSize bytes, SessionKeyFromHeader's, and reads that come
// short ("read <path>: file shrank while it was read").
StepResult<SealedInput> OpenSealedInput(int fd, std::uint64_t size, std::string_view path,
                                        const crypto::X25519PrivateKey& key, const Wording& wording);

using PieceStep = std::function<errors::Status(Piece&)>;

// OpenPayload decrypts the whole payload once: the pieces of plaintext (Piece::in) go through `use` (after
// the cipher, in order; may be null) and `write` (after that, in order); then the tag is checked, and a
// mismatch fails with crypto::AuthenticationFailure. Nothing of what `write` made may be kept unless
// OpenPayload succeeds. Failures of `write` are kWrite, of `use` kCipher, given as they are.
StepStatus OpenPayload(const SealedInput& sealed, const PieceStep& use, const PieceStep& write,
                       const Wording& wording);

}  // namespace quorvane::encryptor
