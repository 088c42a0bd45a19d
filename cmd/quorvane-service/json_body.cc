#include "cmd/quorvane-service/json_body.h"

#include "internal/crypto/sha256.h"
#include "platform/json/base64_members.h"
#include "platform/json/raw.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"

namespace quorvane::service {
namespace {

constexpr std::string_view kUploadMember = "file_content";

std::optional<JsonBody> Parsed(std::string text) {
  auto value = json::Parse(text);
  if (!value) {
    return std::nullopt;
  }
  return JsonBody{std::move(text), std::move(*value)};
}

// HashingSink hashes each streamed document as it is decoded; a later one starts the hash again. A failure
// of the hashing is kept for the end rather than stopping the read, so that the body is judged whole.
class HashingSink final : public json::Base64Sink {
 public:
  errors::Status Restart() override {
    failed_.reset();
    stream_.reset();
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

  // Hash is the hash of the document since the last Restart ("" when none began).
  errors::Result<std::string> Hash() {
    if (failed_) {
      return std::unexpected(std::move(*failed_));
    }
    if (!stream_) {
      return std::string();
    }
    auto digest = stream_->Finish();
    if (!digest) {
      return std::unexpected(std::move(digest.error()));
    }
    return crypto::HexLower(*digest);
  }

 private:
  std::optional<crypto::Sha256Stream> stream_;
  std::optional<errors::Error> failed_;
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
  json::Base64MemberScanner scanner({std::string(kUploadMember)}, sink, req.body_limit);
  if (!req.ReadBodyInPieces([&scanner](std::string_view piece) { return scanner.Feed(piece); })) {
    return std::nullopt;
  }
  auto skeleton = scanner.Finish();
  if (!skeleton) {
    return std::nullopt;
  }
  auto body = Parsed(std::move(skeleton->text));
  if (!body) {
    return std::nullopt;
  }
  return UploadBody{.body = std::move(*body),
                    .placeholder = std::move(skeleton->placeholder),
                    .decode_error = skeleton->decode_error,
                    .streamed_hash = sink.Hash()};
}

errors::Result<std::optional<std::string>> UploadBody::DocumentHash(std::string_view bound) const {
  if (!streamed_hash) {
    return std::unexpected(streamed_hash.error());
  }
  if (!placeholder.empty() && bound == placeholder) {
    if (decode_error) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(*streamed_hash);
  }
  // Only an empty document stays in the skeleton as it was sent.
  auto bytes = text::Base64Decode(bound);
  if (!bytes) {
    return std::optional<std::string>();
  }
  auto digest = crypto::Sha256(std::span<const std::uint8_t>(*bytes));
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  return std::optional<std::string>(crypto::HexLower(*digest));
}

std::string_view SidecarText(const JsonBody& body) { return json::RawMember(body.text, "signature").value_or("null"); }

const json::Value* SidecarPayload(const json::Value& signature) {
  const json::Value* payload = signature.is_object() ? signature.Find("payload") : nullptr;
  return payload != nullptr && payload->is_object() ? payload : nullptr;
}

}  // namespace quorvane::service
