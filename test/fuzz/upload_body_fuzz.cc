// Feeds /verify-attachment's body reading anything, in pieces of any size: the body read as it arrives (the
// document hashed as it passes, the rest bound from a skeleton) must say what the body read whole says:
// accepted or not, the same document hash (or the same "not base64"), the same name, sidecar and audit flag.
//
// Input: one byte that seeds the piece sizes, then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/quorvane-service/attachment.h"
#include "cmd/quorvane-service/json_body.h"
#include "internal/crypto/sha256.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "test/fuzz/require.h"

namespace {

namespace service = quorvane::service;
namespace https = quorvane::https;

// A limit above any input the fuzzer makes, so that only the body's content decides.
constexpr std::size_t kLimit = std::size_t{1} << 20;

// Reading is what a reading of the body gives, in terms that can be compared.
struct Reading {
  bool accepted = false;
  std::string filename;
  std::string signature;  // the bound sidecar, written compact
  std::string sidecar;    // the sidecar as sent
  bool audit = false;
  std::string hash;       // hex; "not base64"; or "failed: ..."
  bool operator==(const Reading&) const = default;
};

https::Request Body(std::string_view body, std::uint8_t seed) {
  https::Request req;
  req.body_limit = kLimit;
  req.read_body = [body, seed](std::size_t, const https::BodyPieces& each) -> quorvane::errors::Status {
    // Piece sizes from 1 to 64, and now and then a long one; all from the seed, so a finding replays.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::string_view rest = body; !rest.empty();) {
      state = state * 1103515245u + 12345u;
      const std::size_t want = (state >> 28) == 0 ? 4096 : 1 + (state >> 16) % 64;
      const std::size_t n = std::min(rest.size(), want);
      if (auto s = each(rest.substr(0, n)); !s) {
        return s;
      }
      rest.remove_prefix(n);
    }
    return {};
  };
  return req;
}

Reading Whole(std::string_view body) {
  const auto read = service::ReadJsonBody(Body(body, 0));
  const auto request = read ? service::DecodeJsonBody<service::VerifyAttachmentRequest>(*read) : std::nullopt;
  if (!request || !(request->signature.is_object() || request->signature.is_null())) {
    return {};
  }
  Reading out{.accepted = true,
              .filename = request->filename,
              .signature = quorvane::json::WriteCompact(request->signature),
              .sidecar = std::string(service::SidecarText(*read)),
              .audit = request->audit};
  const auto bytes = quorvane::text::Base64Decode(request->file_content);
  if (!bytes) {
    out.hash = "not base64";
    return out;
  }
  const auto digest = quorvane::crypto::Sha256(std::span<const std::uint8_t>(*bytes));
  FUZZ_REQUIRE(digest.has_value());
  out.hash = quorvane::crypto::HexLower(*digest);
  return out;
}

Reading Streamed(std::string_view body, std::uint8_t seed) {
  const auto attachment = service::ReadAttachment(Body(body, seed));
  if (!attachment) {
    return {};
  }
  Reading out{.accepted = true,
              .filename = attachment->request.filename,
              .signature = quorvane::json::WriteCompact(attachment->request.signature),
              .sidecar = attachment->sidecar,
              .audit = attachment->request.audit};
  if (!attachment->document_hash) {
    out.hash = "failed: " + attachment->document_hash.error().Text();
  } else {
    out.hash = attachment->document_hash->value_or("not base64");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size - 1 > kLimit) {
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Reading whole = Whole(body);
  const Reading streamed = Streamed(body, data[0]);
  FUZZ_REQUIRE(streamed.accepted == whole.accepted);
  FUZZ_REQUIRE(streamed == whole);
  return 0;
}
