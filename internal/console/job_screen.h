// The job screen the full-screen programs share: a title, the job running beside the event loop under a
// spinner, then either its error or its steps revealed one every 150 ms before a result box and a badge.
// Each program keeps only its own phases (questions, menus) and texts; the loop pieces, the views and the
// run around the event loop are these.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/console/error_line.h"
#include "platform/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"
#include "platform/tui/palette.h"
#include "platform/tui/pending.h"
#include "platform/tui/program.h"
#include "platform/tui/spinner.h"
#include "platform/tui/steps.h"

namespace quorvane::console {

inline constexpr std::chrono::milliseconds kRevealInterval{150};

// RevealNextMsg reveals one more step of a finished job.
struct RevealNextMsg {};

// QuitKeys says which keys leave a screen: q, Esc and Ctrl+C on a job screen; only Esc and Ctrl+C where q is
// typed or not offered (an input, a look-up, a numbered menu); only q and Ctrl+C where Esc is the screen's
// own (a list's filter).
enum class QuitKeys { kQEscCtrlC, kEscCtrlC, kQCtrlC };

// IsQuitKey: `key` leaves a screen of that kind.
bool IsQuitKey(std::string_view key, QuitKeys keys = QuitKeys::kQEscCtrlC);

// Leave is the update that ends the event loop: the model, marked `quitting` where it keeps that, and
// tui::Quit.
template <class M>
std::pair<M, tui::Cmd> Leave(M m) {
  if constexpr (requires { m.quitting = true; }) {
    m.quitting = true;
  }
  return {std::move(m), tui::Quit()};
}

// TurnSpinner takes the spinner's tick: its next frame, and the command of the tick after it (none for a tick
// of another spinner or an older one). Any other message gives nothing, for the model to go on with.
std::optional<tui::Cmd> TurnSpinner(tui::Spinner& spinner, const tui::Msg& msg);

// RevealSteps starts revealing: none shown yet, the first after one interval.
tui::Cmd RevealSteps(tui::StepList& steps);
// RevealOne shows one more step on a RevealNextMsg: the next tick while steps are left, none (and `all_done`
// set) once the last is shown.
tui::Cmd RevealOne(tui::StepList& steps, bool& all_done);

// The views. Text is wrapped to the screen's width (80 columns until a window size is known), however
// narrow, so no word is lost; a screen too short for it scrolls (see ScrollView).
// JobTitle is the title line (without its padding on a screen too narrow for it).
std::string JobTitle(const tui::palette::Look& look, std::string_view title, int width);
// JobSteps is the step list, a step too wide for the screen continuing under its label.
std::string JobSteps(const tui::StepList& steps, int width);
// JobFacts is a grey line under the title (a file's name, made safe by the caller).
std::string JobFacts(std::string_view text, int width);
// JobWorking is the spinner with what is being done and the footer "Press q to cancel" (or `footer`);
// JobFooter is a footer line. Both wrap to the screen's width.
std::string JobWorking(const tui::Spinner& spinner, std::string_view doing, int width,
                       std::string_view footer = "Press q to cancel");
// JobError is "Error: <error>" in red, the error made safe, and the footer "Press q to quit".
std::string JobError(const errors::Error& error, int width);
// JobResult is `box_text` (made safe by the caller) in the look's box, the badge and "Press q to quit"; on a
// screen too narrow for them the box gives way to the bare text and the badge loses its padding.
std::string JobResult(const tui::palette::Look& look, std::string_view box_text, std::string_view badge, int width);
std::string JobFooter(std::string_view text, int width);

// Wrapped wraps `text` to `width` cells less the indent's, putting `indent` before every line.
std::string Wrapped(std::string_view text, int width, std::string_view indent);

// ScrollView shows `view` whole when it fits `height` lines (or the height is not known); otherwise the
// window of height - 1 lines from `offset` (kept within the view) and a last line, "↑/↓ <first>-<last>/<lines>".
std::string ScrollView(std::string_view view, int height, int offset);
// ScrollLines is how many lines the view has, and MaxScroll the furthest offset ScrollView goes to.
int ScrollLines(std::string_view view);
int MaxScroll(std::string_view view, int height);
// IsScrollKey: the keys that move a view that does not fit (up, down, PgUp, PgDn, Home, End).
bool IsScrollKey(std::string_view key);

// Scrolling puts a full-screen model in a window that scrolls when the screen is too short for its view:
// the window follows the view's end (where the job's outcome and the keys to leave are) until the user
// scrolls, the scroll keys then move it, and every other message goes to the model. A model whose own
// screens use the arrow keys (a menu) says with `bool ScrollsNow() const` when its view may scroll, and one
// whose screen reads from the top (a long menu) says so with `bool ShowsTop() const`: the window then starts
// at the top instead, and follows the end again once the model no longer says so.
template <class M>
class Scrolling {
 public:
  explicit Scrolling(M inner) : inner_(std::move(inner)) {}
  tui::Cmd Init() const { return inner_.Init(); }
  std::pair<Scrolling, tui::Cmd> Update(const tui::Msg& msg) const {
    Scrolling next = *this;
    if (const auto* size = msg.Get<tui::WindowSizeMsg>()) {
      next.height_ = size->height;
    }
    if (!next.Scrolls()) {
      next.offset_ = 0;
      next.follow_ = true;
    } else if (const auto* key = msg.Get<tui::KeyMsg>(); key != nullptr && IsScrollKey(key->name)) {
      const std::string view = inner_.View();
      const int max = MaxScroll(view, height_);
      if (max > 0) {
        next.offset_ = Moved(key->name, follow_ ? Resting(max) : std::min(offset_, max), max);
        next.follow_ = next.offset_ == Resting(max);
        return {std::move(next), {}};
      }
    }
    auto [model, cmd] = inner_.Update(msg);
    next.inner_ = std::move(model);
    if (next.Top() != Top()) {
      next.offset_ = 0;
      next.follow_ = true;
    }
    return {std::move(next), std::move(cmd)};
  }
  std::string View() const {
    const std::string view = inner_.View();
    if (!Scrolls()) {
      return view;
    }
    return ScrollView(view, height_, follow_ ? Resting(MaxScroll(view, height_)) : offset_);
  }
  const M& Inner() const { return inner_; }
  int Offset() const { return offset_; }

 private:
  bool Scrolls() const {
    if constexpr (requires { inner_.ScrollsNow(); }) {
      return inner_.ScrollsNow();
    } else {
      return true;
    }
  }
  bool Top() const {
    if constexpr (requires { inner_.ShowsTop(); }) {
      return inner_.ShowsTop();
    } else {
      return false;
    }
  }
  // Resting is where the window stays until the user scrolls: the top, or the end.
  int Resting(int max) const { return Top() ? 0 : max; }
  int Moved(std::string_view key, int at, int max) const {
    const int page = std::max(height_ - 2, 1);
    if (key == "up") {
      return std::max(at - 1, 0);
    }
    if (key == "down") {
      return std::min(at + 1, max);
    }
    if (key == "pgup") {
      return std::max(at - page, 0);
    }
    if (key == "pgdown") {
      return std::min(at + page, max);
    }
    return key == "home" ? 0 : max;
  }

  M inner_;
  int height_ = 0;
  int offset_ = 0;
  bool follow_ = true;
};

// JobRecord keeps what a job did outside the model, so that a screen that failed, or that the user left
// while the job ran, still tells it.
struct JobRecord {
  std::optional<errors::Error> err;
  std::string written;  // the lines that name what was written, made safe
};

// Recorded wraps a job so that its outcome goes into `record` (as `keep` puts it there) as well as to the
// model.
template <class Done, class... Args>
std::function<Done(Args...)> Recorded(std::function<Done(Args...)> job, std::shared_ptr<JobRecord> record,
                                      std::type_identity_t<std::function<void(const Done&, JobRecord&)>> keep) {
  return [job = std::move(job), record = std::move(record), keep = std::move(keep)](Args... args) {
    Done done = job(std::forward<Args>(args)...);
    keep(done, *record);
    return done;
  };
}

// FinishJobScreen runs after the event loop and the job's wait: when the screen failed it says so and
// tells what the job did (its error, or what it wrote) and gives 1. Otherwise a failure the screen showed
// (`shown`) is a failure, and so is a failed job, shown or not ("quorvane-x f && rm f" must not go on), its
// error said here when the screen never showed it; leaving before the job began is none. It gives the exit
// status.
int FinishJobScreen(const errors::Status& screen, bool shown, const JobRecord& record);

// RunJobScreen runs a job screen's model in the event loop on the alternate screen, in a Scrolling window,
// and gives the exit status of FinishJobScreen, a failure in the model's `err` counting as shown. The work
// `pending` counts finishes before it returns, with the terminal already restored: leaving never cuts off a
// file being written or leaves a temporary one behind. `record` is read only then.
template <class M>
int RunJobScreen(M model, tui::PendingWork& pending, const JobRecord& record) {
  auto ran = tui::Run(Scrolling(std::move(model)));
  pending.Wait();
  const bool shown = ran && ran->Inner().err.has_value();
  return FinishJobScreen(ran ? errors::Status{} : errors::Status(std::unexpected(ran.error())), shown, record);
}

}  // namespace quorvane::console
