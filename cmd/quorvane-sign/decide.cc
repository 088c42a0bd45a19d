/*
 * Settles the choices for one signing run from the request, the disk, the configuration and the
 * console. The functions share no state: each answers from its arguments and from what it reads at
 * that moment. ResolveIfExists builds on VrfyExists and ResolveProfile on ListProfiles; both show
 * a menu only on an interactive console and otherwise fall back to a fixed answer. A configuration
 * or metadata text that cannot be read gives an empty result, not an error.
 */
#include "cmd/quorvane-sign/decide.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/config/config.h"
#include "internal/console/prompt.h"
#include "internal/console/safe_text.h"
#include "internal/signer/names.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::sign {

bool ValidIfExists(std::string_view mode) { return mode == "ask" || mode == "replace" || mode == "keep"; }

bool VrfyExists(std::string_view path) {
  struct stat st {};
  // The suffix goes after the whole name, extension included: report.pdf is looked up as
  // report.pdf.vrfy in the same directory.
  const std::string sidecar = std::string(path) + std::string(signer::kSidecarSuffix);
  return ::stat(sidecar.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ResolveIfExists(std::string_view mode, std::string_view path) {
  // Tested before the mode, so even "keep" turns into "replace" when there is no signature to
  // keep.
  if (!VrfyExists(path)) {
    return "replace";
  }
  // Any other mode is returned as it stands, so it has to pass ValidIfExists beforehand.
  if (mode != "ask") {
    return std::string(mode);
  }
  if (!console::Interactive()) {
    return "replace";
  }
  const std::vector<console::Choice> choices = {
      {"replace", "sign again and overwrite it", true},
      {"keep", "leave the existing signature alone", false},
  };
  return console::Choose(console::Sprintf("A signature already exists for %s:\n  %s", text::BaseName(path),
                                          std::string(path) + std::string(signer::kSidecarSuffix)),
                         choices);
}

// With profiles a, b and c, and c active, the loop collects a, b, c and the partition makes it c,
// a, b. If the active name matches no profile, the order stays a, b, c.
std::vector<ProfileChoice> ListProfiles() {
  auto config = config::Load(config::ConfigPath());
  if (!config) {
    return {};
  }
  std::vector<ProfileChoice> out;
  for (const auto& [name, profile] : config->profiles) {
    out.push_back({name, profile.did, profile.key_id, profile.key_type, name == config->active_profile});
  }
  // Stable: the map gives the names in byte order already.
  std::stable_partition(out.begin(), out.end(), [](const ProfileChoice& p) { return p.active; });
  return out;
}

std::string ResolveProfile(std::string_view name) {
  if (!name.empty()) {
    return std::string(name);
  }
  const std::vector<ProfileChoice> profiles = ListProfiles();
  // A configuration that fails to load also ends here, because ListProfiles is then empty.
  if (profiles.size() < 2 || !console::Interactive()) {
    return "";
  }
  std::vector<console::Choice> choices;
  // A complete detail reads like "did:web:x  #k1  (ed25519)  ← active"; an empty key id or type
  // drops out together with its punctuation.
  for (const ProfileChoice& p : profiles) {
    std::string detail = p.did;
    if (!p.key_id.empty()) {
      detail += "  #" + p.key_id;
    }
    if (!p.key_type.empty()) {
      detail += "  (" + p.key_type + ")";
    }
    if (p.active) {
      detail += "  ← active";
    }
    choices.push_back({p.name, std::move(detail), p.active});
  }
  return console::Choose("Which identity should sign this document?", choices);
}

signer::Metadata ReadMetadata(const char* json_text) {
  signer::Metadata out;
  // The null test comes first because the pointer is dereferenced right after it.
  if (json_text == nullptr || *json_text == '\0') {
    return out;
  }
  auto value = json::Parse(json_text);
  if (!value || !value->is_object()) {
    return out;
  }
  for (const auto& [key, member] : value->members()) {
    if (member.is_string()) {
      out[key] = member.text();
    }
  }
  return out;
}

bool UseTUI(const Request& request, bool stdout_is_terminal, bool stdin_is_terminal) {
  bool tui = request.tui;
  // --verbose alone on a terminal fails this condition and leaves tui false, while --tui --verbose
  // skips the block with tui already true.
  if (!request.tui && !request.no_tui && !request.verbose && !request.local && stdout_is_terminal &&
      stdin_is_terminal) {
    tui = true;
  }
  return tui && !request.no_tui;
}

}  // namespace quorvane::sign
