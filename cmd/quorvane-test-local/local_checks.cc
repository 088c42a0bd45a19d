// local_config and key_match: the installation's configuration and the DID document published for it.
#include <filesystem>

#include "cmd/quorvane-test-local/checks.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "platform/json/reader.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::testlocal {
namespace {

namespace fs = std::filesystem;

// Works on its own copy of the text, so the caller's string is untouched.
std::string Replace(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) {
      c = to;
    }
  }
  return s;
}

// FirstChars keeps at most `n` characters (code points) of `s`.
std::string FirstChars(std::string_view s, std::size_t n) {
  // `at` is an offset in bytes while `count` counts characters, so the two drift apart as soon as
  // a character takes more than one byte.
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) {
    // Steps over the first byte of a character, then over its UTF-8 continuation bytes, those of
    // the form 10xxxxxx. For "é" (C3 A9) `at` goes from 0 to 1, then A9 & C0 is 80 and it goes to
    // 2, all for one count. The size test in the inner loop stops a sequence cut short at the end
    // of the text.
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) {
      ++at;
    }
  }
  return std::string(s.substr(0, at));
}

}  // namespace

std::string Run::ApiUrl(std::string_view path) const {
  return text::Sprintf("https://localhost:%d%s", api_port, path);
}

std::string Run::StaticUrl(std::string_view path) const {
  return text::Sprintf("https://localhost:%d%s", static_port, path);
}

// Goes from config.json to the active profile to the key files it names. Each of the first steps
// ends the test when it fails, because the next needs its result; the key files are both looked
// at, so one run reports every missing one. They are checked for existence only.
bool TestLocalConfig(const Run& run) {
  console::Report& r = run.report;
  r.Header("Local DID Configuration (~/.quorvane/config.json)");
  auto cfg = config::Load(run.home / config::kConfigFileName);
  if (!cfg) {
    r.Fail("config.json missing or invalid");
    r.Info("Run: quorvane-setup");
    return false;
  }
  r.Ok(console::SprintfBlanked("config.json  (version %s)", cfg->version));
  // Tested before the profile is loaded, so that the report tells a name that was not set from a
  // name that has no profile.
  if (cfg->active_profile.empty()) {
    r.Fail("activeProfile not set");
    return false;
  }
  r.Info(console::SprintfBlanked("activeProfile: %s", cfg->active_profile));
  auto profile = config::LoadProfile(*cfg, "");
  if (!profile) {
    r.Fail(console::SprintfBlanked("Profile '%s' not found", cfg->active_profile));
    return false;
  }
  r.Info(console::SprintfBlanked("DID    : %s", profile->did));
  r.Info(console::SprintfBlanked("keyId  : %s", profile->key_id));

  // Starts false because the private key is required: an unset path and a missing file both leave
  // it so.
  bool key_ok = false;
  if (profile->private_key_path.empty()) {
    r.Fail("privateKeyPath not set");
  } else if (files::Exists(profile->private_key_path)) {
    r.Ok(console::SprintfBlanked("privateKeyPath  exists: %s", profile->private_key_path));
    key_ok = true;
  } else {
    r.Fail(console::SprintfBlanked("privateKeyPath  NOT FOUND: %s", profile->private_key_path));
  }
  // Starts true because the encryption key is optional: a profile with no path for it passes, but
  // a path that leads nowhere fails the test.
  bool encrypt_ok = true;
  if (!profile->encrypt_key_path.empty()) {
    encrypt_ok = files::Exists(profile->encrypt_key_path);
    if (encrypt_ok) {
      r.Ok(console::SprintfBlanked("encryptKeyPath  exists: %s", profile->encrypt_key_path));
    } else {
      r.Fail(console::SprintfBlanked("encryptKeyPath  NOT FOUND: %s", profile->encrypt_key_path));
    }
  }
  // Either answer is fine for the local copy, so this is reported and left out of the result.
  if (files::Exists((run.home / "did.json").native())) {
    r.Info("did.json  present (local copy — web is authoritative)");
  } else {
    r.Info("did.json  not present locally (will be fetched from web)");
  }
  return key_ok && encrypt_ok;
}

// Passes when the profile's DID leads to a document fetched with status 200, whose id equals that
// DID and which lists at least one verification method. The entries themselves are only printed.
bool TestKeyMatch(const Run& run) {
  console::Report& r = run.report;
  r.Header("Published DID Document (.well-known/did.json)");
  // Loads the configuration again instead of relying on TestLocalConfig, since RunAll calls this
  // test whatever that one returned.
  auto cfg = config::Load(run.home / config::kConfigFileName);
  if (!cfg) {
    r.Fail("config.json missing");
    return false;
  }
  auto profile = config::LoadProfile(*cfg, "");
  if (!profile) {
    r.Fail("active profile not found");
    return false;
  }
  constexpr std::string_view kPrefix = "did:web:";
  const std::string& did = profile->did;
  auto url = didcore::DIDToURL(did);
  // The prefix test also guards the substr in the connection message below, which cuts off these
  // eight characters and would throw on a shorter string.
  if (!did.starts_with(kPrefix) || !url) {
    r.Fail(console::SprintfBlanked("DID not set or unexpected format: %q", did));
    return false;
  }
  r.Info(console::SprintfBlanked("DID    : %s", did));
  r.Info(console::SprintfBlanked("Fetch  : %s", *url));

  // The published document is fetched as anyone would: verified, against the system's trusted roots.
  http::Request req;
  req.timeout = kRequestTimeout;
  auto answer = http::Get(*url, req);
  if (!answer) {
    // Shows the place in readable form: did:web:example.com:users:alice becomes
    // example.com/users/alice.
    r.Fail(console::SprintfBlanked("Cannot connect to %s", Replace(did.substr(kPrefix.size()), ':', '/')));
    return false;
  }
  if (answer->status != 200) {
    r.Fail(console::SprintfBlanked("HTTP %d — did.json not found", answer->status));
    return false;
  }
  auto doc = json::Parse(answer->body);
  if (!doc || !doc->is_object()) {
    // Text that does not parse and JSON of the wrong kind share this message. The parse error may
    // be read only when there is no document, hence the choice on `doc`.
    r.Fail(console::SprintfBlanked(
        "Invalid JSON: %v",
        doc ? console::SprintfBlanked("want a JSON object, got %s", json::KindName(doc->kind())) : doc.error().Text()));
    return false;
  }
  const std::string id(doc->StringAt("id"));
  // The comparison is exact. An empty id cannot slip through, because `did` holds at least the
  // prefix.
  if (id != did) {
    r.Fail(console::SprintfBlanked("Published id '%s' does not match config DID '%s'", id, did));
    return false;
  }
  r.Ok(console::SprintfBlanked("DID id matches: %s", id));
  const json::Value* methods = doc->Find("verificationMethod");
  // A missing member, one that is not an array and an empty array all count as no entries; the
  // order of the tests keeps items() away from the first two.
  if (methods == nullptr || !methods->is_array() || methods->items().empty()) {
    r.Fail("No verificationMethod entries");
    return false;
  }
  r.Ok(console::SprintfBlanked("%d verification method(s) found:", methods->items().size()));
  for (const json::Value& vm : methods->items()) {
    r.Info(console::SprintfBlanked("  %s  [%s]  %s...", vm.StringAt("id"), vm.StringAt("type"),
                                   FirstChars(vm.StringAt("publicKeyMultibase"), 48)));
  }
  r.Ok("Published DID document is reachable and valid");
  return true;
}

}  // namespace quorvane::testlocal
