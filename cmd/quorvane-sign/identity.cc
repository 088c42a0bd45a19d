/*
 * Builds the identity summary as one string from the loaded configuration and writes it to
 * standard output at the end. A configuration that cannot be loaded cuts this short after the
 * version line.
 */
#include "cmd/quorvane-sign/identity.h"

#include <iostream>
#include <string>

#include "cmd/quorvane-sign/request.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"

namespace quorvane::sign {

void ShowSigningIdentity() {
  std::string out = console::Sprintf("Quorvane v%s — Universal Document Signer\n", kVersion);
  auto config = config::Load(config::ConfigPath());
  if (!config) {
    std::cout << out << "Quorvane is not configured. Run quorvane-setup first.\n" << std::flush;
    return;
  }
  if (config->email_map.empty()) {
    out += "No email map configured.\n";
  } else {
    out += "Email → Signing Profile:\n" + std::string(50, '-') + "\n";
    // Several addresses may map to the same profile; each gets its own entry, and each such entry
    // carries the active mark if that profile is active.
    for (const auto& [address, name] : config->email_map) {
      out += console::Sprintf("  %s\n", address);
      out += console::Sprintf("    → profile: %s%s\n", name, name == config->active_profile ? " ← active" : "");
      // A mapped name may have no profile behind it. The lookup uses find, so such an entry just
      // lacks its did line.
      if (auto it = config->profiles.find(name); it != config->profiles.end() && !it->second.did.empty()) {
        out += console::Sprintf("      did: %s\n", it->second.did);
      }
    }
  }
  out += console::Sprintf("\nActive profile: %s\n", config->active_profile);
  // The active name is printed above even when no profile matches it; only these details depend on
  // the match.
  if (auto it = config->profiles.find(config->active_profile); it != config->profiles.end()) {
    out += console::Sprintf("  DID:     %s\n", it->second.did);
    out += console::Sprintf("  Key:     #%s\n", it->second.key_id);
    out += console::Sprintf("  Type:    %s\n", it->second.key_type);
  }
  out += "\nUsage: quorvane-sign <file> [--profile <name>] [--if-exists ask|replace|keep] [--tui]\n";
  std::cout << out << std::flush;
}

}  // namespace quorvane::sign
