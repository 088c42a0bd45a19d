/*
 * Decrypts behind a screen without blocking the event loop: jobs run inside tracked commands, and
 * each outcome comes back to Update as a DecryptDoneMsg. That message leads to an error, to a
 * question about files in the way, or to steps revealed one by one before the result box.
 * Answering replace starts a second job that ends in the same message, so both jobs go through the
 * same branch. View draws from the model's fields and changes none of them.
 */
#include "cmd/quorvane-decrypt/tui_model.h"

#include <sstream>

#include "internal/config/config.h"
#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"
#include "internal/console/verify_hint.h"
#include "internal/encryptor/decrypt.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/options.h"
#include "internal/encryptor/records.h"
#include "internal/setup/settled_keys.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::decrypt {
namespace {

using tui::palette::kDecryptLook;
using tui::palette::kError;
using tui::palette::kPending;

// Strips newlines and spaces at the end only, so line breaks and indents inside a longer warning
// stay.
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

DecryptDoneMsg RunDecryptJob(const Request& request) {
  std::ostringstream progress;
  std::ostringstream warnings;
  const encryptor::Options options{
      .out = &progress,
      .err = &warnings,
      .finish_staged_keys = [&progress] { return setup::FinishForReader(config::QuorvaneDir(), progress); }};
  auto prepared = encryptor::PrepareDecrypt({.enc_path = request.enc_path,
                                             .meta_path = request.meta,
                                             .profile = request.profile,
                                             .key_path = request.key,
                                             .output_dir = request.out},
                                            options);
  // Warnings written before the failure are returned along with the error.
  if (!prepared) {
    return {.err = prepared.error(), .warnings = TrimEnd(warnings.str())};
  }
  // Shared ownership lets the message and the copied models hold the same prepared outputs until
  // the user answers.
  auto shared = std::make_shared<encryptor::PreparedDecryption>(std::move(*prepared));
  if (std::vector<std::string> existing = shared->Existing(); !existing.empty()) {
    return {.warnings = TrimEnd(warnings.str()), .prepared = std::move(shared), .existing = std::move(existing)};
  }
  // Nobody has been asked on this path, so no permission to replace is passed on.
  DecryptDoneMsg done = FinishDecryptJob(shared, /*replace=*/false);
  // The earlier warnings are added untrimmed: a newline that ends them is what separates them from
  // those of the finishing step.
  done.warnings = TrimEnd(warnings.str() + done.warnings);
  return done;
}

DecryptDoneMsg FinishDecryptJob(const std::shared_ptr<encryptor::PreparedDecryption>& prepared, bool replace) {
  std::ostringstream warnings;
  auto result = prepared->Finish(replace, {.err = &warnings});
  DecryptDoneMsg done{.warnings = TrimEnd(warnings.str())};
  if (!result) {
    done.err = result.error();
    return done;
  }
  // This reads the result, so it has to come before the next statement moves it away.
  done.sender = CheckSender(*result);
  done.result = std::move(*result);
  return done;
}

DecryptTUIModel NewDecryptTUIModel(const Request& request, DecryptTUIDeps deps) {
  DecryptTUIModel m;
  m.request = request;
  m.deps = std::move(deps);
  m.spinner = tui::Spinner().WithStyle(kDecryptLook.spinner);
  // FillSteps writes the details by position, 0 to 4, so the number and order of these entries
  // must agree with it.
  m.steps.steps = {{.label = "Read encrypted file"},
                   {.label = "Load metadata"},
                   {.label = "Detect decryption profile"},
                   {.label = "Decrypt document"},
                   {.label = "Write output file"}};
  return m;
}

tui::Cmd DecryptTUIModel::Init() const {
  // The command holds its own copies of the function and the request, so it does not depend on the
  // model that made it, which each update replaces.
  return tui::Batch({spinner.Tick(), tui::Tracked(deps.pending, [decrypt = deps.decrypt, r = request]() -> tui::Msg {
                       return decrypt(r);
                     })});
}

// Needs a result to be present. Steps are marked passed here all at once, but each is drawn as
// passed only when the reveal reaches it.
void DecryptTUIModel::FillSteps() {
  auto& s = steps.steps;
  for (tui::StepInfo& step : s) {
    step.passed = true;
  }
  const std::optional<encryptor::Meta>& meta = result->meta;
  s[0].detail = console::Safe(text::SlashBaseName(request.enc_path));
  s[1].detail = meta ? console::Sprintf("from %s (claimed)", ClaimedSender(sender)) : std::string("no .meta file");
  // A key id in the description comes before the key file: with both, the step shows the id, and
  // with neither its detail stays empty.
  if (meta && !meta->recipient_key_id.empty()) {
    s[2].detail = "#" + console::Safe(meta->recipient_key_id);
  } else if (!request.key.empty()) {
    s[2].detail = "direct key";
  }
  s[3].detail = std::string(encryptor::kAlgorithm);
  s[4].detail = console::Safe(text::SlashBaseName(result->output_path));
}

// Works on a copy and returns it with the next command. The order of the checks matters: quit keys
// are handled before the question, so q leaves even while it is open, and messages the question
// does not use fall through to the checks below it.
std::pair<DecryptTUIModel, tui::Cmd> DecryptTUIModel::Update(const tui::Msg& msg) const {
  DecryptTUIModel m = *this;
  if (const auto* size = msg.Get<tui::WindowSizeMsg>()) {
    m.width = size->width;
    return {std::move(m), {}};
  }
  const std::string_view key = tui::KeyName(msg);
  if (console::IsQuitKey(key)) {
    return console::Leave(std::move(m));
  }
  if (std::optional<tui::Cmd> tick = console::TurnSpinner(m.spinner, msg)) {
    return {std::move(m), std::move(*tick)};
  }
  if (m.asking) {
    if (key == "up" || key == "k") {
      m.cursor = 0;
    } else if (key == "down" || key == "j") {
      m.cursor = 1;
    } else if (key == "1" || key == "2") {
      // A digit chooses and confirms in one press, while the arrows only move the cursor: 2 sets
      // the cursor to 1 and Answer starts the replacement at once.
      m.cursor = key == "1" ? 0 : 1;
      // Answer changes m, so it runs before m is moved into the pair. Inside the braces it would
      // run after the move, since they are evaluated left to right.
      tui::Cmd cmd = m.Answer();
      return {std::move(m), std::move(cmd)};
    } else if (key == "enter" || key == " ") {
      tui::Cmd cmd = m.Answer();
      return {std::move(m), std::move(cmd)};
    }
  }
  if (const auto* done = msg.Get<DecryptDoneMsg>()) {
    m.decrypting = false;
    m.result = done->result;
    m.err = done->err;
    // The second job's warnings are joined to the first's. When it has none, TrimEnd removes the
    // newline just added, so "w" stays "w".
    m.warnings = m.warnings.empty() ? done->warnings : TrimEnd(m.warnings + "\n" + done->warnings);
    m.sender = done->sender;
    if (!done->existing.empty()) {
      m.asking = true;
      // Every question opens on keep, so a bare Enter replaces nothing.
      m.cursor = 0;
      m.prepared = done->prepared;
      m.existing = done->existing;
      return {std::move(m), {}};
    }
    if (m.err || !m.result) {
      m.all_done = true;
      return {std::move(m), {}};
    }
    m.FillSteps();
    tui::Cmd reveal = console::RevealSteps(m.steps);
    return {std::move(m), std::move(reveal)};
  }
  if (msg.Is<console::RevealNextMsg>() && m.result && !m.err) {
    tui::Cmd next = console::RevealOne(m.steps, m.all_done);
    return {std::move(m), std::move(next)};
  }
  return {std::move(m), {}};
}

// Ends the question according to the cursor. Keep finishes the screen with the refusal as its
// error; replace goes back to the working state and hands the outputs to the second job.
tui::Cmd DecryptTUIModel::Answer() {
  asking = false;
  // Moved out of the model, so on keep this copy's hold on the outputs ends when the function
  // returns and not with the screen.
  std::shared_ptr<encryptor::PreparedDecryption> outputs = std::move(prepared);
  if (cursor == 0) {
    err = encryptor::RefusalError(existing);
    all_done = true;
    return {};  // the prepared outputs go with the last copy of them, leaving nothing
  }
  decrypting = true;
  return tui::Batch({spinner.Tick(), tui::Tracked(deps.pending, [finish = deps.finish, outputs]() -> tui::Msg {
                       return finish(outputs, /*replace=*/true);
                     })});
}

std::string DecryptTUIModel::Question() const {
  std::string out = console::Wrapped(existing.size() == 1
                                         ? "The decrypted output would replace a file that is already there:"
                                         : "The decrypted output would replace files that are already there:",
                                     width, "  ") +
                    "\n";
  for (const std::string& path : existing) {
    out += kPending.Render(console::Wrapped(console::Safe(path), width, "    ")) + "\n";
  }
  out += "\n" + console::Wrapped(existing.size() == 1 ? "Replace it?" : "Replace them?", width, "  ") + "\n\n";
  const char* const kChoices[][2] = {{"keep", "leave it as it is and write nothing"},
                                     {"replace", "write the decrypted output over it"}};
  for (int i = 0; i < 2; ++i) {
    const bool on = i == cursor;
    const std::string line = text::Sprintf("%d) %s  %s", i + 1, kChoices[i][0], kChoices[i][1]);
    const std::string wrapped = console::Wrapped(line, width, "    ");
    // The wrapped line starts with four spaces. Three are cut and the three characters of the
    // marker take their place, so the text does not shift: "    1) keep" becomes "  > 1) keep".
    out += (on ? kDecryptLook.accent.Render("  >" + wrapped.substr(3)) : wrapped) + "\n";
  }
  return out + console::JobFooter("↑/↓ or 1-2 to choose · Enter to confirm · q to cancel", width);
}

std::string DecryptTUIModel::ResultText() const {
  std::string text = console::Sprintf("Output: %s", text::SlashBaseName(result->output_path));
  if (!result->vrfy_path.empty()) {
    text +=
        console::Sprintf("\nSigned: %s  (verify: %s)", text::SlashBaseName(result->vrfy_path), console::kVerifierRoute);
  }
  if (result->meta) {
    text += console::Sprintf("\nFrom:   %s%s", ClaimedSender(sender), kClaimedNote);
    if (!result->meta->original_file.empty()) {
      text += console::Sprintf("\nFile:   %s", result->meta->original_file);
    }
  }
  if (!result->vrfy_path.empty()) {
    text += console::Sprintf("\nSigner: %s (%s)", sender.signer.empty() ? "(unknown)" : sender.signer, MatchText(sender));
  }
  return text;
}

std::string DecryptTUIModel::View() const {
  std::string out = console::JobTitle(kDecryptLook, "Quorvane Decrypt", width);
  out += console::JobFacts(console::Sprintf("File: %s", text::SlashBaseName(request.enc_path)), width) + "\n";
  if (decrypting) {
    return out + console::JobWorking(spinner, "Decrypting...", width);
  }
  if (asking) {
    return out + Question();
  }
  // Has to come after the two checks above: a running job and an open question have no result
  // either, and would be drawn as "no result".
  if (err || !result) {
    return out + console::JobError(err ? *err : errors::New("no result"), width);
  }
  out += console::JobSteps(steps, width);
  if (!warnings.empty()) {
    out += kError.Render(console::Wrapped(console::SafeLines(warnings), width, "  ")) + "\n";
  }
  if (all_done) {
    out += console::JobResult(kDecryptLook, ResultText(), "DOCUMENT DECRYPTED", width);
  }
  return out;
}

}  // namespace quorvane::decrypt
