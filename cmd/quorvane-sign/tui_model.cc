/*
 * Drives one signing as a state machine held in a value. NewSignTUIModel fills the model and
 * Advance moves it forward until a question needs an answer or signing is due. Update takes one
 * message, changes a copy and returns it with the next command, while View draws whatever state it
 * finds. The signing runs as a command made by SignCmd; its result comes back as a SignDoneMsg,
 * which Update copies in before the steps are revealed one at a time. Advance only marks the
 * signing as begun, so its callers must see that the command is issued as well.
 */
#include "cmd/quorvane-sign/tui_model.h"

#include <filesystem>
#include <sstream>
#include <utility>

#include "cmd/quorvane-sign/present.h"
#include "internal/config/config.h"
#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"
#include "internal/setup/settled_keys.h"
#include "internal/signer/signer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/tui/palette.h"

namespace quorvane::sign {
namespace {

using tui::palette::kAccent;
using tui::palette::kError;
using tui::palette::kPending;
using tui::palette::kSignLook;
using tui::palette::kSuccess;

}  // namespace

// Failures travel back in the message's err field. When the signer cannot be made, err is the only
// field filled; when the signing itself fails, did and key_id are there too.
SignDoneMsg RunSignJob(const SignJob& job) {
  std::ostringstream finished;  // what was finished of killed writers' changes is not printed over the screen
  auto made = setup::ReadSettledKeys(config::QuorvaneDir(), finished, [&] { return signer::New(job.profile); });
  if (!made) {
    return {.err = made.error()};
  }
  SignDoneMsg done{.did = made->did(), .key_id = made->key_id()};
  // A failed publication check is only noted and the signing goes on, so step two can show as
  // failed above a finished signature. In local mode the check is not made and the flag stays
  // false.
  if (!job.local) {
    done.publication_failed = !made->VerifyDIDPublished().has_value();
  }
  auto result = made->SignWithResult(job.file_path, {.reason = job.reason,
                                                     .location = job.location,
                                                     .metadata = job.metadata,
                                                     .no_timestamp = job.no_timestamp,
                                                     .require_timestamp = job.require_timestamp});
  if (!result) {
    done.err = result.error();
    return done;
  }
  done.vrfy_path = result->vrfy_path;
  done.ts_skipped = result->timestamp_skipped;
  // View picks its time line by which string is filled, so ts_time must stay empty when there is
  // no timestamp. The time comes from the single timestamp, the authorities from the whole list.
  if (result->timestamp) {
    done.ts_time = result->timestamp->time;
    done.ts_authority = text::JoinSkippingLeadingEmpty(TSAAuthoritiesOf(result->timestamps), ", ");
  }
  return done;
}

SignTUIModel NewSignTUIModel(const Request& request, SignTUIDeps deps) {
  SignTUIModel m;
  m.file_path = request.document;
  m.profile = request.profile;
  m.local = request.local;
  m.no_timestamp = request.no_timestamp;
  m.require_timestamp = request.require_timestamp;
  m.reason = request.reason;
  m.location = request.location;
  m.metadata = request.metadata;
  m.if_exists = request.if_exists;
  // The dependencies must be in place before Advance runs below, since it may call list_profiles.
  m.deps = std::move(deps);
  m.spinner = tui::Spinner().WithStyle(kSignLook.spinner);
  // PopulateSteps addresses these entries by index, 0 to 4, so a change of order or number here
  // has to be made there too.
  m.steps.steps = {{.label = "Load signing profile"},
                   {.label = m.local ? "Verify DID published (skipped — local mode)" : "Verify DID published"},
                   {.label = "Hash document"},
                   {.label = "Create signature"},
                   {.label = "Write .vrfy file"}};
  m.Advance();
  return m;
}

// Each block tests the phase again, so one call can pass through several phases: an unsigned
// document with a single profile goes from kAskExisting to kSigning at once. It returns early
// where the user must choose or the existing signature is kept.
void SignTUIModel::Advance() {
  if (phase == SignPhase::kAskExisting) {
    const bool exists = VrfyExists(file_path);
    if (if_exists == "ask" && exists) {
      // The labels are also the answers: Answer compares the chosen one with "keep".
      choices = {{"replace", "sign again and overwrite it"}, {"keep", "leave the existing signature alone"}};
      cursor = 0;
      return;
    }
    if (if_exists == "keep" && exists) {
      kept = true;
      all_done = true;
      phase = SignPhase::kKept;
      return;
    }
    phase = SignPhase::kChooseProfile;
  }
  if (phase == SignPhase::kChooseProfile) {
    // The list is read only when the request named no profile. With no profile or just one there
    // is nothing to ask, and the name goes to the signer empty.
    if (profile.empty()) {
      const std::vector<ProfileChoice> profiles = deps.list_profiles();
      if (profiles.size() > 1) {
        // The replace and keep entries may still be here from the question before.
        choices.clear();
        for (const ProfileChoice& p : profiles) {
          std::string detail = p.did;
          if (!p.key_id.empty()) {
            detail += "  #" + p.key_id;
          }
          if (p.active) {
            detail += "  ← active";
          }
          choices.push_back({p.name, detail});
        }
        cursor = 0;
        return;
      }
    }
    phase = SignPhase::kSigning;
  }
  if (phase == SignPhase::kSigning) {
    signing = true;
  }
}

// The command takes copies of the job and of the sign function, because the model it was made from
// is replaced on the next update while the signing still runs.
tui::Cmd SignTUIModel::SignCmd() const {
  SignJob job{.file_path = file_path,
              .profile = profile,
              .local = local,
              .no_timestamp = no_timestamp,
              .require_timestamp = require_timestamp,
              .reason = reason,
              .location = location,
              .metadata = metadata};
  // Counted from the moment it is asked for, so a quit before the worker starts still waits for the sidecar.
  return tui::Tracked(deps.tracker, [job, sign = deps.sign]() -> tui::Msg { return sign(job); });
}

tui::Cmd SignTUIModel::Init() const {
  // The signing command is made by NewSignTUIModel's caller only once: Init runs once per event loop.
  if (phase == SignPhase::kSigning && signing) {
    return tui::Batch({spinner.Tick(), SignCmd()});
  }
  return spinner.Tick();
}

// Applies the entry under the cursor, then lets Advance find the next phase. The range check also
// covers an empty menu.
tui::Cmd SignTUIModel::Answer() {
  if (cursor < 0 || cursor >= static_cast<int>(choices.size())) {
    return {};
  }
  const std::string label = choices[cursor].label;
  if (phase == SignPhase::kAskExisting) {
    if (label == "keep") {
      kept = true;
      all_done = true;
      phase = SignPhase::kKept;
      return {};
    }
    // Moving the phase on as well keeps Advance from asking about the sidecar a second time.
    if_exists = "replace";
    phase = SignPhase::kChooseProfile;
  } else if (phase == SignPhase::kChooseProfile) {
    // The name is kept raw here; Menu makes it safe only for drawing.
    profile = label;
    phase = SignPhase::kSigning;
  }
  Advance();
  // Reached from either question: after "replace" too, signing starts at once if a profile was
  // named or there is no choice of profiles.
  if (phase == SignPhase::kSigning) {
    return tui::Batch({spinner.Tick(), SignCmd()});
  }
  return {};
}

// Called only after a signing without error, which is why the other four steps pass outright. In
// local mode step two is neither passed nor failed, and that is drawn as skipped.
void SignTUIModel::PopulateSteps(bool publication_failed) {
  auto& s = steps.steps;
  s[0].passed = true;
  s[0].detail = console::Safe(did);
  if (local) {
    s[1].detail = "skipped";
  } else {
    s[1].failed = publication_failed;
    s[1].passed = !publication_failed;
  }
  s[2].passed = true;
  s[2].detail = console::Safe(text::AfterLastSlash(file_path));
  s[3].passed = true;
  s[3].detail = "#" + console::Safe(key_id);
  s[4].passed = true;
  s[4].detail = console::Safe(text::AfterLastSlash(vrfy_path));
}

std::pair<SignTUIModel, tui::Cmd> SignTUIModel::Update(const tui::Msg& msg) const {
  SignTUIModel m = *this;
  if (const tui::KeyMsg* key = msg.Get<tui::KeyMsg>()) {
    const std::string& k = key->name;
    // Tested before the phase, so quitting works during the signing and on the final screens too.
    if (console::IsQuitKey(k)) {
      return console::Leave(std::move(m));
    }
    if (m.phase != SignPhase::kAskExisting && m.phase != SignPhase::kChooseProfile) {
      return {std::move(m), {}};
    }
    if (k == "up" || k == "k") {
      if (m.cursor > 0) {
        --m.cursor;
      }
    } else if (k == "down" || k == "j") {
      if (m.cursor + 1 < static_cast<int>(m.choices.size())) {
        ++m.cursor;
      }
    } else if (k == "enter" || k == " ") {
      tui::Cmd cmd = m.Answer();
      return {std::move(m), std::move(cmd)};
    } else if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
      // "1" gives index 0. A digit beyond the menu, such as "3" with two entries, does nothing;
      // entries after the ninth are reached with the arrows.
      const int index = k[0] - '1';
      if (index < static_cast<int>(m.choices.size())) {
        m.cursor = index;
        tui::Cmd cmd = m.Answer();
        return {std::move(m), std::move(cmd)};
      }
    }
    return {std::move(m), {}};
  }
  if (std::optional<tui::Cmd> tick = console::TurnSpinner(m.spinner, msg)) {
    return {std::move(m), std::move(*tick)};
  }
  if (const tui::WindowSizeMsg* size = msg.Get<tui::WindowSizeMsg>()) {
    m.width = size->width;
    return {std::move(m), {}};
  }
  if (const SignDoneMsg* done = msg.Get<SignDoneMsg>()) {
    m.signing = false;
    m.vrfy_path = done->vrfy_path;
    m.did = done->did;
    m.key_id = done->key_id;
    m.err = done->err;
    m.ts_time = done->ts_time;
    m.ts_authority = done->ts_authority;
    m.ts_skipped = done->ts_skipped;
    // An error ends the run at once: no step is filled in or revealed.
    if (m.err) {
      m.all_done = true;
      return {std::move(m), {}};
    }
    // Must follow the copies above, since it reads did, key_id and vrfy_path from the model.
    m.PopulateSteps(done->publication_failed);
    tui::Cmd reveal = console::RevealSteps(m.steps);
    return {std::move(m), std::move(reveal)};
  }
  if (msg.Is<console::RevealNextMsg>()) {
    tui::Cmd next = console::RevealOne(m.steps, m.all_done);
    return {std::move(m), std::move(next)};
  }
  return {std::move(m), {}};
}

std::string SignTUIModel::Menu() const {
  constexpr std::string_view kUnder = "    ";  // where an entry's lines go on under its number
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const bool on = static_cast<int>(i) == cursor;
    const std::string label = console::Safe(choices[i].label);
    std::string entry = text::Sprintf("%d) %s", i + 1, on ? kAccent.Render(label) : label);
    if (!choices[i].detail.empty()) {
      entry += "  " + kPending.Render(console::Safe(choices[i].detail));
    }
    const std::string lines = console::Wrapped(entry, width, kUnder);
    // The wrapped text starts with the four-space indent, which is cut off and replaced by a
    // marker of the same width, so the selected entry and the others stay aligned.
    out += (on ? "  " + kAccent.Render("> ") : std::string(kUnder)) + lines.substr(kUnder.size()) + "\n";
  }
  return out + console::JobFooter("↑/↓ or 1-9 to choose · Enter to confirm · q to cancel", width);
}

std::string SignTUIModel::View() const {
  std::string out = console::JobTitle(kSignLook, "Quorvane Sign", width);
  out += console::JobFacts(console::Sprintf("Document: %s", text::AfterLastSlash(file_path)), width) + "\n";
  switch (phase) {
    case SignPhase::kAskExisting:
      out += kError.Render(console::Wrapped("This document is already signed.", width, "  ")) + "\n";
      out += kPending.Render(console::Wrapped(
                 console::Safe(text::AfterLastSlash(file_path + std::string(signer::kSidecarSuffix))), width, "  ")) +
             "\n\n";
      out += console::Wrapped("Replace it?", width, "  ") + "\n\n" + Menu();
      break;
    case SignPhase::kChooseProfile:
      out += console::Wrapped("Which identity should sign this document?", width, "  ") + "\n\n" + Menu();
      break;
    case SignPhase::kKept:
      out += kSuccess.Render(console::Wrapped("Kept the existing signature.", width, "  ")) + "\n";
      out += kPending.Render(console::Wrapped(console::Safe(file_path + std::string(signer::kSidecarSuffix)), width, "  ")) + "\n";
      out += console::JobFooter("Nothing was changed · Press q to quit", width);
      break;
    case SignPhase::kSigning:
      // The order matters: err is empty while the signing runs, and the steps are drawn only once
      // it has ended without an error.
      if (signing) {
        out += console::JobWorking(spinner, "Signing document...", width);
      } else if (err) {
        out += console::JobError(*err, width);
      } else {
        out += console::JobSteps(steps, width);
        if (all_done) {
          std::string box = console::Sprintf("DID:     %s\nKey ID:  #%s", did, key_id);
          if (!vrfy_path.empty()) {
            box += console::Sprintf("\nOutput:  %s", text::AfterLastSlash(vrfy_path));
          }
          // A timestamp wins over a skip reason; with both empty the box has no time line.
          if (!ts_time.empty()) {
            box += console::Sprintf("\nTime:    %s (trusted timestamp, %s)", ts_time, ts_authority);
          } else if (!ts_skipped.empty()) {
            box += console::Sprintf("\nTime:    signer's clock only (%s)", ts_skipped);
            box += console::Sprintf("\nNote:    %s", signer::UntimedSignatureNote(key_id));
          }
          out += console::JobResult(kSignLook, box, "DOCUMENT SIGNED", width);
        }
      }
      break;
  }
  return out;
}

}  // namespace quorvane::sign
