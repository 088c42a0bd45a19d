// The state of quorvane-decrypt's full-screen interface: a value the event loop copies on every update. It
// decrypts beside the loop at once, then reveals the steps one per tick before the result box.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quorvane-decrypt/request.h"
#include "cmd/quorvane-decrypt/sender.h"
#include "internal/console/job_screen.h"
#include "internal/encryptor/decrypt.h"
#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"
#include "platform/tui/pending.h"
#include "platform/tui/spinner.h"
#include "platform/tui/steps.h"

namespace quorvane::decrypt {

// DecryptDoneMsg is what the decryption gives back. One that names `existing` files its outputs would
// replace is not done yet: it carries the prepared outputs and waits for the user's answer.
struct DecryptDoneMsg {
  std::optional<encryptor::DecryptResult> result;
  std::optional<errors::Error> err;
  std::string warnings;  // what the routine said on its warning stream
  SenderCheck sender;
  std::shared_ptr<encryptor::PreparedDecryption> prepared;
  std::vector<std::string> existing;
};

// RunDecryptJob decrypts with the routine's progress lines sent to a sink of their own, so that nothing is
// printed over the interface; its warning is kept for the screen. Outputs that would replace files come
// back prepared, for the question.
DecryptDoneMsg RunDecryptJob(const Request& request);

// FinishDecryptJob puts prepared outputs in place, replacing what is there when `replace` says so.
DecryptDoneMsg FinishDecryptJob(const std::shared_ptr<encryptor::PreparedDecryption>& prepared, bool replace);

// What the model reaches outside itself; tests replace the decryption.
struct DecryptTUIDeps {
  std::function<DecryptDoneMsg(const Request&)> decrypt = RunDecryptJob;
  std::function<DecryptDoneMsg(const std::shared_ptr<encryptor::PreparedDecryption>&, bool)> finish =
      FinishDecryptJob;
  // The decryption is waited for before the program exits, so a quit never strands a temporary file.
  std::shared_ptr<tui::PendingWork> pending = std::make_shared<tui::PendingWork>();
};

class DecryptTUIModel {
 public:
  tui::Cmd Init() const;
  std::pair<DecryptTUIModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;

  Request request;  // the encrypted file, description, profile, key file and output folder
  tui::Spinner spinner;
  std::optional<encryptor::DecryptResult> result;
  std::optional<errors::Error> err;
  std::string warnings;
  SenderCheck sender;
  bool decrypting = true;
  // Asking whether the outputs may replace `existing`; the cursor is on keep (0) or replace (1).
  bool asking = false;
  int cursor = 0;
  std::vector<std::string> existing;
  std::shared_ptr<encryptor::PreparedDecryption> prepared;
  tui::StepList steps;
  bool all_done = false;
  bool quitting = false;
  int width = 0;
  DecryptTUIDeps deps;

 private:
  void FillSteps();
  std::string ResultText() const;
  std::string Question() const;
  tui::Cmd Answer();
};

DecryptTUIModel NewDecryptTUIModel(const Request& request, DecryptTUIDeps deps = {});

}  // namespace quorvane::decrypt
