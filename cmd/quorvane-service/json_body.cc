#include "cmd/quorvane-service/json_body.h"

#include "internal/crypto/sha256.h"
#include "platform/json/base64_members.h"
#include "platform/json/raw.h"
#include "platform/json/reader.h"

namespace quorvane::service {
namespace {

constexpr std::string_view kUploadMember = "file_content";
constexpr std::string_view kSidecarMember = "signature";

std::optional<JsonBody> Parsed(std::string text) {
  auto value = json::Parse(text);
  if (!value) {
    return std::nullopt;
  }
  return JsonBody{std::move(text), std::move(*value)};
}

// HashingSink hashes each streamed document as it is decoded, one hash for each slot's last string. A
// failure of the hashing is kept for the end rather than stopping the read, so that the body is judged whole.
class HashingSink final : public json::Base64Sink {
 public:
  errors::Status Begin(std::size_t slot) override {
    Close();
    slot_ = slot;
    auto stream = crypto::Sha256Stream::New();
    if (!stream) {
      failed_ = std::move(stream.error());
      return {};
    }
    stream_.emplace(std::move(*stream));
    return {};
  }
  errors::Status Write(std::span<const std::uint8_t> bytes) override {
    if (stream_) {
      if (auto s = stream_->Update(bytes); !s) {
        failed_ = std::move(s.error());
        stream_.reset();
      }
    }
    return {};
  }

  // Hashes gives the hash of each slot's last string, or what failed of it.
  std::vector<errors::Result<std::string>> Hashes() && {
    Close();
    return std::move(hashes_);
  }

 private:
  void Close() {
    if (!slot_) {
      return;
    }
    if (hashes_.size() <= *slot_) {
      hashes_.resize(*slot_ + 1, std::string());
    }
    errors::Result<std::string>& hash = hashes_[*slot_];
    if (failed_) {
      hash = std::unexpected(std::move(*failed_));
    } else if (auto digest = stream_->Finish(); !digest) {
      hash = std::unexpected(std::move(digest.error()));
    } else {
      hash = crypto::HexLower(*digest);
    }
    slot_.reset();
    stream_.reset();
    failed_.reset();
  }

  std::optional<std::size_t> slot_;
  std::optional<crypto::Sha256Stream> stream_;
  std::optional<errors::Error> failed_;
  std::vector<errors::Result<std::string>> hashes_;
};

}  // namespace

std::optional<JsonBody> ReadJsonBody(const https::Request& req) {
  auto text = req.ReadBody();
  if (!text) {
    return std::nullopt;
  }
  return Parsed(std::move(*text));
}

std::optional<UploadBody> ReadUploadBody(const https::Request& req) {
  HashingSink sink;
  // The skeleton is the body with the document's strings cut short; anything else of it is held whole.
  json::Base64MemberScanner scanner({std::string(kUploadMember)}, sink, req.body_limit + req.body_limit / 2);
  scanner.Reserve(std::min(req.declared_body_size, req.body_limit));
  if (!req.ReadBodyInPieces([&scanner](std::string_view piece) { return scanner.Feed(piece); })) {
    return std::nullopt;
  }
  auto skeleton = scanner.Finish();
  if (!skeleton) {
    return std::nullopt;
  }
  std::string sidecar(json::RawMember(skeleton->text, kSidecarMember).value_or("null"));
  // The reader takes the skeleton over: a long name in it becomes the name's value where it lies.
  auto value = json::ParseTaking(std::move(skeleton->text));
  if (!value) {
    return std::nullopt;
  }
  return UploadBody{.value = std::move(*value),
                    .sidecar = std::move(sidecar),
                    .slots = std::move(skeleton->slots),
                    .hashes = std::move(sink).Hashes()};
}

errors::Result<std::optional<std::string>> UploadBody::DocumentHash(std::string_view bound) const {
  if (bound.empty()) {
    // No string, an empty one or null: the empty document.
    auto digest = crypto::Sha256(std::string_view());
    if (!digest) {
      return std::unexpected(std::move(digest.error()));
    }
    return std::optional<std::string>(crypto::HexLower(*digest));
  }
  const std::optional<std::size_t> slot = json::SlotOf(bound, slots);
  if (!slot || *slot >= hashes.size()) {
    // Every string of the member was replaced, so the binding can give no other text.
    return errors::Fail("the document's member binds to no string of the body");
  }
  if (slots[*slot].decode_error) {
    return std::optional<std::string>();
  }
  if (!hashes[*slot]) {
    return std::unexpected(hashes[*slot].error());
  }
  return std::optional<std::string>(*hashes[*slot]);
}

std::string_view SidecarText(const JsonBody& body) { return json::RawMember(body.text, kSidecarMember).value_or("null"); }

const json::Value* SidecarPayload(const json::Value& signature) {
  const json::Value* payload = signature.is_object() ? signature.Find("payload") : nullptr;
  return payload != nullptr && payload->is_object() ? payload : nullptr;
}

}  // namespace quorvane::service
