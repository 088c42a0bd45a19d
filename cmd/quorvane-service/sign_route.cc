// POST /sign: each uploaded document is written into the request's own folder, signed there with the
// profile that the sender's address maps to, and its sidecar handed back inline and staged for download.
#include <sstream>
#include <string>
#include <vector>

#include "cmd/quorvane-service/api.h"
#include "cmd/quorvane-service/email.h"
#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/json_body.h"
#include "cmd/quorvane-service/later_routes.h"
#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/request_dir.h"
#include "cmd/quorvane-service/startup.h"
#include "cmd/quorvane-service/verdict.h"
#include "internal/servicefiles/signed_dir.h"
#include "internal/setup/settled_keys.h"
#include "internal/signer/signer.h"
#include "platform/files/files.h"
#include "platform/http/url.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::service {
namespace {

// One uploaded document; content is still base64 text here and is decoded only when its turn comes
// in the loop.
struct SignFile {
  std::string filename;
  std::string content;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("filename", &SignFile::filename), json::Field("content", &SignFile::content)};
  }
};

// The metadata serves the whole request: it goes into the signing of each document, and its
// source_email picks the profile.
struct SignRequest {
  std::vector<SignFile> files;
  signer::Metadata metadata;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("files", &SignRequest::files), json::Field("metadata", &SignRequest::metadata)};
  }
};

}  // namespace

// Answers for the request as a whole: the first document that fails ends it with an error reply
// and no sidecars, even if earlier ones were signed. Sidecars already staged by then are not taken
// back here.
void HandleSign(const ServiceState& state, https::Request& req, https::Response& res) {
  const auto body = ReadJsonBody(req);
  const auto request = body ? DecodeJsonBody<SignRequest>(*body) : std::nullopt;
  if (!request) {
    JsonErr(res, "Invalid JSON", 400);
    return;
  }
  if (request->files.empty()) {
    JsonErr(res, "No files provided", 400);
    return;
  }

  // Stays empty when there is no source_email or the config cannot be loaded; neither is an error,
  // and the signer is then made with the empty selector.
  std::string selector;
  if (auto email = request->metadata.find("source_email"); email != request->metadata.end() && !email->second.empty()) {
    if (const auto cfg = ServiceConfig(state.home)) {
      selector = ResolveProfileFromEmail(*cfg, email->second);
    }
  }
  // Keys a killed writer left half replaced are finished here, at the request that meets them: checking for
  // that costs a look at the profile's key folders.
  std::stringstream finished;
  // The signer is made inside the callback, so that it reads the profile's keys under
  // ReadSettledKeys. What that call writes to the stream is logged line by line below, also when
  // making the signer fails.
  auto signer = setup::ReadSettledKeys(state.home, finished, [&] { return signer::New(selector); });
  for (std::string line; std::getline(finished, line);) {
    Logf("sign: %s", text::TrimSpace(line));
  }
  if (!signer) {
    JsonErr(res, text::Sprintf("Signer init failed: %v", signer.error()), 500);
    return;
  }

  // Every document of the request and its sidecar go with this folder when the handler returns.
  std::optional<RequestDir> dir;
  json::Value::Array entries;
  for (std::size_t i = 0; i < request->files.size(); ++i) {
    const SignFile& file = request->files[i];
    // An uploaded sidecar is passed over, not signed. A request holding nothing else makes no
    // folder and succeeds with an empty signed_files.
    if (file.filename.ends_with(signer::kSidecarSuffix)) {
      continue;
    }
    auto bytes = text::Base64Decode(file.content);
    if (!bytes) {
      JsonErr(res, text::Sprintf("Invalid base64 for %s", file.filename), 400);
      return;
    }
    // Made at the first document that needs it and shared by the rest of the request.
    if (!dir) {
      auto made = RequestDir::Create(servicefiles::kSignRequestPrefix);
      if (!made) {
        JsonErr(res, "Failed to create temp file", 500);
        return;
      }
      dir.emplace(std::move(*made));
    }
    // Of the sender's filename only the extension is used on disk, and the index keeps equal names
    // apart: two uploads called report.pdf at positions 0 and 1 become document-0 and document-1
    // with that extension.
    auto document = dir->CreateFile(text::Sprintf("document-%d%s", i, FileExtension(file.filename)), *bytes);
    if (!document) {
      JsonErr(res, "Failed to create temp file", 500);
      return;
    }
    // The file on disk has a made-up name, so the signer is given the uploaded one to record.
    auto signed_result =
        signer->SignWithResult(*document, {.metadata = request->metadata, .recorded_name = file.filename});
    if (!signed_result) {
      JsonErr(res, text::Sprintf("Sign failed for %s: %v", file.filename, signed_result.error()), 500);
      return;
    }
    // Read into memory now, because the reply and the staged copy must outlive the request's
    // folder.
    auto sidecar = files::ReadFile(signed_result->vrfy_path);
    if (!sidecar) {
      JsonErr(res, "Failed to read .vrfy file", 500);
      return;
    }

    // Only the last path component is kept: "a/b/report.pdf" gives "report.pdf" plus the sidecar
    // suffix.
    const std::string name = std::string(text::AfterLastSeparator(file.filename)) + std::string(signer::kSidecarSuffix);
    Reply entry{
        {"filename", json::Value::String(name)},
        {"content", json::Value::String(text::Base64Encode(*sidecar))},
    };
    // An entry carries either the time with its authorities, joined as "A,B" for two tokens, or
    // the reason for having no timestamp, or neither when the signer gives no reason. Warnings are
    // added independently of this.
    if (signed_result->timestamp) {
      std::vector<std::string> authorities;
      for (const vrfy::TimestampProof& token : signed_result->timestamps) {
        authorities.push_back(token.verification_method);
      }
      entry["timestamp"] = json::Value::String(signed_result->timestamp->time);
      entry["timestamp_authority"] = json::Value::String(text::Join(authorities, ","));
    } else if (!signed_result->timestamp_skipped.empty()) {
      entry["timestamp_skipped"] = json::Value::String(signed_result->timestamp_skipped);
    }
    if (!signed_result->timestamp_warnings.empty()) {
      entry["timestamp_warnings"] = json::Value::String(text::Join(signed_result->timestamp_warnings, "; "));
    }
    // Staging is an extra, since the content is already in the entry: when it fails, the entry
    // just lacks its url.
    if (auto staged = servicefiles::StageSidecar(state.signed_dir, name, *sidecar); staged) {
      entry["url"] =
          json::Value::String(text::Sprintf("https://localhost:%d/signed/%s", state.static_port, http::PercentEncode(name)));
    } else {
      Logf("sign: could not stage %s for /signed/ (%v) -- returning content only", name, staged.error());
    }
    entries.push_back(ReplyValue(std::move(entry)));
  }
  // Reached only when every document that was not passed over has been signed.
  JsonResp(res, ReplyValue({{"signed_files", json::Value::MakeArray(std::move(entries))},
                            {"success", json::Value::Bool(true)}}));
}

}  // namespace quorvane::service
