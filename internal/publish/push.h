// The push: the local DID documents of this installation uploaded to the enrolment service, each through
// setup::PushDocument. Self-managed profiles have no upload channel and are told so.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/publish/context.h"

namespace quorvane::publish {

struct PushRequest {
  std::filesystem::path home;  // the home directory whose documents go up
  std::string selector;        // a profile name or signing key id; empty: every profile
  ClientFor client_for;
};

struct PushSummary {
  bool matched = false;  // some profile matched the selector
  bool failed = false;   // some push tried failed, or a professional's sidecar was missing
};

// Push pushes the document of every profile the selector matches, one after the other, with a line for each
// file; a failure is a line and the next profile is taken. It fails only when config.json does not load.
errors::Result<PushSummary> Push(const PushRequest& request, const console::Progress& progress);

}  // namespace quorvane::publish
