// The decisions quorvane-sign makes before it signs: what to do with an existing signature, which profile
// signs, which presentation shows the outcome, and the metadata from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvane-sign/request.h"
#include "internal/signer/signer.h"

namespace quorvane::sign {

inline constexpr std::string_view kMetadataVariable = "QUORVANE_METADATA";

// ProfileChoice is one profile offered for signing.
struct ProfileChoice {
  std::string name;
  std::string did;
  std::string key_id;  // without "#"
  std::string key_type;
  bool active = false;  // the name is config.json's activeProfile
};

// ValidIfExists tells whether `mode` is exactly "ask", "replace" or "keep".
bool ValidIfExists(std::string_view mode);

// VrfyExists tells whether path + ".vrfy" exists and is no directory; a failed query counts as absent.
bool VrfyExists(std::string_view path);

// ResolveIfExists settles "ask" into "replace" or "keep": no sidecar replaces; asking only when the user can
// be asked, else replacing.
std::string ResolveIfExists(std::string_view mode, std::string_view path);

// ListProfiles gives the profiles of config.json, the active one first and then by name; none when it cannot
// be loaded.
std::vector<ProfileChoice> ListProfiles();

// ResolveProfile gives `name` when it is set; else, with two or more profiles and a user to ask, the one
// picked from the menu; else "" (the active profile).
std::string ResolveProfile(std::string_view name);

// ReadMetadata parses a JSON object of texts; members that are not texts and text that is no JSON object
// add nothing. Nothing is ever reported.
signer::Metadata ReadMetadata(const char* json_text);

// UseTUI tells whether the full-screen interface shows this run: asked for with --tui, or by default when no
// flag asks for other output and both standard output and standard input are terminals (a list piped into
// a loop of runs is no one's keys); --no-tui always wins.
bool UseTUI(const Request& request, bool stdout_is_terminal, bool stdin_is_terminal = true);

}  // namespace quorvane::sign
