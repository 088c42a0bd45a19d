// STUBS: the commands that the dispatch names but that are not built yet. Each says so on standard error
// and ends the run with status 1. Their own files replace them: the full-screen menu.
#pragma once

namespace quorvane::setupcli {

int RunMenu();

}  // namespace quorvane::setupcli
