// The state of quorvane-sign's full-screen interface: a value the event loop copies on every update. It asks
// about an existing signature, then which profile signs, runs the signing beside the loop and reveals its
// steps one per tick before the result box.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvane-sign/decide.h"
#include "cmd/quorvane-sign/request.h"
#include "internal/console/job_screen.h"
#include "platform/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"
#include "platform/tui/pending.h"
#include "platform/tui/spinner.h"
#include "platform/tui/steps.h"

namespace quorvane::sign {

enum class SignPhase { kAskExisting = 0, kChooseProfile = 1, kSigning = 2, kKept = 3 };

struct PromptChoice {
  std::string label;   // shown, and the answer
  std::string detail;  // may be empty
};

// SignDoneMsg is what the signing command gives back.
struct SignDoneMsg {
  std::string vrfy_path;
  std::string did;
  std::string key_id;
  std::optional<errors::Error> err;
  std::string ts_time;
  std::string ts_authority;
  std::string ts_skipped;
  bool publication_failed = false;
};

// SignJob is what the signing command is given.
struct SignJob {
  std::string file_path;
  std::string profile;
  bool local = false;
  bool no_timestamp = false;
  bool require_timestamp = false;
  std::string reason;
  std::string location;
  signer::Metadata metadata;
};

// RunSignJob signs as the interface does: New, the publication check unless local, then SignWithResult.
SignDoneMsg RunSignJob(const SignJob& job);

// What the model reaches outside itself; tests replace both.
struct SignTUIDeps {
  std::function<std::vector<ProfileChoice>()> list_profiles = ListProfiles;
  std::function<SignDoneMsg(const SignJob&)> sign = RunSignJob;
  std::shared_ptr<tui::PendingWork> tracker = std::make_shared<tui::PendingWork>();
};

class SignTUIModel {
 public:
  tui::Cmd Init() const;
  std::pair<SignTUIModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;

  std::string file_path;
  std::string profile;
  bool local = false;
  bool no_timestamp = false;
  bool require_timestamp = false;
  std::string reason;
  std::string location;
  signer::Metadata metadata;
  std::string if_exists = "ask";
  SignPhase phase = SignPhase::kAskExisting;
  std::vector<PromptChoice> choices;
  int cursor = 0;
  bool kept = false;
  tui::Spinner spinner;
  std::string vrfy_path;
  std::string did;
  std::string key_id;
  std::optional<errors::Error> err;
  std::string ts_time;
  std::string ts_authority;
  std::string ts_skipped;
  bool signing = false;
  tui::StepList steps;
  bool all_done = false;
  bool quitting = false;
  int width = 0;
  SignTUIDeps deps;

 private:
  friend SignTUIModel NewSignTUIModel(const Request& request, SignTUIDeps deps);
  void Advance();
  tui::Cmd Answer();
  tui::Cmd SignCmd() const;
  void PopulateSteps(bool publication_failed);
  std::string Menu() const;
};

// NewSignTUIModel fills the model from the request and moves it to its first phase.
SignTUIModel NewSignTUIModel(const Request& request, SignTUIDeps deps = {});

}  // namespace quorvane::sign
