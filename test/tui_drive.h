// Running a full-screen model as a value, for tests: its commands carried out at once and their messages fed
// back, and its view without colours.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "platform/tui/cmd.h"
#include "platform/tui/input.h"
#include "platform/tui/spinner.h"

namespace quorvane::test {

// Drive carries out `cmd` and feeds back every message it yields until nothing more comes; it never follows
// spinner ticks or cursor blinks, which come forever.
template <class M>
M Drive(M m, const tui::Cmd& cmd) {
  std::vector<tui::Msg> pending = tui::RunNow(cmd);
  while (!pending.empty()) {
    tui::Msg msg = pending.front();
    pending.erase(pending.begin());
    if (msg.Is<tui::SpinnerTickMsg>() || msg.Is<tui::BlinkMsg>()) {
      continue;
    }
    auto [next, c] = m.Update(msg);
    m = std::move(next);
    for (tui::Msg& more : tui::RunNow(c)) {
      pending.push_back(std::move(more));
    }
  }
  return m;
}

// Plain drops the colour and attribute sequences from a view.
inline std::string Plain(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

}  // namespace quorvane::test
