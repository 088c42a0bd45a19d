// The state of quorvane-decrypt's full-screen interface: a value the event loop copies on every update. It
// decrypts beside the loop at once, then reveals the steps one per tick before the result box.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cmd/quorvane-decrypt/request.h"
#include "cmd/quorvane-decrypt/sender.h"
#include "internal/console/job_screen.h"
#include "internal/encryptor/records.h"
#include "internal/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"
#include "platform/tui/pending.h"
#include "platform/tui/spinner.h"
#include "platform/tui/steps.h"

namespace quorvane::decrypt {

// DecryptDoneMsg is what the decryption gives back.
struct DecryptDoneMsg {
  std::optional<encryptor::DecryptResult> result;
  std::optional<errors::Error> err;
  std::string warnings;  // what the routine said on its warning stream
  SenderCheck sender;
};

// RunDecryptJob decrypts with the routine's progress lines sent to a sink of their own, so that nothing is
// printed over the interface; its warning is kept for the screen.
DecryptDoneMsg RunDecryptJob(const Request& request);

// What the model reaches outside itself; tests replace the decryption.
struct DecryptTUIDeps {
  std::function<DecryptDoneMsg(const Request&)> decrypt = RunDecryptJob;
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
  tui::StepList steps;
  bool all_done = false;
  bool quitting = false;
  int width = 0;
  DecryptTUIDeps deps;

 private:
  void FillSteps();
  std::string ResultText() const;
};

DecryptTUIModel NewDecryptTUIModel(const Request& request, DecryptTUIDeps deps = {});

}  // namespace quorvane::decrypt
