/*
 * Drives an interactive encryption as a state machine whose transitions happen in Update and whose
 * drawing happens in View. Slow work is wrapped in commands that the event loop runs; each answers
 * with a message, and Update moves to the next phase when that message arrives. The recipient and
 * key id must be in the model before the matching command is made, because the command takes
 * copies of them. A failure in either job leads straight to the result phase, while a success
 * first fills in the steps and then reveals them.
 */
#include "cmd/quorvane-encrypt/tui_model.h"

#include <algorithm>
#include <sstream>

#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"
#include "internal/encryptor/encrypt.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/options.h"
#include "internal/encryptor/recipient.h"
#include "internal/encryptor/records.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::encrypt {
namespace {

using tui::palette::kEncryptLook;
using tui::palette::kGrey;

constexpr std::string_view kPlaceholder = "alice@example.com or did:web:example.com";
constexpr int kRecipientLimit = 256;
constexpr int kInputWidth = 50;
constexpr std::string_view kRecipientLabel = "  Recipient: ";

// Number reads the digits typed in the key menu; 0 for none.
std::size_t Number(std::string_view digits) {
  // Expects digits alone and checks nothing itself: the key menu filters its characters and stores
  // at most nine of them. "12" goes 0, 1, 12.
  std::size_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

KeysResolvedMsg ResolveKeys(const std::string& recipient_text) {
  auto found = encryptor::LookUpRecipient(recipient_text, encryptor::Options{}.fetch, nullptr);
  if (!found) {
    // A failed fetch gets a prefix saying so; other look-up errors are passed on with their own
    // wording.
    if (found.error().fetching) {
      return {.err = errors::Newf("failed to fetch DID document: %v", found.error().error)};
    }
    return {.err = std::move(found.error().error)};
  }
  // Turning an empty list into an error here means that an answer without err holds at least one
  // key, so the menu is not opened with nothing to choose.
  if (found->keys.empty()) {
    return {.err = errors::Newf("no encryption keys found for %s", found->recipient.did)};
  }
  return {.keys = std::move(found->keys)};
}

EncryptDoneMsg RunEncryptJob(const EncryptJob& job) {
  // Output and errors share one sink that is dropped on return, and the empty input stream gives
  // end of file to anything that reads it.
  std::ostringstream sink;
  std::istringstream nothing;
  const encryptor::Options options{.out = &sink, .err = &sink, .in = &nothing};
  auto files = encryptor::Encrypt({.document = job.document,
                                   .recipient = job.recipient,
                                   .key_id = job.key_id,
                                   .output = job.output,
                                   .sender_profile = job.profile},
                                  options);
  if (!files) {
    return {.err = files.error()};
  }
  return {.enc_path = files->enc_path, .meta_path = files->meta_path};
}

EncryptTUIModel NewEncryptTUIModel(const Request& request, EncryptTUIDeps deps) {
  EncryptTUIModel m;
  m.file_path = request.document;
  m.recipient = request.recipient;
  m.key_id = request.key;
  m.profile = request.profile;
  m.output = request.out;
  m.deps = std::move(deps);
  m.spinner = tui::Spinner().WithStyle(kEncryptLook.spinner);
  m.text_input.placeholder = std::string(kPlaceholder);
  m.text_input.char_limit = kRecipientLimit;
  m.text_input.width = kInputWidth;
  // FillSteps addresses these entries by position, so a change of order or number here has to be
  // matched there.
  m.steps.steps = {{.label = "Resolve recipient DID"},
                   {.label = "Fetch DID document"},
                   {.label = "Select encryption key"},
                   {.label = "Encrypt document"},
                   {.label = "Write .enc + .meta files"}};
  // The recipient is tested first, so a key given without a recipient still opens the input. That
  // key is not used later: the look-up follows the input, and StartEncrypting overwrites key_id.
  if (m.recipient.empty()) {
    m.phase = EncryptPhase::kRecipient;
    m.text_input.Focus();  // Init starts the blinking
  } else if (m.key_id.empty()) {
    m.phase = EncryptPhase::kResolving;
  } else {
    m.phase = EncryptPhase::kEncrypting;
  }
  return m;
}

tui::Cmd EncryptTUIModel::ResolveCmd() const {
  // Captures copies rather than this, since the loop replaces the model while the look-up may
  // still be running.
  return [resolve = deps.resolve, r = recipient]() -> tui::Msg { return resolve(r); };
}

tui::Cmd EncryptTUIModel::EncryptCmd() const {
  // The job is a snapshot of the fields at this moment, so later changes to the model do not reach
  // an encryption already under way.
  EncryptJob job{.document = file_path, .recipient = recipient, .key_id = key_id, .output = output, .profile = profile};
  return tui::Tracked(deps.pending, [encrypt = deps.encrypt, job]() -> tui::Msg { return encrypt(job); });
}

tui::Cmd EncryptTUIModel::Init() const {
  switch (phase) {
    case EncryptPhase::kRecipient:
      return text_input.Blink();
    case EncryptPhase::kResolving:
      return tui::Batch({spinner.Tick(), ResolveCmd()});
    case EncryptPhase::kEncrypting:
      return tui::Batch({spinner.Tick(), EncryptCmd()});
    default:
      return {};
  }
}

tui::Cmd EncryptTUIModel::StartResolving() {
  // The recipient must be set before this call, because ResolveCmd copies it.
  phase = EncryptPhase::kResolving;
  text_input.Blur();
  return tui::Batch({spinner.Tick(), ResolveCmd()});
}

tui::Cmd EncryptTUIModel::StartEncrypting(std::string chosen_key) {
  // The key is stored before EncryptCmd builds its job from key_id; the other way round, the job
  // would carry the old key.
  key_id = std::move(chosen_key);
  phase = EncryptPhase::kEncrypting;
  return tui::Batch({spinner.Tick(), EncryptCmd()});
}

// Runs after a successful encryption, once enc_path is set. All steps are marked passed together;
// showing them one at a time is left to the reveal. The fetch step, s[1], gets no detail.
void EncryptTUIModel::FillSteps() {
  auto& s = steps.steps;
  for (tui::StepInfo& step : s) {
    step.passed = true;
  }
  s[0].detail = console::Safe(recipient);
  s[2].detail = "#" + console::Safe(key_id);
  s[3].detail = std::string(encryptor::kAlgorithm);
  s[4].detail = console::Safe(text::SlashBaseName(enc_path));
}

std::pair<EncryptTUIModel, tui::Cmd> EncryptTUIModel::Update(const tui::Msg& msg) const {
  // Changes go into the copy m, while the switch below reads the phase of the unchanged model, so
  // one message is handled by one phase even when it moves m to the next.
  EncryptTUIModel m = *this;
  if (const auto* size = msg.Get<tui::WindowSizeMsg>()) {
    m.width = size->width;
    return {std::move(m), {}};
  }
  const std::string_view key = tui::KeyName(msg);
  // Until the encryption runs, q is typed into the recipient or not offered: only Esc and Ctrl+C leave.
  const bool encrypting = phase == EncryptPhase::kEncrypting || phase == EncryptPhase::kResult;
  if (console::IsQuitKey(key, encrypting ? console::QuitKeys::kQEscCtrlC : console::QuitKeys::kEscCtrlC)) {
    return console::Leave(std::move(m));
  }
  switch (phase) {
    case EncryptPhase::kRecipient: {
      if (key == "enter") {
        std::string typed(text::TrimSpace(m.text_input.Value()));
        // A blank recipient leaves the input open and starts nothing.
        if (typed.empty()) {
          return {std::move(m), {}};
        }
        m.recipient = std::move(typed);
        tui::Cmd cmd = m.StartResolving();
        return {std::move(m), std::move(cmd)};
      }
      // Whatever is not Enter goes to the input, including messages that are not keys, such as
      // those that keep the cursor blinking.
      auto [input, cmd] = m.text_input.Update(msg);
      m.text_input = std::move(input);
      return {std::move(m), std::move(cmd)};
    }
    case EncryptPhase::kResolving: {
      if (std::optional<tui::Cmd> tick = console::TurnSpinner(m.spinner, msg)) {
        return {std::move(m), std::move(*tick)};
      }
      if (const auto* resolved = msg.Get<KeysResolvedMsg>()) {
        // all_done is set at once because there are no steps to reveal; Body then draws the error
        // alone.
        if (resolved->err) {
          m.err = resolved->err;
          m.phase = EncryptPhase::kResult;
          m.all_done = true;
          return {std::move(m), {}};
        }
        if (resolved->keys.size() == 1) {
          tui::Cmd cmd = m.StartEncrypting(resolved->keys.front().key_id);
          return {std::move(m), std::move(cmd)};
        }
        // No command is returned with the menu, so the spinner rests until StartEncrypting asks
        // for a new tick.
        m.keys = resolved->keys;
        m.phase = EncryptPhase::kKeyMenu;
      }
      return {std::move(m), {}};
    }
    case EncryptPhase::kKeyMenu: {
      // A key's number is typed digit by digit: it is taken at once when no longer number starts with it,
      // else with Enter. A digit that would make no key's number does nothing.
      const std::size_t count = m.keys.size();
      if (key == "backspace" && !m.typed.empty()) {
        m.typed.pop_back();
        return {std::move(m), {}};
      }
      if (key == "enter" && !m.typed.empty()) {
        // The index stays in range because typed holds nothing but numbers already checked to lie
        // between 1 and count.
        tui::Cmd cmd = m.StartEncrypting(m.keys[Number(m.typed) - 1].key_id);
        return {std::move(m), std::move(cmd)};
      }
      if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
        const std::string next = m.typed + std::string(key);
        const std::size_t n = Number(next);
        // A leading zero gives n = 0 and is refused. With 12 keys, "3" after "1" makes 13, so it
        // is ignored and typed stays "1".
        if (n < 1 || n > count || next.size() > 9) {
          return {std::move(m), {}};
        }
        m.typed = next;
        // n * 10 is the smallest number that could still grow out of n. With 12 keys, "1" waits
        // since 10 exists, while "2" is taken at once since 20 does not; with nine keys or fewer,
        // every valid digit is taken at once.
        if (n * 10 > count) {
          tui::Cmd cmd = m.StartEncrypting(m.keys[n - 1].key_id);
          return {std::move(m), std::move(cmd)};
        }
      }
      return {std::move(m), {}};
    }
    // The two phases share a branch: the finished job is reported during the first, and the reveal
    // messages arrive during the second.
    case EncryptPhase::kEncrypting:
    case EncryptPhase::kResult: {
      if (std::optional<tui::Cmd> tick = console::TurnSpinner(m.spinner, msg)) {
        return {std::move(m), std::move(*tick)};
      }
      if (const auto* done = msg.Get<EncryptDoneMsg>()) {
        m.enc_path = done->enc_path;
        m.meta_path = done->meta_path;
        m.err = done->err;
        m.phase = EncryptPhase::kResult;
        if (m.err) {
          m.all_done = true;
          return {std::move(m), {}};
        }
        m.FillSteps();
        tui::Cmd reveal = console::RevealSteps(m.steps);
        return {std::move(m), std::move(reveal)};
      }
      // Both conditions restrict the reveal to a successful encryption. RevealOne receives
      // all_done so that the last step can switch on the result box.
      if (msg.Is<console::RevealNextMsg>() && !m.err && !m.enc_path.empty()) {
        tui::Cmd next = console::RevealOne(m.steps, m.all_done);
        return {std::move(m), std::move(next)};
      }
      return {std::move(m), {}};
    }
  }
  return {std::move(m), {}};
}

// Draws what stands below the title and facts. The recipient phase yields nothing here because
// View draws its input itself.
std::string EncryptTUIModel::Body() const {
  std::string out;
  switch (phase) {
    case EncryptPhase::kRecipient:
      return out;
    case EncryptPhase::kResolving:
      out += "\n" + console::JobWorking(spinner, "Resolving recipient...", width, "Press Esc to cancel");
      return out;
    case EncryptPhase::kKeyMenu: {
      out += "\n" + console::Wrapped("Select encryption key:", width, "  ") + "\n\n";
      const int digits = static_cast<int>(std::to_string(keys.size()).size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string number = std::to_string(i + 1);
        // Right-aligns the numbers: with 12 keys digits is 2, so 9 becomes " 9". The subtraction
        // cannot wrap, as no number is longer than the highest one.
        number.insert(0, static_cast<std::size_t>(digits) - number.size(), ' ');
        const std::string line = text::Sprintf("[%s] #%-24s %s", number, console::Safe(keys[i].key_id),
                                               kGrey.Render(console::Safe(keys[i].label)));
        out += console::Wrapped(line, width, "    ") + "\n";
      }
      // Up to nine keys a valid digit is taken at once, so there is never a half-typed number to
      // show.
      if (keys.size() <= 9) {
        out += console::JobFooter(text::Sprintf("Press 1-%d to select, Esc to cancel", keys.size()), width);
        return out;
      }
      if (!typed.empty()) {
        out += "\n" + console::Wrapped(text::Sprintf("Key number: %s", typed), width, "  ") + "\n";
      }
      out += console::JobFooter(
          text::Sprintf("Type a number from 1 to %d (Enter to take it), Esc to cancel", keys.size()), width);
      return out;
    }
    case EncryptPhase::kEncrypting:
      out += "\n" + console::JobWorking(spinner, "Encrypting...", width);
      return out;
    case EncryptPhase::kResult:
      if (err) {
        return out + "\n" + console::JobError(*err, width);
      }
      out += console::JobSteps(steps, width);
      if (all_done) {
        const std::string box = console::Sprintf("Encrypted: %s\nMetadata:  %s", text::SlashBaseName(enc_path),
                                              text::SlashBaseName(meta_path));
        out += console::JobResult(kEncryptLook, box, "DOCUMENT ENCRYPTED", width);
      }
      return out;
  }
  return out;
}

std::string EncryptTUIModel::View() const {
  std::string out = console::JobTitle(kEncryptLook, "Quorvane Encrypt", width);
  out += console::JobFacts(console::Sprintf("Document:  %s", text::SlashBaseName(file_path)), width);
  if (phase == EncryptPhase::kRecipient) {
    // The input gives up columns on a narrow screen rather than running past its edge.
    tui::TextInput shown = text_input;
    // A width of 0 means no size has arrived yet, and the input keeps its own width. The label
    // takes 13 columns and one more is kept free: width 30 leaves 16, width 80 gives 66 and is
    // capped at 50, and anything under 15 is held at 1. The change is made to a copy, so the model
    // keeps its full width for a later, wider screen.
    if (width > 0) {
      shown.width = std::clamp(width - static_cast<int>(kRecipientLabel.size()) - 1, 1, kInputWidth);
    }
    out += "\n" + std::string(kRecipientLabel) + shown.View() + "\n";
    out += console::JobFooter("Enter to continue, Esc to cancel", width);
    return out;
  }
  out += console::JobFacts(console::Sprintf("Recipient: %s", recipient), width);
  return out + Body();
}

}  // namespace quorvane::encrypt
