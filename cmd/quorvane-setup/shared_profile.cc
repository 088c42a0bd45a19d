/*
 * Works as a chain of refusals: each failed check prints its reason and returns, so the
 * publication starts with a name and token given, a managed config, a resolved identity and a
 * known environment. Then one request carries the config, an API client and both output streams
 * into publish::PublishSharedProfile, which does the work and writes its own progress. What comes
 * back has three outcomes: an error, a run that had nothing to publish, and a publication that is
 * summed up between two rules. Config is read before the token is looked at, and it is moved into
 * the request, so nothing may use it afterwards.
 */
#include "cmd/quorvane-setup/shared_profile.h"

#include <iostream>
#include <optional>

#include "cmd/quorvane-setup/dispatch.h"
#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/console/safe_text.h"
#include "internal/publish/shared_profile.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

// A business identity without a role counts as the organisation itself: an empty role gives
// "business (org)", role "hr" gives "business (hr)". For another kind the role is left out.
std::string KindLabel(const config::Identity& identity) {
  if (identity.kind != "business") {
    return identity.kind;
  }
  return "business (" + (identity.role.empty() ? std::string("org") : identity.role) + ")";
}

}  // namespace

int RunSharedProfile(const std::vector<std::string>& args) {
  flag::Set flags("shared-profile");
  // These are references into `flags`, which ParseFlags fills in: they hold their defaults until
  // it has run, and `flags` must live as long as they are read.
  const std::string& name = flags.String("shared-profile", "", "shared profile name (e.g. finance)");
  const std::string& token = flags.String("action-token", "", "one-time token from the dashboard");
  const bool& rotate = flags.Bool("rotate", false, "generate new keys and re-grant every holder");
  const std::string& signer_name =
      flags.String("signer", "", "profile whose key signs the bundles (default: the active profile)");
  const std::string& identity_id = flags.String(
      "identity", "", "business identity this profile belongs to (default: the active profile's)");
  if (auto status = ParseFlags(flags, args)) {
    return *status;
  }
  // Just these two are required; an empty --signer or --identity stands for the active profile's.
  if (name.empty() || token.empty()) {
    return ReportLine(
        "Usage: quorvane-setup business --shared-profile NAME --action-token TOKEN [--rotate] [--signer PROFILE]\n");
  }
  // A name such as "fin-ance" ends the command here, before config.json is read or a request is
  // built with it.
  if (!ValidateLabel(name)) {
    return ReportLine(console::Sprintf("Error: invalid profile name %q\n", name));
  }
  std::optional<config::Config> config = LoadConfigIfExists();
  if (!config || !config->IsManaged()) {
    return ReportLine(
        "Error: this machine is not enrolled with the business (no managed config.json).\n"
        "       Run this on the admin's machine: the one set up with the organisation token or a member "
        "invite.\n");
  }
  auto identity = config->PublishIdentity(identity_id);
  if (!identity) {
    return ReportError(identity.error());
  }
  // The error already holds the exit status, so it is returned as it is and nothing more is
  // printed here.
  auto environment = EnvForToken(token);
  if (!environment) {
    return environment.error().status;
  }
  if (const std::string banner = setup::EnvBanner(); !banner.empty()) {
    std::cout << console::Sprintf("  %s\n", banner);
  }
  std::cout << console::Sprintf("  Identity: %s (%s)\n", identity->id, KindLabel(identity->identity)) << std::flush;

  // Copied out before the request below takes the whole config by move.
  std::string customer = identity->identity.customer_id;
  auto done = publish::PublishSharedProfile({.home = config::QuorvaneDir(),
                                             .name = name,
                                             .rotate = rotate,
                                             .signer = signer_name,
                                             .config = std::move(*config),
                                             .customer_id = std::move(customer),
                                             .identity_id = identity->id,
                                             .client = setup::NewAPIClient(environment->APIHost(), token),
                                             .install_frame = Rule(50, kDoubleRule)},
                                            {std::cout, std::cerr});
  // Stopped brings its lines ready for the user, so they are printed unchanged; other errors go
  // through ReportError.
  if (!done) {
    if (const auto* stop = errors::Find<publish::Stopped>(done.error())) {
      return ReportLine(stop->lines);
    }
    return ReportError(done.error());
  }
  // No error and nothing published, as when no member waits for a bundle: the publication has said
  // so itself, and the exit status is 0.
  if (!done->published) {
    return 0;
  }
  const setup::SharedPublishResult& answer = done->answer;
  std::string published_line = console::Sprintf("  #%s published: keys v%d, %d bundle(s) stored", answer.profile,
                                                answer.key_version, answer.grants_stored);
  // Version 1 with one grant stored and two holders left reads "keys v1, 1 bundle(s) stored, 2
  // holder(s) still waiting"; at 0 the last part is dropped.
  if (answer.pending_encryption_remaining > 0) {
    published_line += console::Sprintf(", %d holder(s) still waiting", answer.pending_encryption_remaining);
  }
  std::cout << Rule(60, kSingleRule) << "\n"
            << published_line << "\n"
            << "  Each holder's quorvane-service installs it on its next poll (or: quorvane-setup --sync).\n"
            << Rule(60, kSingleRule) << "\n"
            << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
