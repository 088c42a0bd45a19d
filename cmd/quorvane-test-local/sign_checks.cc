// sign, verify and cleanup: a test file signed by the service, its sidecar verified here, the staging emptied.
#include <cstdint>
#include <span>
#include <string_view>

#include "build_settings.h"
#include "cmd/quorvane-test-local/checks.h"
#include "internal/console/safe_text.h"
#include "internal/config/config.h"
#include "internal/servicefiles/request_dir.h"
#include "internal/verifier/home_settings.h"
#include "internal/verifier/verifier.h"
#include "platform/json/lenient.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::testlocal {
namespace {

// Names the file in the sign request and again on disk for the verification, where the sidecar
// adds ".vrfy". It is put into the JSON body as it stands, so it must hold nothing that JSON would
// need escaped.
constexpr std::string_view kTestFileName = "quorvane-api-test.txt";

// Bytes gives the bytes of a text for a file of the run's folder.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  // No bytes are copied: the span is good only as long as the text behind it.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Tries the staged URL first, then the base64 content of the sign reply. A URL that gets no answer
// falls through to the content; when that is absent or does not decode, the result is empty, which
// TestVerify takes as a failure.
std::string FetchSidecar(const Run& run, const SignedFile& entry) {
  console::Report& r = run.report;
  if (!entry.url.empty()) {
    if (auto answer = run.client.Get(entry.url)) {
      r.Info(console::SprintfBlanked("Got .vrfy from static server: %s", entry.url));
      return answer->body;
    }
  }
  if (!entry.content.empty()) {
    if (auto bytes = text::Base64Decode(entry.content)) {
      r.Info("Got .vrfy from base64 in sign response");
      return std::string(bytes->begin(), bytes->end());
    }
  }
  return "";
}

// SayDocumentCopy names the copy of the signer's DID document the verification used, as the service's
// verdict does: the published one, else this home's did.json or a cached snapshot.
void SayDocumentCopy(console::Report& r, const verifier::Result& result, const verifier::VerifyOptions& options) {
  // The local copy is tested first, then the cache; what remains is taken as the published
  // document. The last branch therefore holds only for a result whose document was resolved.
  if (result.did_from_local) {
    r.Info(console::SprintfBlanked("  DID document: the local copy %s (the published one could not be fetched)",
                                   options.local_did_path));
  } else if (result.did_from_cache) {
    r.Info(console::SprintfBlanked("  DID document: a cached copy (%s; the published one could not be fetched)",
                                   result.did_cache_age));
  } else {
    r.Info("  DID document: the published copy");
  }
}

}  // namespace

// Posts a small text stamped with the current time and collects what the service signed. The
// outcome keeps the text, because TestVerify must write out the very bytes that were sent, and
// `passed` is set only once every check is behind.
SignOutcome TestSign(const Run& run) {
  console::Report& r = run.report;
  r.Header("Sign Test File (/sign)");
  SignOutcome out;
  out.text = text::Sprintf("Quorvane API Test — %s\n", text::Time::Now().Local().FormatRFC3339());
  // The JSON can be put together by plain formatting because base64 has no quotes or backslashes;
  // the line break and the dash of the text travel inside it.
  const std::string body = text::Sprintf(R"({"files":[{"filename":"%s","content":"%s"}]})", kTestFileName,
                                         text::Base64Encode(out.text));
  auto answer = run.client.AuthPost(run.ApiUrl("/sign"), "application/json", body);
  if (!answer) {
    r.Fail(console::SprintfBlanked("Error: %v", answer.error()));
    return out;
  }
  // Read before the status is judged, so that a refusal can be reported with the service's own
  // "error" text.
  const json::Value reply = json::ObjectOrEmpty(answer->body);
  if (answer->status != 200 || !json::TrueAt(reply, "success")) {
    r.Fail(console::SprintfBlanked("HTTP %d — %s", answer->status, reply.StringAt("error")));
    return out;
  }
  if (const json::Value* files = reply.Find("signed_files"); files != nullptr && files->is_array()) {
    for (const json::Value& f : files->items()) {
      // Copied into strings of their own, since `reply` ends with this function while the outcome
      // goes on to TestVerify.
      out.files.push_back({std::string(f.StringAt("filename")), std::string(f.StringAt("url")),
                           std::string(f.StringAt("content"))});
    }
  }
  r.Ok(console::SprintfBlanked("Signed — %d file(s)", out.files.size()));
  for (const SignedFile& f : out.files) {
    r.Info(console::SprintfBlanked("  %s", f.filename));
    r.Info(console::SprintfBlanked("  URL: %s", f.url));
  }
  out.passed = true;
  return out;
}

// Checks the signature with the verifier built into this program, not through the service, so
// signing is judged independently of the service's own verification endpoint.
bool TestVerify(const Run& run, const SignOutcome& signed_outcome) {
  console::Report& r = run.report;
  r.Header(console::SprintfBlanked("Verify Signed File (%s)", build::kTestLocalVerifierLabel));
  // Both tests are needed: a reply without a "signed_files" array leaves the list empty though
  // signing passed, and front() below requires an entry.
  if (!signed_outcome.passed || signed_outcome.files.empty()) {
    r.Fail("No sign result — skipping verify");
    return false;
  }
  // The request named a single file, so the first entry is the one that belongs to the text.
  const std::string sidecar = FetchSidecar(run, signed_outcome.files.front());
  if (sidecar.empty()) {
    r.Fail("Cannot retrieve .vrfy content");
    return false;
  }
  // The files go in a folder of this run alone, made exclusively and removed with what it holds when it
  // goes: no other user can plant a link at the names written in it, and two runs never meet.
  auto folder = servicefiles::RequestDir::Create("quorvane-api-test-");
  if (!folder) {
    r.Fail(console::SprintfBlanked("Verify error: %v", folder.error()));
    return false;
  }
  auto document = folder->CreateFile(kTestFileName, Bytes(signed_outcome.text), 0644);
  auto sidecar_file = folder->CreateFile(std::string(kTestFileName) + ".vrfy", Bytes(sidecar), 0644);
  // Both files are attempted before either is checked; if both failed, the document's error is the
  // one shown.
  if (!document || !sidecar_file) {
    r.Fail(console::SprintfBlanked("Verify error: %v", !document ? document.error() : sidecar_file.error()));
    return false;
  }

  // The service's own rule: this home's settings, and its did.json for an identity not published yet.
  const verifier::VerifyOptions options = verifier::HomeVerifyOptions(config::QuorvaneDir());
  const verifier::Verification v = verifier::Verify(document->native(), sidecar_file->native(), options);
  // A run of the verifier that ended in an error is kept apart from a signature found invalid,
  // which is handled next. `error` is dereferenced only on this path.
  if (!v.ok()) {
    r.Fail(console::SprintfBlanked("Verify error: %v", *v.error));
    return false;
  }
  if (!v.result.signature_valid) {
    r.Fail("Verification FAILED");
    if (!v.result.error.empty()) {
      r.Info(console::SprintfBlanked("  %s", v.result.error));
    }
    // Without a resolved document there is no copy to name, and SayDocumentCopy would fall to its
    // last branch and call it the published one.
    if (v.result.did_resolved) {
      SayDocumentCopy(r, v.result, options);
    }
    return false;
  }
  r.Ok("Verification PASSED");
  r.Info(console::SprintfBlanked("  Signer: %s#%s", v.result.signer_did, v.result.key_id));
  SayDocumentCopy(r, v.result, options);
  // Shown for information: whatever these two states are, a valid signature passes the test.
  r.Info(console::SprintfBlanked("  Authenticity: %s | Trust: %s", v.result.authenticity.state, v.result.trust.state));
  return true;
}

// Needs both status 200 and a true "success", tested separately so the report shows which one was
// missing. The number of files removed does not affect the result, so zero is fine.
bool TestCleanup(const Run& run) {
  console::Report& r = run.report;
  r.Header("Cleanup (/cleanup)");
  auto answer = run.client.AuthPost(run.ApiUrl("/cleanup"), "application/json", "");
  if (!answer) {
    r.Fail(console::SprintfBlanked("Error: %v", answer.error()));
    return false;
  }
  const json::Value reply = json::ObjectOrEmpty(answer->body);
  if (answer->status != 200) {
    r.Fail(console::SprintfBlanked("HTTP %d", answer->status));
    return false;
  }
  if (!json::TrueAt(reply, "success")) {
    r.Fail(console::SprintfBlanked("success=false: %s", reply.StringAt("error")));
    return false;
  }
  // Stays 0 when "deleted" is absent or not a number. Otherwise the value comes through a double
  // and loses any fraction: 3 is read as 3.0 and printed as 3.
  long long deleted = 0;
  if (const json::Value* n = reply.Find("deleted"); n != nullptr && n->is_number()) {
    deleted = static_cast<long long>(n->AsDouble().value_or(0));
  }
  r.Ok(console::SprintfBlanked("Cleanup OK — %d temp file(s) removed", deleted));
  return true;
}

}  // namespace quorvane::testlocal
