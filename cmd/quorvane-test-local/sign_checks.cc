// sign, verify and cleanup: a test file signed by the service, its sidecar verified here, the staging emptied.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "build_settings.h"
#include "cmd/quorvane-test-local/checks.h"
#include "internal/console/safe_text.h"
#include "internal/dns/check.h"
#include "internal/verifier/verifier.h"
#include "platform/json/lenient.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::testlocal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTestFileName = "quorvane-api-test.txt";

fs::path SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
}

// PrivateFolder is a folder of this run alone in the system's temporary directory (mode 0700, a random name,
// made exclusively), removed with what it holds when it goes: no other user can plant a link at the names
// written in it, and two runs never meet.
class PrivateFolder {
 public:
  static errors::Result<std::unique_ptr<PrivateFolder>> Make() {
    std::string pattern = (SystemTempDir() / "quorvane-api-test-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(errors::PathError("mkdtemp", pattern, errno));
    }
    return std::unique_ptr<PrivateFolder>(new PrivateFolder(pattern));
  }
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const fs::path& Path() const { return path_; }

  // Write creates `name` in the folder, refusing one that is there already.
  errors::Result<fs::path> Write(std::string_view name, std::string_view bytes) const {
    const fs::path file = path_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      return std::unexpected(errors::PathError("create", file.native(), errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(errors::PathError("write", file.native(), code));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      return std::unexpected(errors::PathError("close", file.native(), errno));
    }
    return file;
  }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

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

}  // namespace

SignOutcome TestSign(const Run& run) {
  console::Report& r = run.report;
  r.Header("Sign Test File (/sign)");
  SignOutcome out;
  out.text = text::Sprintf("Quorvane API Test — %s\n", text::Time::Now().Local().FormatRFC3339());
  const std::string body = text::Sprintf(R"({"files":[{"filename":"%s","content":"%s"}]})", kTestFileName,
                                         text::Base64Encode(out.text));
  auto answer = run.client.AuthPost(run.ApiUrl("/sign"), "application/json", body);
  if (!answer) {
    r.Fail(console::SprintfBlanked("Error: %v", answer.error()));
    return out;
  }
  const json::Value reply = json::ObjectOrEmpty(answer->body);
  if (answer->status != 200 || !json::TrueAt(reply, "success")) {
    r.Fail(console::SprintfBlanked("HTTP %d — %s", answer->status, reply.StringAt("error")));
    return out;
  }
  if (const json::Value* files = reply.Find("signed_files"); files != nullptr && files->is_array()) {
    for (const json::Value& f : files->items()) {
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

bool TestVerify(const Run& run, const SignOutcome& signed_outcome) {
  console::Report& r = run.report;
  r.Header(console::SprintfBlanked("Verify Signed File (%s)", build::kTestLocalVerifierLabel));
  if (!signed_outcome.passed || signed_outcome.files.empty()) {
    r.Fail("No sign result — skipping verify");
    return false;
  }
  const std::string sidecar = FetchSidecar(run, signed_outcome.files.front());
  if (sidecar.empty()) {
    r.Fail("Cannot retrieve .vrfy content");
    return false;
  }
  auto folder = PrivateFolder::Make();
  if (!folder) {
    r.Fail(console::SprintfBlanked("Verify error: %v", folder.error()));
    return false;
  }
  auto document = (*folder)->Write(kTestFileName, signed_outcome.text);
  auto sidecar_file = (*folder)->Write(std::string(kTestFileName) + ".vrfy", sidecar);
  if (!document || !sidecar_file) {
    r.Fail(console::SprintfBlanked("Verify error: %v", !document ? document.error() : sidecar_file.error()));
    return false;
  }

  verifier::VerifyOptions options;
  options.dns.resolver = dns::ResolverFromEnvironment();
  const verifier::Verification v = verifier::Verify(document->native(), sidecar_file->native(), options);
  if (!v.ok()) {
    r.Fail(console::SprintfBlanked("Verify error: %v", *v.error));
    return false;
  }
  if (!v.result.signature_valid) {
    r.Fail("Verification FAILED");
    if (!v.result.error.empty()) {
      r.Info(console::SprintfBlanked("  %s", v.result.error));
    }
    return false;
  }
  r.Ok("Verification PASSED");
  r.Info(console::SprintfBlanked("  Signer: %s#%s", v.result.signer_did, v.result.key_id));
  r.Info(console::SprintfBlanked("  Authenticity: %s | Trust: %s", v.result.authenticity.state, v.result.trust.state));
  return true;
}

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
  long long deleted = 0;
  if (const json::Value* n = reply.Find("deleted"); n != nullptr && n->is_number()) {
    deleted = static_cast<long long>(n->AsDouble().value_or(0));
  }
  r.Ok(console::SprintfBlanked("Cleanup OK — %d temp file(s) removed", deleted));
  return true;
}

}  // namespace quorvane::testlocal
