#include "internal/encryptor/payload.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/crypto/encrypt.h"
#include "internal/encryptor/file_io.h"
#include "platform/text/base64_stream.h"

namespace quorvane::encryptor {
namespace {

constexpr mode_t kEncMode = 0644;
// The encrypted file is as large as the document or a third more: flushing it to disk would cost more than
// making it, and the document it comes from is still there.
constexpr auto kEncDurability = files::AtomicFileWriter::Durability::kUnsynced;
// Whole base64 groups per piece, so pieces encode without carry: 768 KiB of document give 1 MiB of text.
constexpr std::size_t kBase64DocumentPiece = kPieceSize / 4 * text::kBase64Group;
// Document bytes encoded and sealed at a time: 48 KiB give 64 KiB of text, which stays in the cache.
constexpr std::size_t kEncodeBlock = std::size_t{48} << 10;

errors::Error Worded(std::string_view wording, errors::Error error) {
  return wording.empty() ? std::move(error) : errors::Wrap(std::move(error), std::string(wording));
}

errors::Status WriteEnc(files::AtomicFileWriter& file, std::span<const std::uint8_t> bytes, const Wording& wording) {
  for (std::size_t at = 0; at < bytes.size(); at += kWriteSize) {
    if (auto s = file.Write(bytes.subspan(at, std::min(kWriteSize, bytes.size() - at))); !s) {
      return errors::Fail(Worded(wording.write_failed, std::move(s.error())));
    }
  }
  return {};
}

// SealText encrypts and writes a piece of the frame.
StepStatus SealText(GcmStream& gcm, files::AtomicFileWriter& file, std::string_view text, const Wording& wording) {
  std::vector<std::uint8_t> buf(text.begin(), text.end());
  if (auto s = gcm.Update(buf, buf.data()); !s) {
    return FailAt(Step::kCipher, std::move(s.error()));
  }
  if (auto s = WriteEnc(file, buf, wording); !s) {
    return FailAt(Step::kWrite, std::move(s.error()));
  }
  return {};
}

// ReadExactly fills `buf` or fails: the file was measured before, so a short read means it shrank.
errors::Status ReadExactly(const SealedInput& sealed, std::span<std::uint8_t> buf, const Wording& wording) {
  auto n = ReadFull(sealed.fd, buf, sealed.path);
  if (!n) {
    return errors::Fail(Worded(wording.read_failed, std::move(n.error())));
  }
  if (*n != buf.size()) {
    return errors::Fail(
        Worded(wording.read_failed, errors::Newf("read %s: file shrank while it was read", sealed.path)));
  }
  return {};
}

}  // namespace

StepResult<SealedDocument> SealDocument(int document_fd, std::string_view document, const PayloadFrame& frame,
                                        const SessionKey& key, const std::string& enc_path, const Wording& wording) {
  auto before = StateOf(document_fd, document);
  if (!before) {
    return FailAt(Step::kRead, std::move(before.error()));
  }
  auto gcm = GcmStream::Create(key, GcmStream::Mode::kSeal);
  if (!gcm) {
    return FailAt(Step::kCipher, std::move(gcm.error()));
  }
  auto file = files::AtomicFileWriter::Create(enc_path, kEncMode, kEncDurability);
  if (!file) {
    return FailAt(Step::kWrite, Worded(wording.write_failed, std::move(file.error())));
  }
  if (auto s = WriteEnc(*file, key.Header(), wording); !s) {
    return FailAt(Step::kWrite, std::move(s.error()));
  }
  if (auto s = SealText(*gcm, *file, frame.prefix, wording); !s) {
    return std::unexpected(std::move(s.error()));
  }
  std::uint64_t read = 0;  // by the reading stage alone
  const std::size_t read_piece = frame.base64 ? kBase64DocumentPiece : kPieceSize;
  // Base64 and the cipher go together in blocks small enough to stay in the processor's cache, so the text
  // never travels through main memory in between.
  std::vector<std::uint8_t> block(frame.base64 ? text::Base64EncodedSize(kEncodeBlock) : 0);
  const auto read_stage = [&](Piece& piece) -> errors::Status {
    piece.in.resize(read_piece);
    auto n = ReadFull(document_fd, piece.in, document);
    if (!n) {
      return errors::Fail(Worded(wording.read_failed, std::move(n.error())));
    }
    piece.in.resize(*n);
    read += *n;
    piece.last = *n < read_piece;
    return {};
  };
  const auto write_stage = [&](Piece& piece) { return WriteEnc(*file, frame.base64 ? piece.out : piece.in, wording); };
  bool cipher_failed = false;  // the raw form's first stage failed in sealing, not in reading
  // The bytes as they are are sealed where they lie, by the thread that read them while they are in its
  // cache: a third stage would cost a hand-over of every piece, more than the sealing itself.
  const std::vector<Stage> raw_stages = {
      {.run = [&](Piece& piece) -> errors::Status {
        if (auto s = read_stage(piece); !s) {
          return s;
        }
        auto sealed = gcm->Update(piece.in, piece.in.data());
        cipher_failed = !sealed;
        return sealed;
      }},
      {.run = write_stage},
  };
  const std::vector<Stage> stages = {
      {.run = read_stage},
      {.run = [&](Piece& piece) -> errors::Status {
        piece.out.resize(text::Base64EncodedSize(piece.in.size()));
        std::uint8_t* out = piece.out.data();
        for (std::size_t at = 0; at < piece.in.size(); at += kEncodeBlock) {
          const auto bytes = std::span(piece.in).subspan(at, std::min(kEncodeBlock, piece.in.size() - at));
          const std::size_t len = text::Base64EncodeTo(bytes, reinterpret_cast<char*>(block.data()));
          if (auto s = gcm->Update(std::span(block).first(len), out); !s) {
            return s;
          }
          out += len;
        }
        return {};
      }},
      {.run = write_stage},
  };
  std::size_t failed = 0;
  if (auto s = RunPipeline(frame.base64 ? stages : raw_stages, 8, &failed); !s) {
    const Step step = failed + 1 == (frame.base64 ? stages : raw_stages).size() ? Step::kWrite
                      : failed == 0 && !cipher_failed                          ? Step::kRead
                                                                               : Step::kCipher;
    return FailAt(step, std::move(s.error()));
  }
  if (auto s = CheckUnchanged(*before, document_fd, document, read); !s) {
    return FailAt(Step::kRead, std::move(s.error()));
  }
  if (auto s = SealText(*gcm, *file, frame.suffix, wording); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto tag = gcm->FinishSeal();
  if (!tag) {
    return FailAt(Step::kCipher, std::move(tag.error()));
  }
  if (auto s = WriteEnc(*file, *tag, wording); !s) {
    return FailAt(Step::kWrite, std::move(s.error()));
  }
  return SealedDocument{.file = std::move(*file), .document_size = read};
}

StepResult<SealedInput> OpenSealedInput(int fd, std::uint64_t size, std::string_view path,
                                        const crypto::X25519PrivateKey& key, const Wording& wording) {
  if (size < kMinSealedSize) {
    return FailAt(Step::kCipher, crypto::TooShort(size));
  }
  SealedInput sealed{.fd = fd, .size = size, .path = std::string(path)};
  // The header is the file's start, wherever an earlier opening for another key left the offset.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return FailAt(Step::kRead, Worded(wording.read_failed, errors::PathError("seek", sealed.path, errno)));
  }
  std::array<std::uint8_t, kHeaderSize> header{};
  if (auto s = ReadExactly(sealed, header, wording); !s) {
    return FailAt(Step::kRead, std::move(s.error()));
  }
  auto session = SessionKeyFromHeader(header, key);
  if (!session) {
    return FailAt(Step::kCipher, std::move(session.error()));
  }
  sealed.key = *session;
  return sealed;
}

StepStatus OpenPayload(const SealedInput& sealed, const PieceStep& use, const PieceStep& write,
                       const Wording& wording) {
  if (::lseek(sealed.fd, static_cast<off_t>(kHeaderSize), SEEK_SET) < 0) {
    return FailAt(Step::kRead, Worded(wording.read_failed, errors::PathError("seek", sealed.path, errno)));
  }
  auto gcm = GcmStream::Create(sealed.key, GcmStream::Mode::kOpen);
  if (!gcm) {
    return FailAt(Step::kCipher, std::move(gcm.error()));
  }
  std::uint64_t left = sealed.size - kMinSealedSize;
  std::vector<Stage> stages = {
      {.run = [&](Piece& piece) -> errors::Status {
        piece.in.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceSize)));
        if (auto s = ReadExactly(sealed, piece.in, wording); !s) {
          return s;
        }
        left -= piece.in.size();
        piece.last = left == 0;
        return {};
      }},
      {.run = [&](Piece& piece) { return gcm->Update(piece.in, piece.in.data()); }},
  };
  std::vector<Step> steps = {Step::kRead, Step::kCipher};
  if (use) {
    stages.push_back({.run = use});
    steps.push_back(Step::kCipher);
  }
  stages.push_back({.run = write});
  steps.push_back(Step::kWrite);
  std::size_t failed = 0;
  if (auto s = RunPipeline(stages, 8, &failed); !s) {
    return FailAt(failed < steps.size() ? steps[failed] : Step::kCipher, std::move(s.error()));
  }
  Tag tag{};
  if (auto s = ReadExactly(sealed, tag, wording); !s) {
    return FailAt(Step::kRead, std::move(s.error()));
  }
  if (auto s = gcm->FinishOpen(tag); !s) {
    if (errors::Find<crypto::AuthenticationFailed>(s.error()) != nullptr) {
      return FailAt(Step::kCipher, crypto::AuthenticationFailure());
    }
    return FailAt(Step::kCipher, std::move(s.error()));
  }
  return {};
}

}  // namespace quorvane::encryptor
