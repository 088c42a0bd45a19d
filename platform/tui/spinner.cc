/*
 * Steps an animation forward by value: an accepted tick yields a changed copy and the command for
 * the following tick, so the caller must keep the returned Spinner and run the returned command.
 */
#include "platform/tui/spinner.h"

#include <atomic>

namespace quorvane::tui {
namespace {

std::atomic<int> next_spinner_id{1};
const std::string kNoFrame;

}  // namespace

// Copies keep their source's id; only this constructor takes a new one.
Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(next_spinner_id.fetch_add(1)) {}

Spinner Spinner::WithStyle(Style style) const {
  Spinner s = *this;
  s.style_ = std::move(style);
  return s;
}

Cmd Spinner::Tick() const { return tui::Tick(interval_, SpinnerTickMsg{id_, tag_}); }

std::pair<Spinner, Cmd> Spinner::Update(const Msg& msg) const {
  const auto* tick = msg.Get<SpinnerTickMsg>();
  if (tick == nullptr || tick->id != id_ || tick->tag != tag_) {
    return {*this, Cmd()};
  }
  Spinner next = *this;
  // The new tag makes the tick just used stale, so a second delivery is refused.
  ++next.tag_;
  if (!frames_.empty()) {
    next.frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
  }
  return {next, next.Tick()};
}

const std::string& Spinner::Frame() const { return frames_.empty() ? kNoFrame : frames_[frame_]; }

std::string Spinner::View() const { return style_.Render(Frame()); }

}  // namespace quorvane::tui
