/*
 * Encrypts one document for a recipient and writes a description beside the result. Encrypt
 * settles who is sending, what an earlier run left and which key to use before it opens the
 * document. The bundle is serialized once with empty content and cut there, so SealDocument can
 * stream the encoded document between the two halves instead of holding it in memory. Both outputs
 * stay uncommitted until CommitPair, the last step that can fail, so an earlier return puts
 * neither in place.
 */
#include "internal/encryptor/encrypt.h"

#include <cassert>
#include <ostream>
#include <vector>

#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/encryptor/file_io.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/payload.h"
#include "internal/encryptor/recipient.h"
#include "internal/encryptor/session.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/atomic_file.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::encryptor {
namespace {

constexpr mode_t kPublicFileMode = 0644;

// What a failure to read the document or write the encrypted file is said with.
constexpr Wording kWording{.read_failed = "failed to read file", .write_failed = "failed to write .enc file"};

// BundleFrame is the bundle text around the content string, cut from the one-piece form so that the
// streamed payload is that form byte for byte.
struct BundleFrame {
  std::string prefix;  // up to and including the content string's opening quote
  std::string suffix;  // from its closing quote to the end
};

// The content must be empty on entry, since the search looks for an empty string value. The marker
// is 13 characters long, so with `at` 40 the cut falls at 52: the prefix ends with the opening
// quote and the suffix starts with the closing one.
BundleFrame FrameFor(const Bundle& empty_content) {
  const std::string text = MarshalBundle(empty_content);
  // Inside a JSON string every quote is escaped, so this exact run only occurs at the content member.
  constexpr std::string_view kMarker = ",\"content\":\"\"";
  const std::size_t at = text.find(kMarker);
  assert(at != std::string::npos && "the bundle writer lost its content member");
  const std::size_t cut = at + kMarker.size() - 1;
  return {text.substr(0, cut), text.substr(cut)};
}

}  // namespace

errors::Result<SenderInfo> LookUpSender(std::string_view profile) {
  auto cfg = config::Load(config::ConfigPath());
  if (!cfg) {
    // With no name given, whatever stopped the load is passed over and the sender fields stay
    // empty; a named profile turns the same failure into an error.
    if (profile.empty()) {
      return SenderInfo{};
    }
    return errors::FailWrap(std::move(cfg.error()), text::Sprintf("sender profile '%s'", profile));
  }
  auto p = config::LoadProfile(*cfg, profile);
  if (!p) {
    if (profile.empty()) {
      return SenderInfo{};
    }
    return errors::FailWrap(std::move(p.error()), "sender profile");
  }
  return SenderInfo{.did = p->did, .key_id = p->encrypt_key_id};
}

std::optional<json::Value> ParseVrfyJSON(std::string_view bytes) {
  auto parsed = json::Parse(vrfy::StripCommentLines(bytes));
  // A parse failure is not an error for Encrypt: it goes on without a signature and records
  // has_signature as false.
  if (!parsed) {
    return std::nullopt;
  }
  return SignatureObject(*parsed);
}

errors::Result<EncryptedFiles> Encrypt(const EncryptArgs& args, const Options& options) {
  const std::string_view document = args.document;
  const std::string_view recipient_text = args.recipient;
  const std::string_view key_id = args.key_id;
  const std::string_view output = args.output;
  const std::string_view sender_profile = args.sender_profile;
  std::ostream& out = options.Out();
  auto found_sender = LookUpSender(sender_profile);
  if (!found_sender) {
    return std::unexpected(std::move(found_sender.error()));
  }
  const SenderInfo& sender = *found_sender;
  // For a.txt and no output these are a.txt.enc and a.txt.meta; an output of out.bin gives out.bin
  // and out.bin.meta.
  const std::string enc_path = EncPathFor(document, output);
  const std::string meta_path = MetaPathFor(enc_path);
  // What a killed run left of these outputs is settled before anything else, whatever this run comes to.
  SweepLeftovers(out, {enc_path, meta_path});

  auto found = LookUpRecipient(recipient_text, options.fetch, &out);
  if (!found) {
    // Only a failed fetch gets the DID added here; other lookup errors are passed on as they are.
    if (found.error().fetching) {
      return errors::Failf("failed to fetch DID document for %s: %v", found.error().did, found.error().error);
    }
    return std::unexpected(std::move(found.error().error));
  }
  const Recipient& recipient = found->recipient;
  const std::vector<RecipientKey>& keys = found->keys;
  // Checked first so that SelectKey has at least one key to choose from.
  if (keys.empty()) {
    return errors::Failf("no encryption keys found in DID document for %s", recipient.did);
  }
  // The recipient goes in as typed, because its fragment can name the key: with key_id empty, a
  // DID ending in #k selects k-encrypt. A key_id that is given wins over the fragment.
  auto key = SelectKey(keys, key_id, recipient_text, options);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  out << console::Sprintf("  Using key: #%s %s\n", key->key_id, key->label);
  auto public_key = DecodeRecipientKey(*key);
  if (!public_key) {
    return std::unexpected(std::move(public_key.error()));
  }

  // The descriptor opened here is the one SealDocument reads, so a file renamed over the path in
  // the meantime is not picked up.
  auto document_fd = OpenForReading(document);
  if (!document_fd) {
    return errors::FailWrap(std::move(document_fd.error()), "failed to read file");
  }
  const std::string sidecar_path = std::string(document) + std::string(kVrfySuffix);
  std::optional<json::Value> signature;
  // A sidecar that cannot be read, for instance because there is none, simply means no signature.
  if (auto sidecar = ReadSmallFile(sidecar_path); sidecar) {
    signature = ParseVrfyJSON(*sidecar);
    if (signature) {
      out << console::Sprintf("  Bundling signature: %s\n", sidecar_path);
    }
  }
  // Only the base name goes into the bundle and the description, not the folder.
  const std::string filename(text::SlashBaseName(document));
  Bundle frame_bundle{.document = {.filename = filename}};
  if (signature) {
    frame_bundle.signature = *signature;
  }
  const BundleFrame frame = FrameFor(frame_bundle);

  // A session_key hook replaces NewSessionKey, which lets the tests reproduce a file byte for
  // byte.
  auto session = options.session_key ? options.session_key(*public_key) : NewSessionKey(*public_key);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  // Replacing the document with its own encryption or description would lose it.
  if (auto s = NotTheInput(enc_path, document, kTheDocument); !s) {
    return errors::FailWrap(std::move(s.error()), "failed to write .enc file");
  }
  // Needs its own check: an encrypted path of a.enc is described by a.meta, which may be the
  // document even though a.enc is not.
  if (auto s = NotTheInput(meta_path, document, kTheDocument); !s) {
    return errors::FailWrap(std::move(s.error()), "failed to write .meta file");
  }
  auto sealed = SealDocument(document_fd->get(), document,
                             PayloadFrame{.prefix = frame.prefix, .suffix = frame.suffix, .base64 = true}, *session,
                             enc_path, kWording);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error().error));
  }

  // recipient_key_id is the key that was chosen, not the text asked for, and has_signature
  // reflects what was bundled rather than whether a sidecar exists.
  const Meta meta{.version = std::string(kMetaVersion),
                  .algorithm = std::string(kAlgorithm),
                  .sender = sender.did,
                  .sender_key_id = sender.key_id,
                  .recipient = recipient.did,
                  .recipient_key_id = key->key_id,
                  .timestamp = options.Now().UTC().FormatRFC3339(),
                  .original_file = filename,
                  .has_signature = signature.has_value(),
                  .recipient_email = recipient.email};
  // The two files go in together: an encrypted file beside another's description would not decrypt.
  auto meta_file = files::AtomicFileWriter::Create(meta_path, kPublicFileMode);
  if (!meta_file) {
    return errors::FailWrap(std::move(meta_file.error()), "failed to write .meta file");
  }
  if (auto s = meta_file->Write(MarshalMeta(meta)); !s) {
    return errors::FailWrap(std::move(s.error()), "failed to write .meta file");
  }
  // The encrypted file is the first of the pair and the description the second; the error's
  // `second` flag says which one failed and so picks the message.
  if (auto s = files::AtomicFileWriter::CommitPair(sealed->file, *meta_file); !s) {
    return errors::FailWrap(std::move(s.error().error), s.error().second ? "failed to write .meta file"
                                                                         : "failed to write .enc file");
  }
  return EncryptedFiles{.enc_path = enc_path, .meta_path = meta_path};
}

}  // namespace quorvane::encryptor
