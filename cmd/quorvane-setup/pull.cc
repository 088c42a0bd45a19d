#include "cmd/quorvane-setup/pull.h"

#include <iostream>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"

namespace quorvane::setupcli {

publish::PullRequest PullRequestForRun() {
  return {.home = config::QuorvaneDir(), .client_for = IdentityClient};
}

int RunPull() {
  if (auto pulled = publish::Pull(PullRequestForRun(), {std::cout, std::cerr}); !pulled) {
    return ReportError(pulled.error());
  }
  return 0;
}

}  // namespace quorvane::setupcli
