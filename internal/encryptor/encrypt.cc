#include "internal/encryptor/encrypt.h"

#include <cassert>
#include <ostream>
#include <vector>

#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/encryptor/file_io.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/pipeline.h"
#include "internal/encryptor/recipient.h"
#include "internal/encryptor/session.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/text/base64_stream.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::encryptor {
namespace {

constexpr mode_t kPublicFileMode = 0644;
// Whole base64 groups per piece, so pieces encode without carry: 768 KiB of document give 1 MiB of text.
constexpr std::size_t kDocumentPiece = kPieceSize / 4 * text::kBase64Group;
// Document bytes encoded and sealed at a time: 48 KiB give 64 KiB of text, which stays in the cache.
constexpr std::size_t kEncodeBlock = std::size_t{48} << 10;

// BundleFrame is the bundle text around the content string, cut from the one-piece form so that the
// streamed payload is that form byte for byte.
struct BundleFrame {
  std::string prefix;  // up to and including the content string's opening quote
  std::string suffix;  // from its closing quote to the end
};

BundleFrame FrameFor(const Bundle& empty_content) {
  const std::string text = MarshalBundle(empty_content);
  // Inside a JSON string every quote is escaped, so this exact run only occurs at the content member.
  constexpr std::string_view kMarker = ",\"content\":\"\"";
  const std::size_t at = text.find(kMarker);
  assert(at != std::string::npos && "the bundle writer lost its content member");
  const std::size_t cut = at + kMarker.size() - 1;
  return {text.substr(0, cut), text.substr(cut)};
}

// The encrypted file is as large as the document and a third: flushing it to disk would cost more than
// making it, and the document it comes from is still there.
constexpr auto kEncDurability = files::AtomicFileWriter::Durability::kUnsynced;

errors::Status WriteEnc(files::AtomicFileWriter& file, std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kWriteSize) {
    if (auto s = file.Write(bytes.subspan(at, std::min(kWriteSize, bytes.size() - at))); !s) {
      return errors::FailWrap(std::move(s.error()), "failed to write .enc file");
    }
  }
  return {};
}

// SealText encrypts and writes a piece of the bundle's frame.
errors::Status SealText(GcmStream& gcm, files::AtomicFileWriter& file, std::string_view text) {
  std::vector<std::uint8_t> buf(text.begin(), text.end());
  if (auto s = gcm.Update(buf, buf.data()); !s) {
    return s;
  }
  return WriteEnc(file, buf);
}

// StreamEncrypted writes the encrypted file into a temporary file and gives it, not yet in place. A document
// written to while it was read would be sealed as a state it never had: that is refused, as signing does.
errors::Result<files::AtomicFileWriter> StreamEncrypted(int document_fd, std::string_view document,
                                                         const BundleFrame& frame, const SessionKey& key,
                                                         const std::string& enc_path) {
  auto before = StateOf(document_fd, document);
  if (!before) {
    return std::unexpected(std::move(before.error()));
  }
  auto gcm = GcmStream::Create(key, GcmStream::Mode::kSeal);
  if (!gcm) {
    return std::unexpected(std::move(gcm.error()));
  }
  auto file = files::AtomicFileWriter::Create(enc_path, kPublicFileMode, kEncDurability);
  if (!file) {
    return errors::FailWrap(std::move(file.error()), "failed to write .enc file");
  }
  std::uint64_t read = 0;  // by the reading stage alone
  if (auto s = WriteEnc(*file, key.Header()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = SealText(*gcm, *file, frame.prefix); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Base64 and the cipher go together in blocks small enough to stay in the processor's cache, so the text
  // never travels through main memory in between; reading and writing have a thread each.
  std::vector<std::uint8_t> block(text::Base64EncodedSize(kEncodeBlock));
  const std::vector<Stage> stages = {
      {.run = [&](Piece& piece) -> errors::Status {
        piece.in.resize(kDocumentPiece);
        auto n = ReadFull(document_fd, piece.in, document);
        if (!n) {
          return errors::FailWrap(std::move(n.error()), "failed to read file");
        }
        piece.in.resize(*n);
        read += *n;
        piece.last = *n < kDocumentPiece;
        return {};
      }},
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
      {.run = [&](Piece& piece) { return WriteEnc(*file, piece.out); }},
  };
  if (auto s = RunPipeline(stages); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = CheckUnchanged(*before, document_fd, document, read); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = SealText(*gcm, *file, frame.suffix); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto tag = gcm->FinishSeal();
  if (!tag) {
    return std::unexpected(std::move(tag.error()));
  }
  if (auto s = WriteEnc(*file, *tag); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::move(*file);
}

}  // namespace

SenderInfo LoadSenderInfo(std::string_view profile) {
  auto cfg = config::Load(config::ConfigPath());
  if (!cfg) {
    return {};
  }
  auto p = config::LoadProfile(*cfg, profile);
  if (!p) {
    return {};
  }
  return {.did = p->did, .key_id = p->encrypt_key_id};
}

std::optional<json::Value> ParseVrfyJSON(std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  bool first = true;
  while (true) {
    const auto nl = bytes.find('\n');
    const std::string_view line = bytes.substr(0, nl);
    if (!text::TrimSpace(line).starts_with("//")) {
      if (!first) {
        kept += '\n';
      }
      kept.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    bytes.remove_prefix(nl + 1);
  }
  auto parsed = json::Parse(kept);
  if (!parsed) {
    return std::nullopt;
  }
  return SignatureObject(*parsed);
}

errors::Result<EncryptedFiles> Encrypt(std::string_view document, std::string_view recipient_text,
                                       std::string_view key_id, std::string_view output,
                                       std::string_view sender_profile, const Options& options) {
  std::ostream& out = options.Out();
  const SenderInfo sender = LoadSenderInfo(sender_profile);

  auto recipient = ResolveRecipient(recipient_text);
  if (!recipient) {
    return std::unexpected(std::move(recipient.error()));
  }
  auto url = didcore::DIDToURL(recipient->did);
  if (!url) {
    return std::unexpected(std::move(url.error()));
  }
  out << console::Sprintf("  Resolving DID: %s\n", recipient->did);
  auto doc = didcore::FetchDIDDocument(*url, options.fetch);
  if (!doc) {
    return errors::Failf("failed to fetch DID document for %s: %v", recipient->did, doc.error());
  }
  out << console::Sprintf("  DID document fetched: %s\n", *url);
  if (auto belongs = CheckRecipientDocument(*doc, recipient->did); !belongs) {
    return std::unexpected(std::move(belongs.error()));
  }

  const std::vector<RecipientKey> keys = ListEncryptionKeys(*doc);
  if (keys.empty()) {
    return errors::Failf("no encryption keys found in DID document for %s", recipient->did);
  }
  auto key = SelectKey(keys, key_id, recipient_text, options);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  out << console::Sprintf("  Using key: #%s %s\n", key->key_id, key->label);
  auto public_key = DecodeRecipientKey(*key);
  if (!public_key) {
    return std::unexpected(std::move(public_key.error()));
  }

  auto document_fd = OpenForReading(document);
  if (!document_fd) {
    return errors::FailWrap(std::move(document_fd.error()), "failed to read file");
  }
  const std::string sidecar_path = std::string(document) + std::string(kVrfySuffix);
  std::optional<json::Value> signature;
  if (auto sidecar = ReadSmallFile(sidecar_path); sidecar) {
    signature = ParseVrfyJSON(*sidecar);
    if (signature) {
      out << console::Sprintf("  Bundling signature: %s\n", sidecar_path);
    }
  }
  const std::string filename(text::SlashBaseName(document));
  Bundle frame_bundle{.document = {.filename = filename}};
  if (signature) {
    frame_bundle.signature = *signature;
  }
  const BundleFrame frame = FrameFor(frame_bundle);

  auto session = options.session_key ? options.session_key(*public_key) : NewSessionKey(*public_key);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  const std::string enc_path = EncPathFor(document, output);
  const std::string meta_path = MetaPathFor(enc_path);
  // Replacing the document with its own encryption or description would lose it.
  if (files::SameFile(enc_path, document)) {
    return errors::FailWrap(errors::Newf("%s is the document being encrypted", enc_path), "failed to write .enc file");
  }
  if (files::SameFile(meta_path, document)) {
    return errors::FailWrap(errors::Newf("%s is the document being encrypted", meta_path),
                            "failed to write .meta file");
  }
  SweepLeftovers(out, {enc_path, meta_path});
  auto enc_file = StreamEncrypted(document_fd->get(), document, frame, *session, enc_path);
  if (!enc_file) {
    return std::unexpected(std::move(enc_file.error()));
  }

  const Meta meta{.version = std::string(kMetaVersion),
                  .algorithm = std::string(kAlgorithm),
                  .sender = sender.did,
                  .sender_key_id = sender.key_id,
                  .recipient = recipient->did,
                  .recipient_key_id = key->key_id,
                  .timestamp = options.Now().UTC().FormatRFC3339(),
                  .original_file = filename,
                  .has_signature = signature.has_value(),
                  .recipient_email = recipient->email};
  // The two files go in together: an encrypted file beside another's description would not decrypt.
  auto meta_file = files::AtomicFileWriter::Create(meta_path, kPublicFileMode);
  if (!meta_file) {
    return errors::FailWrap(std::move(meta_file.error()), "failed to write .meta file");
  }
  if (auto s = meta_file->Write(MarshalMeta(meta)); !s) {
    return errors::FailWrap(std::move(s.error()), "failed to write .meta file");
  }
  if (auto s = files::AtomicFileWriter::CommitPair(*enc_file, *meta_file); !s) {
    return errors::FailWrap(std::move(s.error().error), s.error().second ? "failed to write .meta file"
                                                                         : "failed to write .enc file");
  }
  return EncryptedFiles{.enc_path = enc_path, .meta_path = meta_path};
}

}  // namespace quorvane::encryptor
