// A spinner: frames shown in turn, one per interval, driven by its own tick messages so that several
// spinners (or a spinner started twice) never speed each other up.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/tui/cmd.h"
#include "platform/tui/style.h"

namespace quorvane::tui {

// The eight braille frames the full-screen programs use, each followed by a blank.
inline const std::vector<std::string>& BrailleFrames() {
  static const std::vector<std::string> kFrames = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  return kFrames;
}

// SpinnerTickMsg belongs to one spinner (`id`) and to one generation of its ticks (`tag`).
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  // A spinner needs at least one frame; with none it draws nothing.
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);
  Spinner() : Spinner(BrailleFrames(), std::chrono::milliseconds(100)) {}

  Spinner WithStyle(Style style) const;

  // Tick is the command that brings the next frame after one interval; give it from Init.
  Cmd Tick() const;
  // Update takes the spinner's own tick: the next frame, and the tick after it. Any other message, and a
  // tick of another spinner or an older generation, changes nothing and gives no command.
  std::pair<Spinner, Cmd> Update(const Msg& msg) const;

  // View is the current frame in the spinner's style.
  std::string View() const;
  const std::string& Frame() const;
  int FrameIndex() const { return frame_; }
  std::chrono::milliseconds Interval() const { return interval_; }
  int Id() const { return id_; }

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  Style style_;
  int id_ = 0;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace quorvane::tui
